// Every program plexa starts begins as a program started afresh: whatever
// plexa ignores (SIGPIPE, as GTK and GIO set it; SIGHUP under nohup),
// catches or holds back for itself, the child takes every signal by its
// default action and holds back none. Each way plexa starts a program is a
// row: the launcher, an address opened through the desktop, the updater's
// installer and the ad rail's click-out browser (started by GLib).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "env_guard.hpp"
#include "framework/updater.hpp"
#include "online/ads.hpp"
#include "platform/launcher.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;

// The lines a started recorder wrote: "<its first argument> SigBlk: <mask>
// SigIgn: <mask>", one per start.
std::string records_of(const fs::path& records) {
  std::ifstream in(records);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A generous limit for a detached start to have written its line: it only
// ends a wait that went wrong.
bool recorded(const fs::path& records, const std::string& marker) {
  for (int tries = 0; tries < 1200; ++tries) {
    if (records_of(records).find(marker + " ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void note_nothing(int) {}

// In a process of its own (GIO reads the desktop's handlers once a process,
// and the signal state is the whole process's): takes on the signal state
// of a running plexa, starts the recorder every way and exits 0 when each
// start recorded empty masks; the rows that did not are written to
// standard error.
[[noreturn]] void start_every_way(const fs::path& dir, const fs::path& recorder, const fs::path& records) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGUSR1, note_nothing);
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  pthread_sigmask(SIG_BLOCK, &held, nullptr);

  struct Way {
    const char* name;
    std::function<bool(const std::string& marker)> start;
  };
  const Way ways[] = {
      {"the launcher",
       [&](const std::string& marker) { return platform::launch_detached(recorder, {marker}).has_value(); }},
      {"an address opened through the desktop",
       [&](const std::string& marker) { return platform::open_url("https://" + marker + ".example/").has_value(); }},
      {"the updater's installer",
       [&](const std::string& marker) {
         fw::StagedInstaller staged;
         staged.fd = ::open(recorder.c_str(), O_RDONLY | O_CLOEXEC);
         auto pid = fw::updater_spawn(staged, {marker});
         if (!pid) return false;
         ::waitpid(*pid, nullptr, 0);
         return true;
       }},
      {"the click-out browser",
       [&](const std::string& marker) { return ads_default_browser_launch("https://" + marker + ".example/").has_value(); }},
  };
  bool all_default = true;
  int row = 0;
  for (const Way& way : ways) {
    const std::string marker = "way" + std::to_string(row++);
    if (!way.start(marker) || !recorded(records, marker)) {
      std::fprintf(stderr, "%s: did not start\n", way.name);
      all_default = false;
      continue;
    }
    const std::string expected = marker + " SigBlk: 0000000000000000 SigIgn: 0000000000000000";
    std::istringstream lines(records_of(records));
    bool found = false;
    for (std::string line; std::getline(lines, line);) found = found || line == expected;
    if (!found) {
      std::fprintf(stderr, "%s: started with\n%s\n", way.name, records_of(records).c_str());
      all_default = false;
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  std::_Exit(all_default ? 0 : 1);
}

TEST(StartedPrograms, TakeEverySignalByItsDefaultAndHoldNoneBackWhicheverWayTheyStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const fs::path records = dir.path() / "records.txt";
  // The URL's host or the launcher's argument names the row.
  const fs::path recorder = dir.path() / "record-signals";
  std::ofstream(recorder) << "#!/bin/sh\n"
                          << "marker=\"${1#https://}\"\n"
                          << "printf '%s %s %s\\n' \"${marker%%.example/}\" "
                          << "\"$(grep '^SigBlk:' /proc/$$/status | tr '\\t' ' ')\" "
                          << "\"$(grep '^SigIgn:' /proc/$$/status | tr '\\t' ' ')\" >> '" << records.string() << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);
  // A desktop whose https handler is the recorder; xdg-open, with no
  // display to ask a desktop, takes $BROWSER.
  test::EnvGuard env;
  env.set("XDG_DATA_HOME", (dir.path() / "data").string());
  env.set("XDG_DATA_DIRS", (dir.path() / "system-data").string());
  env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
  env.set("XDG_CONFIG_DIRS", (dir.path() / "system-config").string());
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  env.set("BROWSER", recorder.string());
  fs::create_directories(dir.path() / "data" / "applications");
  std::ofstream(dir.path() / "data" / "applications" / "record-signals.desktop")
      << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << recorder.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  fs::create_directories(dir.path() / "config");
  std::ofstream(dir.path() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=record-signals.desktop\n";

  EXPECT_EXIT(start_every_way(dir.path(), recorder, records), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plexa
