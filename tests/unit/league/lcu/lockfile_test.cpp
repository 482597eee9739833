/*
 * Checks how the client's lockfile text is parsed and shown, which paths are searched for it, and
 * how a path is read from disk. Number, parse, join and trim cases are plain text in and value
 * out. The `LockfileFiles` tests instead build real folders under a temporary Wine prefix and hand
 * that prefix to each search or read, with the environment variables cleared first. They compare
 * candidates as an ordered list, because a source's place in the search matters as much as its
 * path. Reads that might block run through `read_in_time`.
 */
#include "league/lcu/lockfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include "env_guard.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;

// Blank text counts as 0, while text that is no whole number gives nullopt. A sign belongs after a
// base prefix, so "0x-10" is -16 and "+0x10" is refused. Hexadecimal reaches both ends of int64,
// but plain decimals stop at 9007199254740991 (2^53 - 1), the last value below which a double
// still tells neighbouring integers apart.
TEST(LockfileNumber, ReadsTheWrittenForms) {
  const struct {
    std::string_view text;
    std::optional<std::int64_t> number;
  } cases[] = {
      {"1234", 1234},
      {"  0x1F  ", 31},
      {"0X1f", 31},
      {"0b101", 5},
      {"0o17", 15},
      {"0x-10", -16},
      {"0x7FFFFFFFFFFFFFFF", std::numeric_limits<std::int64_t>::max()},
      {"0x-8000000000000000", std::numeric_limits<std::int64_t>::min()},
      {"0x8000000000000000", std::nullopt},
      {"1e3", 1000},
      {"12.0", 12},
      {"12.", 12},
      {".0", 0},
      {"-7", -7},
      {"+7", 7},
      {"", 0},
      {" \t\xEF\xBB\xBF", 0},
      {"\xE2\x80\x83"
       "42\xC2\xA0",
       42},  // em space, no-break space
      {"9007199254740991", 9007199254740991},
      {"-9007199254740991", -9007199254740991},
      {"1e-400", 0},  // rounds to zero as a double
      {"12.5", std::nullopt},
      {"9007199254740992", std::nullopt},
      {"1e400", std::nullopt},
      {"0x", std::nullopt},
      {"+0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"Infinity", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"0b102", std::nullopt},
      {"12 34", std::nullopt},
  };
  // The quotes in the failure message keep blank and padded texts recognisable.
  for (const auto& c : cases) {
    EXPECT_EQ(lockfile_number(c.text), c.number) << "text: \"" << c.text << "\"";
  }
}

// The pid is held to less than the port: it may be empty or negative, but must still be a whole
// number. The port has to lie in 1 to 65535, and the protocol is compared with its case.
TEST(LockfileParse, AcceptsOnlyFiveWellFormedParts) {
  const auto parsed = lockfile_parse("LeagueClient:1234:56789:s3cret-pw:https");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "LeagueClient");
  EXPECT_EQ(parsed->pid, 1234);
  EXPECT_EQ(parsed->port, 56789);
  EXPECT_EQ(parsed->password, "s3cret-pw");
  EXPECT_EQ(parsed->protocol, "https");

  // A byte order mark and line end around the whole text are dropped; otherwise the protocol would
  // be "wss\r\n" and fail to match.
  const auto framed = lockfile_parse("\xEF\xBB\xBFLeagueClient:1234:56789:pw:wss\r\n");
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->protocol, "wss");
  EXPECT_EQ(framed->password, "pw");

  // An empty pid reads as 0 and is accepted. An empty port is refused, just as a written 0 is.
  const auto no_pid = lockfile_parse("LeagueClient::56789:pw:https");
  ASSERT_TRUE(no_pid);
  EXPECT_EQ(no_pid->pid, 0);
  // The parts accept the prefixed number forms too: 0x50 is 5 * 16 = 80.
  EXPECT_EQ(lockfile_parse("LeagueClient:-5:0x50:pw:https")->port, 80);

  // A colon cannot be escaped: the password "p:w" makes six parts, so the text is refused rather
  // than the password cut short.
  for (std::string_view bad : {
           "LeagueClient:1234:56789:pw:HTTPS",
           "LeagueClient:1234:56789:pw:https:extra",
           "LeagueClient:1234:56789:pw",
           ":1234:56789:pw:https",
           "LeagueClient:1234:56789::https",
           "LeagueClient:1234:0:pw:https",
           "LeagueClient:1234:65536:pw:https",
           "LeagueClient:1234::pw:https",
           "LeagueClient:1234:56a89:pw:https",
           "LeagueClient:12.5:56789:pw:https",
           "LeagueClient:1234:56789:pw: https",  // parts are not trimmed on their own
           "LeagueClient:1234:56789:p:w:https",
           "",
       }) {
    EXPECT_FALSE(lockfile_parse(bad)) << bad;
  }
}

TEST(LockfileDisplay, HidesThePassword) {
  const auto lockfile = lockfile_parse("LeagueClient:1234:56789:s3cret-pw:https");
  ASSERT_TRUE(lockfile);
  const std::string shown = lockfile_display_text("C:\\Riot Games\\League of Legends\\lockfile", *lockfile);
  EXPECT_EQ(shown, "C:\\Riot Games\\League of Legends\\lockfile = LeagueClient:1234:56789:<hidden>:https");
  // Stands apart from the exact text above, so a changed display format still may not let part of
  // the password through.
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
}

// Trailing separators of either kind are stripped from the base before joining, so "C:\a\/\"
// becomes "C:\a". An empty base still gets its separator, and no components leave the base as it
// was. A base starting with "/" is joined with forward slashes.
TEST(LockfileJoin, OneBackslashBetweenComponents) {
  EXPECT_EQ(lockfile_join("C:\\a\\/\\", {"b", "c"}), "C:\\a\\b\\c");
  EXPECT_EQ(lockfile_join("", {"lockfile"}), "\\lockfile");
  EXPECT_EQ(lockfile_join("C:/x", {}), "C:/x");
  EXPECT_EQ(lockfile_join("/home/u/.wine/drive_c/League/", {"Config", "lockfile"}),
            "/home/u/.wine/drive_c/League/Config/lockfile");
}

// A Wine prefix of our own, with drive C: and D: as plain folders, and none
// of the Windows variables that would add candidates.
class LockfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The candidate search reads these variables, so a value from the machine running the tests
    // would change the expected lists.
    for (const char* name : {"VORTA_LOCKFILE", "LOCALAPPDATA", "PROGRAMDATA", "ALLUSERSPROFILE"}) {
      env_.set(name, std::nullopt);
    }
    // E: and F: are left out on purpose of the lists below: candidates name them even though no
    // such drive exists here.
    fs::create_directories(drive('c'));
    fs::create_directories(drive('d'));
  }

  // Wine finds a drive by its letter and colon under dosdevices. The braces matter: they make the
  // two-character string "c:", whereas parentheses would take the letter as a count and give 99
  // colons.
  fs::path drive(char letter) const { return prefix_.path() / "dosdevices" / std::string{letter, ':'}; }
  // The Wine prefix whose drives the client sees.
  std::optional<fs::path> wine() const { return prefix_.path(); }

  static void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    // Opening truncates, so a test can rewrite the same file for its next case. The temporary
    // stream closes at the end of the statement, which puts the content on disk before the search
    // reads it.
    std::ofstream(path, std::ios::binary) << content;
  }

  // The search looks here while PROGRAMDATA and ALLUSERSPROFILE are unset, as `SetUp` leaves them.
  void write_program_data(std::string_view relative, std::string_view content) const {
    write(drive('c') / "ProgramData" / "Riot Games" / relative, content);
  }

  // The base of most expected lists: tests copy it and append, because the settings, install and
  // learned folders come after the drives.
  static const inline std::vector<std::string> drives_only = {
      "C:\\Riot Games\\League of Legends\\lockfile",
      "D:\\Riot Games\\League of Legends\\lockfile",
      "E:\\Riot Games\\League of Legends\\lockfile",
      "F:\\Riot Games\\League of Legends\\lockfile",
  };

  test::TempDir prefix_;
  test::EnvGuard env_;
};

TEST_F(LockfileFiles, NothingInstalledGivesTheFourDriveCandidates) {
  EXPECT_EQ(lockfile_candidates({}, wine()), drives_only);

  env_.set("LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local\\");
  // The folder need not exist to become a candidate, and its trailing backslash does not double up
  // in the joined path.
  auto expected = drives_only;
  expected.push_back("C:\\Users\\me\\AppData\\Local\\Riot Games\\League of Legends\\lockfile");
  EXPECT_EQ(lockfile_candidates({}, wine()), expected);
}

TEST_F(LockfileFiles, ExplicitLockfileComesFirstAndEmptyCountsAsUnset) {
  env_.set("VORTA_LOCKFILE", "");
  EXPECT_EQ(lockfile_candidates({}, wine()), drives_only);

  // The value is taken as the lockfile's own path: no "lockfile" is appended, even after a
  // trailing backslash. It adds one entry ahead of the four drives.
  env_.set("VORTA_LOCKFILE", "D:\\some folder\\");
  const auto candidates = lockfile_candidates({}, wine());
  ASSERT_EQ(candidates.size(), 5u);
  EXPECT_EQ(candidates.front(), "D:\\some folder\\");
}

TEST_F(LockfileFiles, SubfoldersOfTheLeagueFolderOneLevelDeep) {
  const fs::path league = drive('c') / "Riot Games" / "League of Legends";
  fs::create_directories(league / "Game" / "deeper");
  fs::create_directories(drive('c') / "elsewhere");
  // The link, the plain file and the second-level folder must each yield no candidate; `Game` is
  // the one real direct subfolder.
  fs::create_directory_symlink(drive('c') / "elsewhere", league / "linked");
  write(league / "a-file", "x");

  const auto candidates = lockfile_candidates({}, wine());
  // A subfolder follows its own drive's candidate directly, ahead of the next drive.
  const std::vector<std::string> expected = {
      "C:\\Riot Games\\League of Legends\\lockfile", "C:\\Riot Games\\League of Legends\\Game\\lockfile",
      "D:\\Riot Games\\League of Legends\\lockfile", "E:\\Riot Games\\League of Legends\\lockfile",
      "F:\\Riot Games\\League of Legends\\lockfile",
  };
  EXPECT_EQ(candidates, expected);
}

// The key is found in the text rather than by strict YAML rules: it may be indented, follow other
// words or have its value on the next line. Quotes, a trailing note and a carriage return do not
// end up in the path, and the first match wins.
TEST_F(LockfileFiles, ProductSettingsNameTheInstallFolder) {
  const struct {
    std::string_view settings;
    std::optional<std::string> extra_candidate;
  } cases[] = {
      // Same path as the drive-C candidate, so dropped as a duplicate.
      {"product_install_full_path: \"C:/Riot Games/League of Legends\"\n", std::nullopt},
      {"product_install_full_path:\n  D:\\Games\\LoL\r\nother: 1\n", "D:\\Games\\LoL\\lockfile"},
      {"\xEF\xBB\xBF"
       "a: 1\n  product_install_full_path: 'E:\\LoL' # note\n",
       "E:\\LoL\\lockfile"},
      {"x product_install_full_path: E:\\One\nproduct_install_full_path: E:\\Two\n", "E:\\One\\lockfile"},
      {"product_install_full_path: \"\"\n", std::nullopt},
      {"no key here\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write_program_data("Metadata/league_of_legends.live/league_of_legends.live.product_settings.yaml",
                       c.settings);
    auto expected = drives_only;
    if (c.extra_candidate) expected.push_back(*c.extra_candidate);
    EXPECT_EQ(lockfile_candidates({}, wine()), expected) << c.settings;
  }
}

// The member names carry the paths; their values do not matter. A name counts when it contains
// "league of legends" in any case, and one ending in an .exe stands for the folder holding it.
TEST_F(LockfileFiles, ClientInstallsNameLeagueFolders) {
  write_program_data("RiotClientInstalls.json", R"({
    "associated_client": {
      "C:/Riot Games/League of Legends/": "C:/Riot Games/Riot Client/RiotClientServices.exe",
      "D:/Games/League of Legends/LeagueClient.exe": "x",
      "League of Legends.exe": "x",
      "E:/Valorant/": "x",
      "F:/LEAGUE OF LEGENDS/PBE": "x"
    },
    "rc_default": "C:/Riot Games/Riot Client/RiotClientServices.exe"
  })");
  auto expected = drives_only;
  // Member names in byte order: "C:/...", "D:/...", "E:/..." (ignored), "F:/...", "League...".
  expected.push_back("D:\\Games\\League of Legends\\lockfile");
  // A folder name keeps its own spelling and slashes; just the joining separator is a backslash.
  expected.push_back("F:/LEAGUE OF LEGENDS/PBE\\lockfile");
  // "League of Legends.exe" has no folder part, so the join starts from an empty base.
  expected.push_back("\\lockfile");
  EXPECT_EQ(lockfile_candidates({}, wine()), expected);

  // A byte order mark makes the file unreadable as JSON.
  write_program_data("RiotClientInstalls.json",
                     "\xEF\xBB\xBF{\"associated_client\":{\"D:/League of Legends/\":1}}");
  EXPECT_EQ(lockfile_candidates({}, wine()), drives_only);
  // An array in place of the object adds nothing, even though its element looks like a League
  // folder.
  write_program_data("RiotClientInstalls.json", "{\"associated_client\":[\"D:/League of Legends/\"]}");
  EXPECT_EQ(lockfile_candidates({}, wine()), drives_only);
}

TEST_F(LockfileFiles, DataFolderFromTheEnvironment) {
  write(drive('d') / "PD" / "Riot Games" / "RiotClientInstalls.json",
        R"({"associated_client":{"E:/league of legends":1}})");
  // The value is a Windows path, so it is looked up through the prefix's D: folder.
  env_.set("ALLUSERSPROFILE", "D:\\PD");
  EXPECT_EQ(lockfile_candidates({}, wine()).back(), "E:/league of legends\\lockfile");
  // PROGRAMDATA wins over ALLUSERSPROFILE.
  env_.set("PROGRAMDATA", "D:\\nothing here");
  // Being set is enough: the search does not fall back to D:\PD when the PROGRAMDATA folder is
  // missing.
  EXPECT_EQ(lockfile_candidates({}, wine()), drives_only);
}

TEST_F(LockfileFiles, LearnedFoldersComeLastAndDuplicatesGo) {
  const std::vector<std::string> learned = {
      "C:\\Riot Games\\League of Legends\\",  // the drive-C candidate again
      "C:/Riot Games//./League of Legends",   // also the same path
      "G:\\LoL",
      "G:\\LoL\\",  // same as the one before
      "G:\\lol",    // names compare exactly
  };
  // Comparison evens out slash direction, doubled and trailing separators and "." parts, but not
  // case. Of the five learned folders two remain, in the spelling that came first.
  auto expected = drives_only;
  expected.push_back("G:\\LoL\\lockfile");
  expected.push_back("G:\\lol\\lockfile");
  EXPECT_EQ(lockfile_candidates(learned, wine()), expected);
}

// What `read` returns, run on a thread of its own; absent when it has not come
// back within 5 s (the thread is then left behind), so a read that blocks
// fails the test instead of hanging it.
std::optional<std::optional<std::string>> read_in_time(std::function<std::optional<std::string>()> read) {
  // Shared with the thread, which may still be running after this function has given up and
  // returned.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = promise->get_future();
  // Detached because joining would wait for the very read that is stuck.
  std::thread([read = std::move(read), promise] { promise->set_value(read()); }).detach();
  // The outer optional tells whether the read came back, the inner one whether it gave text.
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

TEST_F(LockfileFiles, ReadsRegularUtf8FilesOnly) {
  const fs::path league = drive('c') / "Riot Games" / "League of Legends";
  write(league / "lockfile", "LeagueClient:1:2:pw:https");
  EXPECT_EQ(lockfile_read_text("C:\\Riot Games\\League of Legends\\lockfile", wine()), "LeagueClient:1:2:pw:https");
  EXPECT_EQ(lockfile_read_text("c:/Riot Games/League of Legends/lockfile", wine()), "LeagueClient:1:2:pw:https");
  // A path starting with "/" is read as a host path, without going through a drive.
  EXPECT_EQ(lockfile_read_text((league / "lockfile").string(), wine()), "LeagueClient:1:2:pw:https");

  // A lone 0xE9 begins a UTF-8 sequence that never continues, so the text is invalid.
  write(league / "latin1", "caf\xE9");
  EXPECT_FALSE(lockfile_read_text("C:\\Riot Games\\League of Legends\\latin1", wine()));
  EXPECT_FALSE(lockfile_read_text("C:\\Riot Games\\League of Legends\\missing", wine()));
  EXPECT_FALSE(lockfile_read_text("C:\\Riot Games\\League of Legends", wine()));
  // Without a drive letter there is no drive folder to look in, so the existing file is not found.
  EXPECT_FALSE(lockfile_read_text("\\Riot Games\\League of Legends\\lockfile", wine()));
  // One byte more than 1 MiB, which is refused rather than cut off.
  write(league / "big", std::string((1 << 20) + 1, 'x'));
  EXPECT_FALSE(lockfile_read_text("C:\\Riot Games\\League of Legends\\big", wine()));
}

TEST_F(LockfileFiles, FifoAndDeviceDoNotHang) {
  const fs::path fifo = drive('c') / "Riot Games" / "League of Legends" / "lockfile";
  fs::create_directories(fifo.parent_path());
  // No writer ever opens this FIFO, so an ordinary blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The prefix is captured by value: after a timeout the thread can outlive the fixture.
  const auto from_fifo =
      read_in_time([prefix = wine()] {
        return lockfile_read_text("C:\\Riot Games\\League of Legends\\lockfile", prefix);
      });
  ASSERT_TRUE(from_fifo) << "reading a FIFO blocked";
  EXPECT_FALSE(*from_fifo);

  // This device opens at once but has no end, so reading until end of file would never finish.
  const auto from_zero = read_in_time([prefix = wine()] { return lockfile_read_text("/dev/zero", prefix); });
  ASSERT_TRUE(from_zero) << "reading /dev/zero did not end";
  EXPECT_FALSE(*from_zero);

  // The search reads the two Riot files; as a FIFO and a link to /dev/zero
  // they are passed by.
  const fs::path riot = drive('c') / "ProgramData" / "Riot Games";
  fs::create_directories(riot / "Metadata" / "league_of_legends.live");
  ASSERT_EQ(::mkfifo((riot / "RiotClientInstalls.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", riot / "Metadata" / "league_of_legends.live" /
                                      "league_of_legends.live.product_settings.yaml");
  // The candidate count travels as text because `read_in_time` carries an optional string.
  const auto search =
      read_in_time([prefix = wine()] {
        return std::optional<std::string>(std::to_string(lockfile_candidates({}, prefix).size()));
      });
  ASSERT_TRUE(search) << "the candidate search blocked";
  EXPECT_EQ(*search, std::to_string(drives_only.size()));
}

// White space inside the text stays. A byte order mark is trimmed only when the second argument is
// true, and then also when mixed with spaces at either end.
TEST(LcuTrim, UnicodeWhiteSpaceAndByteOrderMark) {
  EXPECT_EQ(lcu_trim_white_space(" \t\r\n\v\f\xC2\x85\xE3\x80\x80x y\xE2\x80\xA8 "), "x y");
  EXPECT_EQ(lcu_trim_white_space("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_EQ(lcu_trim_white_space("\xEF\xBB\xBF x \xEF\xBB\xBF", true), "x");
  // U+200B ZERO WIDTH SPACE is not White_Space; a stray byte is kept.
  EXPECT_EQ(lcu_trim_white_space("\xE2\x80\x8Bx\x80"), "\xE2\x80\x8Bx\x80");
  EXPECT_EQ(lcu_trim_white_space("   "), "");
}

}  // namespace
}  // namespace plexa
