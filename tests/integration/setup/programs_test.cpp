// Whole programs in a throw-away home: the packer builds pl-setup around the
// classic installer and the real plexa; pl-setup installs, updates while
// plexa runs (from a session without a display), and uninstalls from its bare
// copy. Only HOME, XDG_RUNTIME_DIR, TMPDIR and PLEXA_REGISTRY_ROOT are set
// (besides what the display needs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "child_process.hpp"
#include "common/json.hpp"
#include "file_text.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/registry.hpp"
#include "setup_pack.hpp"
#include "temp_dir.hpp"

namespace plexa::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// pl-setup with its page messages on standard input and the host's on
// standard output.
class SetupRun {
 public:
  SetupRun(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const fs::path& output) {
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    stdin_ = in[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (output.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (auto& entry : env_copy) envp.push_back(entry.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    output_ = output;
  }
  ~SetupRun() {
    close_input();
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The first host message of kind `t` (waiting for it), or null.
  common::Json wait_for(const std::string& t, std::chrono::seconds limit = 180s) {
    return wait_for_one_of({t}, limit);
  }
  // The first host message of any of `kinds` (waiting for it), or null.
  common::Json wait_for_one_of(const std::vector<std::string>& kinds, std::chrono::seconds limit = 180s) {
    common::Json found;
    test::eventually(
        [&] {
          std::istringstream lines(test::read_file_text(output_));
          for (std::string line; std::getline(lines, line);) {
            auto message = common::json_parse(line);
            if (message && message->is_object() && (*message)["t"].is_string() &&
                std::ranges::find(kinds, (*message)["t"].get<std::string>()) != kinds.end()) {
              found = *message;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  std::optional<int> wait(std::chrono::milliseconds limit = test::kWaitLimit) {
    test::eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
          return exit_code_.has_value();
        },
        limit);
    return exit_code_;
  }
  std::string errors() const { return test::read_file_text(output_.string() + ".err"); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  fs::path output_;
  std::optional<int> exit_code_;
};

// What is created, renamed or removed in a folder while it lives, by name.
class DesktopWatch {
 public:
  explicit DesktopWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE),
              0);
  }
  ~DesktopWatch() { ::close(fd_); }
  DesktopWatch(const DesktopWatch&) = delete;
  DesktopWatch& operator=(const DesktopWatch&) = delete;

  std::vector<std::string> changes() const {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        names.emplace_back(event->len > 0 ? event->name : "");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

class Programs : public testing::Test {
 protected:
  test::TempDir root;
  fs::path home = root.path() / "home";
  fs::path tmp = root.path() / "tmp";
  fs::path hive = root.path() / "hive";
  fs::path dir = home / ".local/share/Plexa";

  void SetUp() override {
    for (const auto& folder : {home / "Desktop", tmp, root.path() / "runtime", root.path() / "out"}) {
      fs::create_directories(folder);
    }
    fs::permissions(root.path() / "runtime", fs::perms::owner_all);
  }

  std::vector<std::string> env() const {
    std::vector<std::string> env{"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (root.path() / "runtime").string(),
                                 "TMPDIR=" + tmp.string(), "PLEXA_REGISTRY_ROOT=" + hive.string(),
                                 "PATH=/usr/bin:/bin", "PL_SETUP_SHELL=stdio"};
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }

  // pl-setup carrying the classic installer that carries `version`.
  fs::path pack(const std::string& version) { return pack_setup(root.path() / ("dist-" + version), version); }

  // env() without the variables `names`.
  std::vector<std::string> env_without(const std::vector<std::string>& names) const {
    std::vector<std::string> variables = env();
    std::erase_if(variables, [&](const std::string& entry) {
      return std::ranges::any_of(names, [&](const std::string& name) { return entry.starts_with(name + "="); });
    });
    return variables;
  }

  std::unique_ptr<SetupRun> start(const fs::path& program, const std::vector<std::string>& args, const std::string& name,
                                  const std::vector<std::string>& unset = {}) {
    return std::make_unique<SetupRun>(program, args, env_without(unset), root.path() / "out" / name);
  }

  // pl-setup carrying `payload` (any file) as its classic installer.
  fs::path pack_stand_in(const fs::path& payload, const std::string& name) {
    const fs::path setup = root.path() / name;
    const std::string command = std::string(PLEXA_PAYLOAD_PACKER) + " setup --program " + PLEXA_SETUP_BIN +
                                " --payload " + payload.string() + " --out " + setup.string() +
                                " --product Plexa --version 1.0.0 --publisher 'PLEXA LLC' --exe plexa"
                                " --identifier plexa-app --setup-name Plexa-installer --app-bytes-of " +
                                PLEXA_BIN;
    EXPECT_EQ(std::system(command.c_str()), 0);
    return setup;
  }

  // The player's choices on the page.
  struct Choices {
    bool desktop = true;
    bool startup = false;
  };

  // How an install through the stdio shell ended: its "done" or "failed"
  // message, and what pl-setup wrote to standard error.
  struct Outcome {
    common::Json ended;
    std::string errors;
  };

  // Installs through the stdio shell, with the variables `unset` left out
  // and those of `extra` added, to its end.
  Outcome attempt_install(const fs::path& setup, Choices choices, const std::string& name,
                          const std::vector<std::string>& unset = {}, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> variables = env_without(unset);
    variables.insert(variables.end(), extra.begin(), extra.end());
    SetupRun run(setup, {}, variables, root.path() / "out" / name);
    run.send(R"({"t":"hello"})");
    EXPECT_EQ(run.wait_for("init")["mode"], "install") << run.errors();
    run.send(common::json_write(
        common::Json{{"t", "install"}, {"desktop", choices.desktop}, {"startup", choices.startup}}));
    Outcome outcome{run.wait_for_one_of({"done", "failed"}), ""};
    run.send(R"({"t":"close"})");
    EXPECT_EQ(run.wait(), 0);
    outcome.errors = run.errors();
    return outcome;
  }

  // Installs through the stdio shell, with the variables `unset` left out;
  // how it ended.
  void install(const fs::path& setup, Choices choices, const std::string& name,
               const std::vector<std::string>& unset = {}, Outcome* outcome = nullptr) {
    const Outcome ended = attempt_install(setup, choices, name, unset);
    ASSERT_EQ(ended.ended["t"], "done") << test::read_file_text(root.path() / "out" / name) << ended.errors;
    ASSERT_EQ(ended.ended["dir"], dir.string());
    if (outcome) *outcome = ended;
  }

  // A text of the hive, read as an outside tool reads it (docs/registry.md);
  // "" when missing.
  std::string platform_read(const std::string& key, const std::string& name) {
    fs::path folder = hive / "HKCU";
    std::string rest = key;
    for (std::size_t end; !rest.empty(); rest = end == std::string::npos ? "" : rest.substr(end + 1)) {
      end = rest.find('\\');
      std::string part = rest.substr(0, end), encoded = "k";
      for (unsigned char c : part) {
        c = static_cast<unsigned char>(std::toupper(c));
        if (std::isalnum(c) || c == '_' || c == '-') {
          encoded += static_cast<char>(c);
        } else {
          char hex[4];
          std::snprintf(hex, sizeof hex, "%%%02X", c);
          encoded += hex;
        }
      }
      folder /= encoded;
    }
    auto record = common::json_parse(test::read_file_text(folder / "key.json"));
    if (!record) return {};
    for (const auto& value : (*record)["values"]) {
      if (value["name"] == name) return value["data"];
    }
    return {};
  }

  bool gone_from(const fs::path& folder) {
    return test::eventually([&] { return fs::is_empty(folder); });
  }
};

TEST_F(Programs, InstallRunUpdateWhileRunningAndUninstallWithData) {
  const fs::path first = pack("1.0.0");
  install(first, {.startup = true}, "install");

  // What the classic installer and the fix-ups left.
  for (const char* file : {"plexa", "pl-setup", "uninstall.exe", "web-extensions/plexa-web-process.so"}) {
    EXPECT_TRUE(fs::exists(dir / file)) << file;
  }
  const std::vector<fs::path> entries = {home / ".local/share/applications/Plexa.desktop",
                                         home / "Desktop/Plexa.desktop", home / ".config/autostart/Plexa.desktop"};
  for (const auto& entry : entries) {
    ASSERT_TRUE(fs::exists(entry)) << entry;
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0) << entry;
  }
  EXPECT_TRUE(fs::exists(home / ".local/share/icons/hicolor/48x48/apps/plexa.png"));
  const std::string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Plexa";
  EXPECT_EQ(platform_read(uninstall, "DisplayName"), "Plexa");
  EXPECT_EQ(platform_read(uninstall, "DisplayVersion"), "1.0.0");
  EXPECT_EQ(platform_read(uninstall, "Publisher"), "PLEXA LLC");
  EXPECT_EQ(platform_read(uninstall, "UninstallString"), (dir / "uninstall.exe").string());
  EXPECT_EQ(platform_read("Software\\PLEXA LLC\\Plexa", ""), dir.string());
  EXPECT_TRUE(gone_from(tmp)) << "work folders are removed after the setup ends";

  // The installed plexa starts and logs its start line.
  std::map<std::string, std::string> plexa_env;
  for (const auto& entry : env()) plexa_env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  test::ChildProcess plexa((dir / "plexa").string(), {}, plexa_env, root.path() / "out");
  const fs::path log = home / ".config/plexa-app/vorta.log";
  ASSERT_TRUE(test::eventually([&] { return test::read_file_text(log).find("starting") != std::string::npos; }))
      << plexa.standard_error();

  // A newer pack updates while it runs, from a session with no display (ssh,
  // a script): the classic installer's `plexa --quit` still reaches it, and
  // it quits.
  ASSERT_NO_FATAL_FAILURE(install(pack("1.0.1"), {.startup = true}, "update", {"DISPLAY", "XAUTHORITY"}));
  EXPECT_EQ(plexa.wait(), 0) << "the running plexa was asked to quit: " << plexa.standard_error();
  EXPECT_EQ(test::count_occurrences(test::read_file_text(log), "[app] quit (a second launch asked to quit)"), 1u)
      << test::read_file_text(log);
  EXPECT_EQ(platform_read(uninstall, "DisplayVersion"), "1.0.1");
  const auto record = common::json_parse(test::read_file_text(dir / "install-record.json"));
  ASSERT_TRUE(record && record->is_object());
  EXPECT_EQ((*record)["version"], "1.0.1");
  for (const char* file : {"plexa", "pl-setup", "uninstall.exe", "web-extensions/plexa-web-process.so"}) {
    EXPECT_TRUE(fs::exists(dir / file)) << file;
  }

  // Uninstall from the bare copy in the install folder, data included.
  fs::create_directories(home / ".local/share/plexa-app");
  auto run = start(dir / "pl-setup", {}, "uninstall");
  run->send(R"({"t":"hello"})");
  EXPECT_EQ(run->wait_for("init")["mode"], "uninstall");
  run->send(R"({"t":"uninstall","data":true})");
  EXPECT_TRUE(run->wait_for("done").is_object()) << run->errors();
  run->send(R"({"t":"close"})");
  EXPECT_EQ(run->wait(), 0);
  EXPECT_FALSE(fs::exists(dir));
  for (const auto& entry : entries) EXPECT_FALSE(fs::exists(entry)) << entry;
  EXPECT_FALSE(fs::exists(home / ".config/plexa-app"));
  EXPECT_FALSE(fs::exists(home / ".local/share/plexa-app"));
  EXPECT_EQ(platform_read(uninstall, "DisplayVersion"), "");
  EXPECT_EQ(platform_read("Software\\PLEXA LLC\\Plexa", ""), "");
  EXPECT_TRUE(gone_from(tmp)) << "the temp copy and work folder are removed after exit";
}

TEST_F(Programs, TheDesktopLauncherIsPlexasWhenChosenAndOtherwiseStaysThePlayersThroughInstallsAndUpdates) {
  const fs::path setup = pack("1.0.0");
  const fs::path newer = pack("1.0.1");
  // The player's own launcher under plexa's name: it starts plexa through a
  // wrapper of theirs.
  const std::string theirs =
      "[Desktop Entry]\nType=Application\nName=Plexa (big)\nExec=env GDK_SCALE=2 plexa-wrapper --big\n";
  const fs::path faults = root.path() / "fails.json";
  std::ofstream(faults) << R"({"exit":5})";
  struct Case {
    std::string name;
    bool desktop;
    bool theirs;
    // The classic installer fails: the install fails with it.
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"off-over-theirs", false, true},
      {"on-over-theirs", true, true},
      {"on", true, false},
      {"off", false, false},
      {"on-over-theirs-failed", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home = root.path() / c.name / "home";
    hive = root.path() / c.name / "hive";
    dir = home / ".local/share/Plexa";
    fs::create_directories(home / "Desktop");
    const fs::path launcher = home / "Desktop/Plexa.desktop";
    const fs::path kept = home / "Desktop/Plexa (yours).desktop";
    if (c.theirs) std::ofstream(launcher) << theirs;
    // The Desktop holds plexa's launcher when it was chosen and the install
    // succeeded, the player's file untouched (set aside when plexa's took
    // its name), and nothing more.
    const bool plexas = c.desktop && !c.fails;
    const auto expect_desktop = [&](const std::string& after) {
      std::set<fs::path> found;
      for (const auto& entry : fs::directory_iterator(home / "Desktop")) found.insert(entry.path());
      std::set<fs::path> expected;
      if (c.theirs || plexas) expected.insert(launcher);
      if (c.theirs && plexas) expected.insert(kept);
      EXPECT_EQ(found, expected) << after;
      if (plexas) {
        EXPECT_EQ(platform::desktop_exec_program(test::read_file_text(launcher)), (dir / "plexa").string()) << after;
      }
      if (c.theirs) {
        EXPECT_EQ(test::read_file_text(plexas ? kept : launcher), theirs) << after;
      }
    };
    // Without the launcher chosen nothing is written on the Desktop, even
    // for a moment, and nothing is said of a launcher.
    const auto expect_untouched = [&](const DesktopWatch& watch, const std::string& errors, const std::string& after) {
      if (c.desktop) return;
      EXPECT_EQ(watch.changes(), std::vector<std::string>{}) << after;
      EXPECT_EQ(errors.find("trusted"), std::string::npos) << after << ": " << errors;
      EXPECT_EQ(errors.find("Plexa.desktop"), std::string::npos) << after << ": " << errors;
    };

    if (c.fails) {
      const Outcome failed = attempt_install(setup, {.desktop = c.desktop}, c.name + "-install", {},
                                             {"PLEXA_CLASSIC_FAULTS=" + faults.string()});
      EXPECT_EQ(failed.ended, (common::Json{{"t", "failed"}, {"reason", "code"}, {"code", 5}})) << failed.errors;
      expect_desktop("a failed install");
      continue;
    }
    Outcome installed;
    {
      const DesktopWatch watch(home / "Desktop");
      ASSERT_NO_FATAL_FAILURE(install(setup, {.desktop = c.desktop}, c.name + "-install", {}, &installed));
      expect_untouched(watch, installed.errors, "the install");
    }
    expect_desktop("the install");
    // Where the player's file went is told on the done screen and in the log.
    if (c.theirs && plexas) {
      EXPECT_EQ(installed.ended["launcherKept"], kept.string());
      EXPECT_NE(installed.errors.find(launcher.string() + " was not Plexa's launcher: it is kept as " + kept.string()),
                std::string::npos)
          << installed.errors;
    } else {
      EXPECT_FALSE(installed.ended.contains("launcherKept")) << installed.ended;
    }
    {
      const DesktopWatch watch(home / "Desktop");
      Outcome updated;
      ASSERT_NO_FATAL_FAILURE(install(newer, {.desktop = c.desktop}, c.name + "-update", {}, &updated));
      expect_untouched(watch, updated.errors, "a newer pl-setup");
      EXPECT_FALSE(updated.ended.contains("launcherKept")) << updated.ended;
    }
    expect_desktop("a newer pl-setup");
    // plexa's updater runs the newer classic installer on its own.
    SetupRun updater(newer.parent_path() / "Plexa-installer", {"/P", "/UPDATE", "--pl-updated"}, env(),
                     root.path() / "out" / (c.name + "-updater"));
    updater.close_input();
    EXPECT_EQ(updater.wait(), 0) << updater.errors();
    EXPECT_EQ(platform_read("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Plexa", "DisplayVersion"),
              "1.0.1");
    expect_desktop("the updater's classic install");
  }
}

TEST_F(Programs, OpeningTheSetupWritesNothingAndAnUninstallTakesAwayTheKeysTheInstallWrote) {
  const fs::path setup = pack("1.0.0");
  // The hive's folders that are keys, relative to the hive.
  const auto keys = [&] {
    std::vector<std::string> found;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(hive, error); !error && entry != fs::end(entry);
         entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      if (entry->is_directory() && (name.starts_with('k') || name.starts_with('h'))) {
        found.push_back(entry->path().lexically_relative(hive).string());
      }
    }
    return found;
  };

  // Opened and closed again: nothing is written, the hive included.
  auto look = start(setup, {}, "look", {"DISPLAY"});
  look->send(R"({"t":"hello"})");
  ASSERT_EQ(look->wait_for("init")["mode"], "install") << look->errors();
  look->send(R"({"t":"close"})");
  EXPECT_EQ(look->wait(), 0);
  EXPECT_FALSE(fs::exists(hive));
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1) << "only the Desktop";

  install(setup, {}, "install");
  ASSERT_EQ(platform_read("Software\\PLEXA LLC\\Plexa", ""), dir.string());

  // Uninstalled with its data: no key of the install is left, nor any key
  // made only to hold them.
  auto run = start(dir / "pl-setup", {}, "uninstall", {"DISPLAY"});
  run->send(R"({"t":"hello"})");
  ASSERT_EQ(run->wait_for("init")["mode"], "uninstall") << run->errors();
  run->send(R"({"t":"uninstall","data":true})");
  EXPECT_TRUE(run->wait_for("done").is_object()) << run->errors();
  run->send(R"({"t":"close"})");
  EXPECT_EQ(run->wait(), 0);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(keys(), std::vector<std::string>{});
}

TEST_F(Programs, BadInputStopsWithAMessageAndTouchesNothing) {
  const fs::path setup = pack("1.0.0");
  fs::create_directories(home / ".config" / "canary");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--uninstall", "--id", ".."}, {"--uninstall", "--id", ""}, {"--uninstall", "--dir", "relative"},
           {"--exe", "../x"}}) {
    auto run = start(setup, args, "hostile");
    run->close_input();
    EXPECT_EQ(run->wait(), 2) << args[1];
    EXPECT_NE(run->errors().find("pl-setup: "), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(home / ".config" / "canary"));

  // A cut download lying in Downloads neither installs nor uninstalls.
  fs::create_directories(home / "Downloads");
  const fs::path cut = home / "Downloads" / "pl-setup";
  fs::copy_file(setup, cut);
  fs::resize_file(cut, fs::file_size(cut) - 5);
  auto run = start(cut, {}, "cut");
  run->close_input();
  EXPECT_EQ(run->wait(), 1);
  EXPECT_NE(run->errors().find("this installer is damaged or incomplete: download it again"), std::string::npos);
  EXPECT_TRUE(fs::exists(cut));
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(Programs, WithoutADisplayTheClassicInstallerTakesOverFromTheWorkFolder) {
  const fs::path setup = pack("1.0.0");
  auto run = start(setup, {}, "fallback", {"DISPLAY", "PL_SETUP_SHELL"});
  run->close_input();
  // The classic installer ran from the work folder in the foreground and,
  // with neither a display nor a terminal to ask on, said so and failed;
  // its status is the setup's. That folder is left in place.
  EXPECT_EQ(run->wait(), 1);
  EXPECT_NE(run->errors().find("classic installer: no display"), std::string::npos) << run->errors();
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].filename().string().starts_with("Plexa-setup-"));
  EXPECT_TRUE(fs::exists(left[0] / "Plexa-installer"));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Programs, WithoutADisplayTheExtractedInstallerRunsInTheForegroundWithExactlyTheClassicSwitch) {
  // Stand-in payloads: one that writes down the arguments it was started
  // with, a script doing the same, and bytes no system runs.
  const fs::path script = root.path() / "script-installer";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ARGS_RECORDER_OUT\"\nexit 7\n";
  const fs::path garbage = root.path() / "garbage-installer";
  std::ofstream(garbage) << "MZ not for this system";
  struct Case {
    std::string name;
    fs::path payload;
    int exit_code;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"recorder", PLEXA_ARGS_RECORDER, 0, "/PLCLASSIC\n"},
      {"script", script, 7, "/PLCLASSIC\n"},
      {"garbage", garbage, 1, ""},
  };
  for (const auto& c : cases) {
    const fs::path setup = pack_stand_in(c.payload, "pl-setup-" + c.name);
    const fs::path out = home / ("classic-args-" + c.name);
    std::vector<std::string> variables = env_without({"DISPLAY", "PL_SETUP_SHELL"});
    variables.push_back("ARGS_RECORDER_OUT=" + out.string());
    SetupRun run(setup, {}, variables, root.path() / "out" / ("classic-" + c.name));
    run.close_input();
    EXPECT_EQ(run.wait(), c.exit_code) << c.name << ": " << run.errors();
    if (c.args.empty()) {
      EXPECT_FALSE(fs::exists(out)) << c.name;
      EXPECT_NE(run.errors().find("pl-setup: the classic installer did not start: "), std::string::npos)
          << c.name << ": " << run.errors();
    } else {
      EXPECT_EQ(test::read_file_text(out), c.args) << c.name;
    }
  }
}

TEST_F(Programs, TheStdioShellWorksWithoutADisplayAndEndOfInputClosesAfterTheFlow) {
  auto run = start(pack("1.0.0"), {}, "stdio-headless", {"DISPLAY"});
  run->send(R"({"t":"hello"})");
  ASSERT_EQ(run->wait_for("init")["mode"], "install") << run->errors();
  run->send(R"({"t":"install","desktop":true,"startup":false})");
  // The input ends while the flow runs: the flow finishes, then the setup.
  run->close_input();
  EXPECT_EQ(run->wait_for("done")["dir"], dir.string()) << run->errors();
  EXPECT_EQ(run->wait(), 0);
  EXPECT_TRUE(fs::exists(dir / "plexa"));
}

TEST_F(Programs, InstallsIntoTheChosenFolderWhenItsNameIsNotUtf8AndUninstallsFromIt) {
  home = root.path() / "h\xff";
  dir = home / ".local/share/Plexa";
  fs::create_directories(home / "Desktop");
  auto run = start(pack("1.0.0"), {}, "not-utf8");
  run->send(R"({"t":"hello"})");
  const auto init = run->wait_for("init");
  // The page is shown the folder with the bad byte replaced, and names it
  // back by that text.
  const std::string shown = (root.path() / "h\xEF\xBF\xBD/.local/share/Plexa").string();
  ASSERT_EQ(init["dir"], shown) << run->errors();
  run->send(common::json_write(common::Json{{"t", "install"}, {"dir", shown}, {"desktop", true}, {"startup", false}}));
  EXPECT_TRUE(run->wait_for("done").is_object())
      << test::read_file_text(root.path() / "out" / "not-utf8") << run->errors();
  run->send(R"({"t":"close"})");
  EXPECT_EQ(run->wait(), 0);
  EXPECT_TRUE(fs::exists(dir / "plexa"));
  EXPECT_FALSE(fs::exists(root.path() / "h\xEF\xBF\xBD"));

  // The hive holds the folder's own bytes.
  auto registry = platform::make_file_registry(hive);
  constexpr auto user = platform::RegHive::current_user;
  EXPECT_EQ(platform::registry_read_text(*registry, user, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Plexa",
                                         "InstallLocation"),
            dir.string());
  EXPECT_EQ(platform::registry_read_text(*registry, user, "Software\\PLEXA LLC\\Plexa", ""), dir.string());

  // The next setup finds that install, and its desktop entry as its own.
  auto again = start(pack("1.0.0"), {}, "not-utf8-again");
  again->send(R"({"t":"hello"})");
  const auto found = again->wait_for("init");
  EXPECT_EQ(found["installed"]["dir"], shown) << again->errors();
  EXPECT_EQ(found["desktop"], true);
  again->send(R"({"t":"close"})");
  EXPECT_EQ(again->wait(), 0);

  // The uninstaller finds and removes that folder, and nothing else.
  auto uninstall = start(dir / "pl-setup", {}, "not-utf8-uninstall");
  uninstall->send(R"({"t":"hello"})");
  EXPECT_EQ(uninstall->wait_for("init")["mode"], "uninstall") << uninstall->errors();
  uninstall->send(R"({"t":"uninstall","data":true})");
  EXPECT_TRUE(uninstall->wait_for("done").is_object()) << uninstall->errors();
  uninstall->send(R"({"t":"close"})");
  EXPECT_EQ(uninstall->wait(), 0);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(home / "Desktop"));
  EXPECT_EQ(platform::registry_read_text(*registry, user, "Software\\PLEXA LLC\\Plexa", ""), std::nullopt);
}

TEST_F(Programs, AnInstallFromSomethingOtherThanAFileEnds) {
  const fs::path fifo = root.path() / "Plexa-installer";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& source : {fifo, fs::path("/dev/zero")}) {
    auto run = start(PLEXA_SETUP_BIN,
                     {"--install-from", source.string(), "--product", "Plexa", "--version", "1.0.0", "--id",
                      "plexa-app", "--publisher", "PLEXA LLC", "--exe", "plexa", "--app-kb", "10"},
                     "not-a-file");
    run->close_input();
    EXPECT_EQ(run->wait(), 0) << source;
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Programs, ASetupThatEndsRemovesWhatEndedSetupsLeftInTheTempFolder) {
  const std::string live = "Plexa-setup-" + std::to_string(::getpid()) + "-abc123";
  for (const std::string& name : {std::string("Plexa-setup-4999999-abc123"), std::string("Plexa-uninstall-q1w2e3"), live}) {
    fs::create_directories(tmp / name);
    std::ofstream(tmp / name / "Plexa-installer") << "left";
  }
  // A link of that name is nobody's folder: neither it nor what it names goes.
  fs::create_directories(root.path() / "elsewhere");
  std::ofstream(root.path() / "elsewhere" / "keep") << "keep";
  fs::create_directory_symlink(root.path() / "elsewhere", tmp / "Plexa-setup-4999998-link");

  // A hand-over that cannot start ends at once, with its clean-up.
  auto run = start(PLEXA_SETUP_BIN, {"--install-from", (root.path() / "missing").string()}, "sweep");
  run->close_input();
  EXPECT_EQ(run->wait(), 0);
  // The folders are looked at in order: once the last is gone, all were seen.
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(tmp / "Plexa-uninstall-q1w2e3"); }));
  EXPECT_FALSE(fs::exists(tmp / "Plexa-setup-4999999-abc123"));
  EXPECT_TRUE(fs::exists(tmp / live / "Plexa-installer")) << "its setup still runs";
  EXPECT_TRUE(fs::is_symlink(tmp / "Plexa-setup-4999998-link"));
  EXPECT_TRUE(fs::exists(root.path() / "elsewhere" / "keep"));
}

}  // namespace
}  // namespace plexa::setup
