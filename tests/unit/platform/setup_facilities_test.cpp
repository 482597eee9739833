// The system facilities the installer leans on: paths, free space, the
// language, the Desktop folder, running programs and starting programs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "env_guard.hpp"
#include "platform/known_folders.hpp"
#include "platform/launcher.hpp"
#include "platform/locale.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "temp_dir.hpp"

namespace plexa::platform {
namespace {

namespace fs = std::filesystem;

// Checks the platform helpers against the real system: temporary folders, changed environment
// variables and child processes that are really started. Tests that start a program pass it an
// argument full of shell characters, let it write what it received to a file or pipe, and compare
// that with what was sent. Where spawn_process returns a pid, the test reaps the child itself and
// reads the verdict from its exit status. Tests of the desktop's URL handling run in death-test
// processes, which report through their exit code.
TEST(Paths, CompareAfterLexicalNormalisationOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Repeated slashes, dot parts and a trailing slash drop out first: /games//app/./x/../ comes
  // down to /games/app. Letter case still counts, and a shared beginning is not enough.
  const std::vector<Case> cases = {
      {"/games/app/", "/games/app", true},
      {"/games//app/./x/../", "/games/app", true},
      {"/Games/App", "/games/app", false},
      {"/games/app", "/games/app2", false},
      {"/", "//", true},
  };
  for (const Case& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Paths, FreeSpaceAndSpaceErrors) {
  // A failed query becomes 0 here and so fails the check.
  EXPECT_GT(free_bytes("/tmp").value_or(0), 0u);
  EXPECT_FALSE(free_bytes("/no/such/folder"));
  EXPECT_TRUE(is_space_error(ENOSPC));
  EXPECT_TRUE(is_space_error(EDQUOT));
  EXPECT_FALSE(is_space_error(EACCES));
}

TEST(Locale, TheFirstSetVariableGivesTheLanguageTag) {
  struct Case {
    std::optional<std::string> language, all, messages, lang;
    std::string tag;
  };
  // The order is LANGUAGE, LC_ALL, LC_MESSAGES, LANG. Only the first entry of a LANGUAGE list is
  // used, encoding and modifier are cut off, and the underscore becomes a hyphen, so
  // fr_FR.UTF-8@euro gives fr-FR. A C locale in LC_ALL ends the search: the en_US in LANG is not
  // used instead.
  const std::vector<Case> cases = {
      {"de_DE:en", "fr_FR.UTF-8", std::nullopt, std::nullopt, "de-DE"},
      {"", "fr_FR.UTF-8@euro", "es_ES", std::nullopt, "fr-FR"},
      {std::nullopt, std::nullopt, "pt_BR.UTF-8", "en_US", "pt-BR"},
      {std::nullopt, std::nullopt, std::nullopt, "ja", "ja"},
      {std::nullopt, "C.UTF-8", std::nullopt, "en_US", ""},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    test::EnvGuard env;
    // All four are set for each case, so the language of the machine running the test has no say.
    env.set("LANGUAGE", c.language);
    env.set("LC_ALL", c.all);
    env.set("LC_MESSAGES", c.messages);
    env.set("LANG", c.lang);
    EXPECT_EQ(preferred_ui_language(), c.tag);
  }
}

TEST(KnownFolders, TheDesktopComesFromTheUserDirsFile) {
  test::TempDir dir;
  test::EnvGuard env;
  env.set("HOME", dir.path().string());
  env.set("XDG_CONFIG_HOME", std::nullopt);
  // With no user-dirs.dirs yet, the answer is Desktop below the home folder. The folder is never
  // created, so the result does not depend on its being there.
  EXPECT_EQ(xdg_desktop_dir(), dir.path() / "Desktop");
  fs::create_directories(dir.path() / ".config");
  // The unnamed stream is destroyed at the end of the statement, which closes and flushes the file
  // before the next call reads it.
  std::ofstream(dir.path() / ".config" / "user-dirs.dirs") << "# set by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  EXPECT_EQ(xdg_desktop_dir(), dir.path() / "Schreibtisch");
  std::ofstream(dir.path() / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"/srv/desk\"\n";
  EXPECT_EQ(xdg_desktop_dir(), fs::path("/srv/desk"));
  // A desktop that shows the home folder itself.
  std::ofstream(dir.path() / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME\"\n";
  EXPECT_EQ(xdg_desktop_dir(), dir.path());
}

TEST(Processes, AProgramRunsOnlyFromItsOwnPath) {
  EXPECT_TRUE(program_running(fs::read_symlink("/proc/self/exe")));
  // The path with a 2 added begins with the running program's whole path, so comparing only
  // beginnings would wrongly match.
  EXPECT_FALSE(program_running(fs::read_symlink("/proc/self/exe").string() + "2"));
  // The same file name in another folder is another program.
  EXPECT_FALSE(program_running(fs::path("/nowhere") / fs::read_symlink("/proc/self/exe").filename()));
}

TEST(Launcher, StartsDetachedAndReportsAStartFailure) {
  test::TempDir dir;
  const fs::path marker = dir.path() / "marker";
  // With sh -c the word after the script becomes $0, so the text is $1 and the marker $2. Any
  // extra shell on the way would split the text or run the $(x) in it.
  ASSERT_TRUE(launch_detached("/bin/sh", {"-c", "echo \"$1\" > \"$2\"", "sh", "a b;$(x)", marker.string()}));
  // No pid is waited for here, so the file is polled, for at most 500 times 20 ms, about 10
  // seconds.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The shell creates the file for the redirection before echo writes to it, so the file can exist
  // while still empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(marker);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "a b;$(x)");
  EXPECT_EQ(launch_detached(dir.path() / "missing", {}).error(), ENOENT);
  EXPECT_EQ(launch_detached("no-such-program-here", {}).error(), ENOENT);
}

TEST(Launcher, RunsWhateverTheKernelRunsFromADescriptor) {
  test::TempDir dir;
  const fs::path script = dir.path() / "script";
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" > \"$2\"\n";
  const fs::path garbage = dir.path() / "garbage";
  std::ofstream(garbage) << "MZ not for this system";
  // Both files need the execute right; without it the garbage file would fail with EACCES instead
  // of ENOEXEC.
  fs::permissions(script, fs::perms::owner_all);
  fs::permissions(garbage, fs::perms::owner_all);
  struct Case {
    fs::path program;
    std::vector<std::string> argv;
    int start_error;
  };
  const fs::path marker = dir.path() / "marker";
  // For the script the kernel puts the interpreter and the script's path in place of argv[0], so
  // "installer" disappears and the text is still $1. The garbage file is neither a known binary
  // format nor starts with #!, which the kernel answers with ENOEXEC.
  const std::vector<Case> cases = {
      {"/bin/sh", {"sh", "-c", "echo \"$1\" > \"$2\"", "sh", "a b;$(x)", marker.string()}, 0},
      {script, {"installer", "a b;$(x)", marker.string()}, 0},
      {garbage, {"installer"}, ENOEXEC},
  };
  for (const auto& c : cases) {
    // Otherwise the output of an earlier case could pass for this one's.
    fs::remove(marker);
    // Close-on-exec, as every descriptor of this program is.
    const int fd = ::open(c.program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto pid = spawn_process(fd, c.argv, SpawnGroup::own_group, SpawnStreams::quiet);
    ::close(fd);
    if (c.start_error != 0) {
      EXPECT_EQ(pid.error(), c.start_error) << c.program;
      continue;
    }
    ASSERT_TRUE(pid) << c.program << ": " << pid.error();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.program;
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "a b;$(x)") << c.program;
  }
}

// A descriptor some library opened without close-on-exec never reaches a
// child, whether the child is started by path or from a descriptor.
TEST(Launcher, AChildGetsNoDescriptorAboveTheStandardThree) {
  // Without O_CLOEXEC a plain fork and exec would hand this descriptor on.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // The shell looks at its own descriptors and exits with 0 only if this number is not open.
  const std::string closed_in_child = "[ ! -e /proc/self/fd/" + std::to_string(leaked) + " ]";
  for (const bool by_descriptor : {false, true}) {
    // With -1 there is no descriptor and the program is found from argv[0].
    const int program = by_descriptor ? ::open("/bin/sh", O_RDONLY | O_CLOEXEC) : -1;
    const auto pid = spawn_process(program, {"/bin/sh", "-c", closed_in_child}, SpawnGroup::own_group,
                                   SpawnStreams::quiet);
    if (program >= 0) ::close(program);
    ASSERT_TRUE(pid) << pid.error();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "by descriptor: " << by_descriptor;
  }
  ::close(leaked);
}

// A channel handed to a child is its descriptor 3, and the only one of ours
// it gets, whether it is started by path or from a descriptor.
TEST(Launcher, AChannelHandedOnIsTheChildsDescriptorThreeAndNothingElseOfOurs) {
  // Above the 3 the channel takes in the child.
  const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // F_DUPFD picks the lowest free number from 10 up and leaves close-on-exec off on the copy, so
  // the child would inherit it if nothing were done.
  const int leaked = ::fcntl(opened, F_DUPFD, 10);
  ::close(opened);
  ASSERT_GE(leaked, 10);
  // Joined by &&, so a failed write to descriptor 3 also shows in the exit status.
  const std::string script = "echo through >&3 && [ ! -e /proc/self/fd/" + std::to_string(leaked) + " ]";
  for (const bool by_descriptor : {false, true}) {
    int channel[2];
    ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
    const int program = by_descriptor ? ::open("/bin/sh", O_RDONLY | O_CLOEXEC) : -1;
    const auto pid =
        spawn_process(program, {"/bin/sh", "-c", script}, SpawnGroup::own_group, SpawnStreams::quiet, channel[1]);
    if (program >= 0) ::close(program);
    ::close(channel[1]);
    ASSERT_TRUE(pid) << pid.error();
    char heard[16] = {};
    // The parent's own write end is closed by now, so a child that ends without writing gives end
    // of file here instead of a read that never returns.
    const ssize_t got = ::read(channel[0], heard, sizeof heard - 1);
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    // A failed read gives -1, which must not be turned into a huge length.
    EXPECT_EQ(std::string(heard, got > 0 ? static_cast<std::size_t>(got) : 0), "through\n") << by_descriptor;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "by descriptor: " << by_descriptor;
  }
  ::close(leaked);
}

// Whatever the starting thread holds back, a child it starts holds back
// none.
TEST(Launcher, AChildHoldsBackNoSignal) {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &held, &before), 0);
  // The signal mask survives both fork and exec. grep reads its own status and matches only if the
  // whole SigBlk line is zeros; with SIGINT (2) and SIGTERM (15) still held the mask would end in
  // 4002.
  const auto pid = spawn_process(-1, {"grep", "-qx", "SigBlk:[[:space:]]*0*", "/proc/self/status"},
                                 SpawnGroup::own_group, SpawnStreams::quiet);
  // Put back before any ASSERT can return, so later tests do not run with these signals blocked.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A desktop whose only data and settings folders are `dir`'s, without
// $BROWSER. GIO reads them once a process, so each desktop is tried in a
// process of its own (a death test's, started afresh).
void desktop_of(test::EnvGuard& env, const fs::path& dir) {
  // In this style the child runs the test binary again from the start of the test, so it builds
  // its own temporary folder and environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  env.set("XDG_DATA_HOME", (dir / "data").string());
  env.set("XDG_DATA_DIRS", (dir / "system-data").string());
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("XDG_CONFIG_DIRS", (dir / "system-config").string());
  env.set("BROWSER", std::nullopt);
}

// Exits 0 when `check` holds, after removing the death test's own `dir`.
template <typename Check>
[[noreturn]] void exit_with(const fs::path& dir, Check check) {
  // The check comes before the removal because it may read files in the folder. _Exit runs no
  // destructors, so the folder has to be removed by hand.
  const bool held = check();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  std::_Exit(held ? 0 : 1);
}

TEST(Launcher, AnAddressNothingOnThisPcOpensIsRefusedWithWhy) {
  test::TempDir dir;
  test::EnvGuard env;
  desktop_of(env, dir.path());
  const auto refusal = [](const std::string& url) {
    const auto opened = open_url(url);
    return opened ? std::string("opened") : opened.error();
  };
  EXPECT_EXIT(exit_with(dir.path(), [&] {
    // The scheme is matched without regard to case: MAILTO is reported as mailto.
    return refusal("https://example.com/premium/") == "no program on this PC is set up to open https links" &&
           refusal("MAILTO:someone@example.com") == "no program on this PC is set up to open mailto links";
  }), testing::ExitedWithCode(0), "");
  // xdg-open falls back to $BROWSER.
  env.set("BROWSER", "true");
  // The command true accepts any argument and succeeds, so the address counts as opened without a
  // browser starting.
  EXPECT_EXIT(exit_with(dir.path(), [&] { return refusal("https://example.com/premium/") == "opened"; }),
              testing::ExitedWithCode(0), "");
}

TEST(Launcher, AnAddressGoesToTheDesktopsHandler) {
  test::TempDir dir;
  test::EnvGuard env;
  desktop_of(env, dir.path());
  // xdg-open asks the desktop's handler only where there is a display.
  env.set("DISPLAY", ":0");
  const fs::path opened = dir.path() / "opened.txt";
  const fs::path handler = dir.path() / "record-https";
  std::ofstream(handler) << "#!/bin/sh\necho \"$1\" > '" << opened.string() << "'\n";
  fs::permissions(handler, fs::perms::owner_all);
  fs::create_directories(dir.path() / "data" / "applications");
  // The entry declares that it handles https, and %u is where the address goes. mimeapps.list
  // below then names it as the default by its file name.
  std::ofstream(dir.path() / "data" / "applications" / "record-https.desktop")
      << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  fs::create_directories(dir.path() / "config");
  std::ofstream(dir.path() / "config" / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=record-https.desktop\n";
  // The handler is started with the address.
  EXPECT_EXIT(exit_with(dir.path(), [&] {
    if (!open_url("https://example.com/premium/")) return false;
    std::string line;
    // Up to 600 times 100 ms, one minute. The file is opened anew each round, since it may not
    // exist yet or may still be empty.
    for (int i = 0; i < 600 && line.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ifstream in(opened);
      std::getline(in, line);
    }
    return line == "https://example.com/premium/";
  }), testing::ExitedWithCode(0), "");
}

TEST(Launcher, AUrlIsOneArgvElement) {
  EXPECT_EQ(url_open_argv("https://example.com/a b;$(rm -rf ~)"),
            (std::vector<std::string>{"xdg-open", "https://example.com/a b;$(rm -rf ~)"}));
  EXPECT_EQ(url_open_argv("mailto:someone@example.com")->size(), 2u);
  EXPECT_EQ(url_open_argv("").error(), "the URL is empty");
  // Each lacks a valid scheme: one looks like an option, one is a path, one has no colon, one
  // starts with a digit, and one has nothing before the colon.
  for (const std::string bad : {"--help", "/etc/passwd", "example.com", "1http://x", ":x"}) {
    EXPECT_FALSE(url_open_argv(bad)) << bad;
  }
}

}  // namespace
}  // namespace plexa::platform
