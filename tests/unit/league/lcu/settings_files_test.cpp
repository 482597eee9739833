// Where League's settings files may lie, and reading them for the main page
// from real files.
#include "league/lcu/settings_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;
using common::Json;
using Strings = std::vector<std::string>;

// The paths are handled as text, since a Windows path means nothing to the host's file functions.
// The order is the order of trial, and a folder named twice appears once: an install folder equal
// to the lockfile's adds nothing. C:\lockfile has no parent above the drive, so it gives one
// candidate. Blanks around the install folder, Unicode ones included, and separators at its end
// are dropped; if nothing remains, it gives no candidate. Drive paths are joined with a backslash,
// host paths with a slash.
TEST(LeagueConfigCandidates, LockfileFolderItsParentThenTheInstallFolder) {
  const std::optional<std::string> none;
  const struct {
    std::optional<std::string> lockfile, install;
    Strings candidates;
  } cases[] = {
      {R"(C:\Riot Games\League of Legends\lockfile)", R"(C:\Riot Games\League of Legends)",
       {R"(C:\Riot Games\League of Legends\Config\game.cfg)", R"(C:\Riot Games\Config\game.cfg)"}},
      {R"(C:\Riot Games\League of Legends\lockfile)", R"(D:\LoL)",
       {R"(C:\Riot Games\League of Legends\Config\game.cfg)", R"(C:\Riot Games\Config\game.cfg)",
        R"(D:\LoL\Config\game.cfg)"}},
      {R"(C:\lockfile)", none, {R"(C:\Config\game.cfg)"}},
      {R"(C:\Riot Games/League of Legends\\lockfile)", none,
       {R"(C:\Riot Games/League of Legends\Config\game.cfg)", R"(C:\Riot Games\Config\game.cfg)"}},
      {none, R"(D:\Games\League\)", {R"(D:\Games\League\Config\game.cfg)"}},
      {none, R"(D:\Games\League/\\/)", {R"(D:\Games\League\Config\game.cfg)"}},
      {none, "\t D:\\Games\\League\xc2\xa0\xe3\x80\x80", {R"(D:\Games\League\Config\game.cfg)"}},
      {none, " \t\r\n\xe2\x80\x83", {}},
      {none, "", {}},
      {none, none, {}},
      // The client running from a host folder (a Linux install).
      {"/home/u/league/lockfile", "/home/u/league", {"/home/u/league/Config/game.cfg", "/home/u/Config/game.cfg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lockfile.value_or("-") + " | " + c.install.value_or("-"));
    EXPECT_EQ(league_config_candidates(c.lockfile, c.install), c.candidates);
  }
}

// Both kinds of separator end a folder, and the sibling keeps everything up to the last one. A
// path that ends in a separator has an empty file name.
TEST(LeagueConfigPaths, SiblingAndFileName) {
  EXPECT_EQ(league_config_sibling(R"(C:\LoL\Config\game.cfg)", "PersistedSettings.json"),
            R"(C:\LoL\Config\PersistedSettings.json)");
  EXPECT_EQ(league_config_sibling("/l/Config/game.cfg", "x"), "/l/Config/x");
  EXPECT_EQ(league_file_name(R"(C:\LoL\Config\game.cfg)"), "game.cfg");
  EXPECT_EQ(league_file_name("/l/Config/PersistedSettings.json"), "PersistedSettings.json");
  EXPECT_EQ(league_file_name(R"(C:\LoL\)"), "");
}

// Nanoseconds are cut to whole milliseconds, not rounded: 1 s and 999999999 ns give 1000 + 999 =
// 1999. The nanoseconds count forward even from negative seconds, so {-1, 999999999} lies one
// nanosecond before 1970; it is refused rather than becoming 0.
TEST(LeagueUnixMs, TruncatesAndRefusesTimesBefore1970) {
  const struct {
    std::timespec time;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {{0, 0}, 0},
      {{1, 999'999'999}, 1999},
      {{1'700'000'000, 123'456'789}, 1'700'000'000'123},
      {{-1, 999'999'999}, std::nullopt},
      {{-86400, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time.tv_sec);
    EXPECT_EQ(league_unix_ms(c.time), c.ms);
  }
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of the
  // statement, so the file is complete before a test reads it or sets its time.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Must come after write_file, because writing sets the modification time anew. The two entries are
// access and modification time, in that order. A failed ASSERT here leaves this helper, not the
// test that called it.
void set_write_time(const fs::path& path, std::time_t seconds, long nanoseconds) {
  const std::timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// GoogleTest builds a new fixture for each test, so no test finds the files of another.
class LeagueSettingsRead : public ::testing::Test {
 protected:
  // Two install folders on the host; their game.cfg candidates.
  std::string candidate(std::string_view folder) const {
    // Names game.cfg even when a test wants another file: the reader takes the folder from the
    // candidate and the file name from its own argument.
    return (dir_.path() / folder / "Config" / "game.cfg").string();
  }
  fs::path config(std::string_view folder) const { return dir_.path() / folder / "Config"; }

  test::TempDir dir_;
};

TEST_F(LeagueSettingsRead, AnswersPathTextAndTime) {
  write_file(config("a") / "game.cfg", "[General]\nWindowMode=2\n");
  set_write_time(config("a") / "game.cfg", 1'700'000'000, 987'654'321);
  // The outer braces make the LeagueConfigPlaces, the inner ones its candidate list; no Wine
  // prefix is given, so the path is opened as it stands.
  auto answer = league_settings_read_from({{candidate("a")}}, "game.cfg", league_game_cfg_limit);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"path", candidate("a")},
                           {"text", "[General]\nWindowMode=2\n"},
                           {"modifiedMs", 1'700'000'000'987}}));

  // A time before 1970 has no millisecond value, but the file is still read and the field is there
  // as null.
  set_write_time(config("a") / "game.cfg", -1000, 0);
  answer = league_settings_read_from({{candidate("a")}}, "game.cfg", league_game_cfg_limit);
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer)["modifiedMs"].is_null());
}

TEST_F(LeagueSettingsRead, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  // FF can never occur in UTF-8, and C3 opens a sequence that is cut off here; each becomes one
  // replacement character.
  write_file(config("a") / "game.cfg", "a\xff" "b\xc3");
  auto answer = league_settings_read_from({{candidate("a")}}, "game.cfg", league_game_cfg_limit);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["text"], "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST_F(LeagueSettingsRead, PassesOverWhatIsNotAReadableFileWithinTheLimit) {
  const std::size_t limit = league_persisted_settings_limit;
  const std::string name(league_persisted_settings_name);
  // The last candidate always answers; each case spoils the first.
  write_file(config("last") / name, "{}");
  const struct {
    std::string_view what;
    // Gets the path where the first candidate's file would be and puts the case's obstacle there,
    // making the parent folders itself.
    std::function<void(const fs::path&)> make;
    bool first_answers;
  } cases[] = {
      {"exactly the limit", [&](const fs::path& p) { write_file(p, std::string(limit, 'x')); }, true},
      {"one byte over", [&](const fs::path& p) { write_file(p, std::string(limit + 1, 'x')); }, false},
      {"missing", [](const fs::path& p) { fs::create_directories(p.parent_path()); }, false},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, false},
      {"a link to a file",
       [&](const fs::path& p) {
         fs::create_directories(p.parent_path());
         // The target is a good file, so a reader that followed the link would answer with the
         // first path and fail the case.
         fs::create_symlink(config("last") / name, p);
       },
       false},
      {"a FIFO (never opened)",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         // Opening a FIFO for reading normally blocks until a writer comes, and none does here: a
         // reader that did not check the file's kind first would hang the test.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       false},
      {"unreadable",
       [](const fs::path& p) {
         write_file(p, "{}");
         // Root reads files whatever their permission bits, so the first candidate is expected to
         // answer when the tests run as root.
         fs::permissions(p, fs::perms::none);
       },
       ::geteuid() == 0},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each round keeps what an earlier case left behind, such as the FIFO, out of
    // the next.
    const std::string first = "first" + std::to_string(round++);
    c.make(config(first) / name);
    auto answer = league_settings_read_from({{candidate(first), candidate("last")}}, name, limit);
    ASSERT_TRUE(answer);
    // The answered path shows which candidate was used; the contents could not show it for the
    // link, which leads to the last candidate's file.
    EXPECT_EQ((*answer)["path"], c.first_answers ? (config(first) / name).string() : (config("last") / name).string());
  }
}

TEST_F(LeagueSettingsRead, NothingWhenNoCandidateHasTheFile) {
  EXPECT_FALSE(league_settings_read_from({}, "game.cfg", league_game_cfg_limit));
  // Neither candidate leads to a file: folder a was never written, and the other has no drive or
  // root. The result is empty, as it is for an empty list.
  EXPECT_FALSE(league_settings_read_from({{candidate("a"), R"(Config\game.cfg)"}}, "game.cfg", league_game_cfg_limit));
}

TEST_F(LeagueSettingsRead, DrivePathsAreReadThroughTheWinePrefix) {
  // Wine keeps its drives under dosdevices by lower-case letter, so C: has to be looked up as c:
  // on a host that tells case apart.
  write_file(dir_.path() / "wine" / "dosdevices" / "c:" / "Riot Games" / "League of Legends" / "Config" / "game.cfg",
             "[General]\n");
  const LeagueConfigPlaces places{
      league_config_candidates(R"(C:\Riot Games\League of Legends\lockfile)", std::nullopt), dir_.path() / "wine"};
  auto answer = league_settings_read_from(places, "game.cfg", league_game_cfg_limit);
  ASSERT_TRUE(answer);
  // The answer keeps the Windows path of the candidate; the host path under the prefix is used for
  // reading and does not reach the page.
  EXPECT_EQ((*answer)["path"], R"(C:\Riot Games\League of Legends\Config\game.cfg)");
  EXPECT_EQ((*answer)["text"], "[General]\n");
}

}  // namespace
}  // namespace plexa
