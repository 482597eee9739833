/*
 * Checks the status log from the text of one line up to several threads writing at once. A message
 * passed to `status_log_line` is stamped from the log's clock, escaped and cut to length, then
 * kept in a ring in memory and, if the log was given a path, appended to that file.
 * `status_log_copy` reads the ring back, which is how the tests see lines without a file. The file
 * is moved aside to a `.1` name when it has grown too large, and a file that cannot be written
 * must not cost the ring its lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "core/status.hpp"
#include "file_text.hpp"
#include "standard_error_capture.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

// 2026-03-05T08:04:09.750Z
constexpr std::int64_t march_fifth_ms = 1772697849750;

TEST(StatusLogFormat, StampCategoryAndMessage) {
  // The time ends in .750 s and is written as second 09: the fraction is dropped, not rounded up.
  EXPECT_EQ(status_log_format(march_fifth_ms, "lcu", "connected"), "2026-03-05T08:04:09Z [lcu] connected");
  EXPECT_EQ(status_log_format(0, "app", "x"), "1970-01-01T00:00:00Z [app] x");
}

TEST(StatusLogFormat, CutsAtCharacterStartWithin600Bytes) {
  // Measured rather than written into the cases, so that each message can be sized to bring the
  // whole line to a chosen length.
  const std::string prefix = status_log_format(0, "core", "");  // 28 bytes
  struct Case {
    std::string name;
    std::string message;
    std::size_t expected_size;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The limit counts bytes of the whole line, prefix included. With 599 bytes before it the
  // three-byte character would end at 602, so it is dropped whole and the line stays at 599; with
  // 597 before it, it ends at exactly 600 and stays.
  std::vector<Case> cases = {
      {"700 bytes keep 600", std::string(700 - prefix.size(), 'a'), 600},
      {"exactly 600 kept whole", std::string(600 - prefix.size(), 'a'), 600},
      {"character over bytes 599..601 dropped whole", std::string(599 - prefix.size(), 'a') + euro + "tail", 599},
      {"character ending at 600 kept", std::string(597 - prefix.size(), 'a') + euro + "tail", 600},
  };
  for (const auto& c : cases) {
    std::string line = status_log_format(0, "core", c.message);
    EXPECT_EQ(line.size(), c.expected_size) << c.name;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << c.name;
  }
}

TEST(StatusLog, RingKeepsTheLast2000OldestFirst) {
  StatusLog log(std::nullopt);
  // One line more than the ring holds, so the first is pushed out and "2" becomes the oldest.
  for (int i = 1; i <= 2001; ++i) status_log_line(log, "t", std::to_string(i));
  auto lines = status_log_copy(log);
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_TRUE(lines.front().ends_with("[t] 2"));
  EXPECT_TRUE(lines.back().ends_with("[t] 2001"));
}

TEST(StatusLog, ClockBefore1970GivesTheEpoch) {
  // Five seconds before the epoch; the stamp is held at zero instead of running back into 1969.
  auto clock = std::make_shared<common::FakeClock>(-5'000);
  StatusLog log(std::nullopt, clock);
  status_log_line(log, "app", "early");
  EXPECT_EQ(status_log_copy(log).at(0), "1970-01-01T00:00:00Z [app] early");
}

TEST(StatusLogFormat, EscapesControlCharactersAndKeepsPlainTextAsItIs) {
  struct Case {
    std::string message;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"plain text, a \\ backslash, \xE2\x82\xAC and \"quotes\"", "plain text, a \\ backslash, \xE2\x82\xAC and \"quotes\""},
      {"line\nfeed", "line\\nfeed"},
      {"carriage\rreturn", "carriage\\rreturn"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\u0000byte"},
      {"escape\x1B[2J", "escape\\u001B[2J"},
      {"delete\x7F", "delete\\u007F"},
      {"next line \xC2\x85 (C1)", "next line \\u0085 (C1)"},
      {"last C1 \xC2\x9F, first after \xC2\xA0", "last C1 \\u009F, first after \xC2\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_log_format(march_fifth_ms, "core", c.message), "2026-03-05T08:04:09Z [core] " + c.written)
        << c.written;
  }
}

TEST(StatusLog, OneCallWritesOneLineWhateverTheMessageHolds) {
  test::TempDir dir;
  auto clock = std::make_shared<common::FakeClock>(march_fifth_ms);
  StatusLog log(dir.path() / "vorta.log", clock);
  status_log_line(log, "lcu", "connected");
  // A text from outside that tries to append a line of the log's own form.
  status_log_line(log, "bundle", "feed key\n2026-03-05T08:04:10Z [updates] installed 9.9.9\r\n");
  // The message's own line ends appear as visible text, and the one real newline after them is the
  // log's, so the forged entry stays inside the second line.
  EXPECT_EQ(test::read_file_text(dir.path() / "vorta.log"),
            "2026-03-05T08:04:09Z [lcu] connected\n"
            "2026-03-05T08:04:09Z [bundle] feed key\\n2026-03-05T08:04:10Z [updates] installed 9.9.9\\r\\n\n");
  EXPECT_EQ(status_log_copy(log).size(), 2u);
}

TEST(StatusLog, RotatesOnlyAbove2MiB) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  // 2 MiB is 2 * 1024 * 1024 = 2,097,152 bytes. A file of exactly that size is still appended to;
  // one byte more moves it aside.
  for (const Case c : {Case{2'097'152, false}, Case{2'097'153, true}}) {
    test::TempDir dir;
    const auto path = dir.path() / "vorta.log";
    std::ofstream(path, std::ios::binary) << std::string(c.size, 'x');
    const auto previous = dir.path() / "vorta.log.1";
    // An earlier generation is already in place, so the test shows both that rotation replaces it
    // and that no rotation leaves it alone.
    std::ofstream(previous) << "older generation";

    StatusLog log(path);
    status_log_line(log, "app", "next");

    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(previous), c.size);
      EXPECT_TRUE(test::read_file_text(path).ends_with("[app] next\n"));
      EXPECT_LT(std::filesystem::file_size(path), 100u);
    } else {
      EXPECT_EQ(test::read_file_text(previous), "older generation");
      // The file grew by just the new line and its newline, so nothing was cut or rewritten.
      EXPECT_EQ(std::filesystem::file_size(path), c.size + status_log_copy(log).at(0).size() + 1);
    }
  }
}

// A log file that cannot be written (a read-only data folder) still fills
// the ring, and says so once, plainly, in the ring and on standard error.
TEST(StatusLog, AnUnwritableFileSaysSoOnceAndStillFillsTheRing) {
  test::TempDir dir;
  // A folder where the file should be: every open fails, whoever runs the test.
  const auto path = dir.path() / "vorta.log";
  std::filesystem::create_directory(path);
  StatusLog log(path);
  // Starts before the first write, because that is when the notice is given.
  test::StandardErrorCapture errors(dir.path() / "stderr.txt");
  status_log_line(log, "app", "kept in memory");
  status_log_line(log, "app", "and this too");
  const std::string said = errors.text();

  const std::string notice = "[app] the status log cannot be written to " + path.string() +
                             " (Is a directory (os error 21)): this run's lines are kept in memory only";
  const auto lines = status_log_copy(log);
  // Two messages and one notice. The notice follows the line whose write failed, and the second
  // failed write adds none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("kept in memory"));
  EXPECT_TRUE(lines[1].ends_with(notice)) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("and this too"));
  // Skips the six characters of "[app] ", as the text on standard error starts with the program's
  // name instead of a category.
  EXPECT_EQ(said, "plexa: " + notice.substr(6) + "\n");
}

TEST(StatusLog, RacingWritersAtTheRotationPointKeepThePreviousGeneration) {
  test::TempDir dir;
  const auto path = dir.path() / "vorta.log";
  // One byte over the limit, so a rotation is due as soon as the first of the racing writers gets
  // in.
  const std::string full_generation(2'097'153, 'x');
  std::ofstream(path, std::ios::binary) << full_generation;

  StatusLog log(path);
  constexpr int writers = 8;
  constexpr int lines_each = 50;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&log, w] {
      for (int i = 0; i < lines_each; ++i) status_log_line(log, "race", std::to_string(w * 1000 + i));
    });
  }
  for (auto& t : threads) t.join();

  // If two writers both rotated, the second would move the nearly empty new file over this one and
  // the old content would be lost.
  EXPECT_EQ(test::read_file_text(dir.path() / "vorta.log.1"), full_generation);
  std::istringstream current(test::read_file_text(path));
  int count = 0;
  for (std::string line; std::getline(current, line);) {
    EXPECT_NE(line.find("[race] "), std::string::npos);
    ++count;
  }
  // All 8 * 50 = 400 lines must be in the new file: a smaller count means lines were lost or run
  // together.
  EXPECT_EQ(count, writers * lines_each);
}

}  // namespace
}  // namespace plexa
