// The page file store: the name rule, the size classes and limits, what the
// listing leaves out, atomic replacement under concurrent writers, and who
// hears `vfs:changed`.
#include "core/vfs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "page_host_app.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;
using common::Json;
using fw::headless::Answer;

// Tests the page file store in temporary folders, first by calling its functions directly, then
// through the commands a page invokes in a headless application. Small helpers put files on disk
// without the store, so that listing and reading meet files the store itself would refuse to
// write. The size limits run through many tests: a file of up to 0x40000 bytes is loaded with its
// text, a larger one up to 0x2000000 is only named as large, and anything beyond is refused. The
// command tests add what the direct calls lack, the event that tells the listeners about a change.
void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A file of `size` zero bytes (valid UTF-8), sparse so it costs no disk.
void put_sized(const fs::path& path, std::uintmax_t size) {
  // Creates the file, or empties an old one, because resize_file needs an existing file; the
  // growth then reads as zero bytes.
  put(path, "");
  fs::resize_file(path, size);
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(VfsName, TheRuleAsATable) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Length runs from 1 to 128 bytes, so 128 letters pass and 129 fail. Dots are fine, even leading
  // or as "...", but "." and ".." alone would name folders. Separators, spaces, colons, control
  // characters and non-ASCII bytes are refused.
  const std::vector<Case> cases = {
      {"", false},
      {".", false},
      {"..", false},
      {std::string(129, 'a'), false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"caf\xc3\xa9", false},
      {"a:b", false},
      {"a\nb", false},
      {std::string(128, 'a'), true},
      {".hidden", true},
      {"-", true},
      {"...", true},
      {"A_b-1.json", true},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vfs_name_ok(c.name), c.ok);
    auto path = vfs_path(dir.path(), c.name);
    // Write, read and remove follow in this order so that an accepted name has a file to read, and
    // the folder is empty again for the next case.
    auto written = vfs_write_file(dir.path(), c.name, "x");
    auto read = vfs_read_file(dir.path(), c.name);
    auto removed = vfs_remove_file(dir.path(), c.name);
    if (c.ok) {
      EXPECT_EQ(path, dir.path() / c.name);
      EXPECT_TRUE(written) << written.error();
      EXPECT_TRUE(read) << read.error();
      EXPECT_TRUE(removed) << removed.error();
    } else {
      // All four functions apply the same rule and give the same text, with the name added as it
      // came; the empty name leaves the message ending in a space.
      const std::string refusal = "vfs: bad name " + c.name;
      EXPECT_EQ(path.error(), refusal);
      EXPECT_EQ(written.error(), refusal);
      EXPECT_EQ(read.error(), refusal);
      EXPECT_EQ(removed.error(), refusal);
    }
  }
}

TEST(VfsStore, SizeClassesAtTheirEdges) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::uintmax_t size;
    bool loaded;
    bool large;
  };
  // Both edges belong to the lower class: 0x40000 is 262144 bytes and still loaded, 0x40001 is
  // large; 0x2000000 is 33554432 bytes and still large, one more byte is in neither listing.
  const std::vector<Case> cases = {
      {"empty", 0, true, false},
      {"small-edge", 0x40000, true, false},
      {"large-start", 0x40001, false, true},
      {"large-edge", 0x2000000, false, true},
      {"too-large", 0x2000001, false, false},
  };
  for (const Case& c : cases) put_sized(dir.path() / c.name, c.size);

  const Json loaded = vfs_load_dir(dir.path());
  const Json large = vfs_large_dir(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loaded.contains(c.name), c.loaded);
    // The large listing is an array of names, so its elements are counted; the loaded one is an
    // object with the names as keys.
    EXPECT_EQ(std::ranges::count(large, Json(c.name)) == 1, c.large);
  }
  EXPECT_EQ(loaded["empty"], "");
  // The array is compared in order: the names come sorted, although "large-start" was created
  // first.
  EXPECT_EQ(large, Json::parse(R"(["large-edge","large-start"])"));
}

TEST(VfsStore, WritesUpToTheLimitAndRefusesOneByteMoreKeepingTheOldFile) {
  test::TempDir dir;
  // This folder does not exist yet; the first write has to create it.
  const fs::path store = dir.path() / "userData";
  std::string text(0x2000000, 'a');
  ASSERT_TRUE(vfs_write_file(store, "big.json", text));
  EXPECT_EQ(fs::file_size(store / "big.json"), 0x2000000u);

  // Now 33554433 bytes, one over the limit. The refusal must come before the old file is touched,
  // so its size is checked again below.
  text.push_back('b');
  auto refused = vfs_write_file(store, "big.json", text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "vfs: big.json is larger than 33554432 bytes");
  EXPECT_EQ(fs::file_size(store / "big.json"), 0x2000000u);
  EXPECT_EQ(std::distance(fs::directory_iterator(store), fs::directory_iterator()), 1) << "no temporary left";
}

TEST(VfsStore, AHugeFileIsRefusedByItsSizeWithoutBeingRead) {
  test::TempDir dir;
  // 64 GiB, sparse: reading it whole would exhaust memory long before the
  // size check.
  put_sized(dir.path() / "huge.txt", std::uintmax_t{64} << 30);
  auto read = vfs_read_file(dir.path(), "huge.txt");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "vfs: huge.txt is larger than 33554432 bytes");

  // A file of exactly the limit is still read whole; its zero bytes count as valid UTF-8, so only
  // the size is being tested.
  put_sized(dir.path() / "edge.txt", 0x2000000);
  auto edge = vfs_read_file(dir.path(), "edge.txt");
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ(edge->size(), 0x2000000u);
}

TEST(VfsStore, ReadsBytesUnchangedAndRefusesWhatIsNotUtf8) {
  test::TempDir dir;
  // Holds a two-byte character and a CRLF line end, so any re-encoding or change of line ends
  // would show in the comparison.
  put(dir.path() / "text.json", "{\"k\":\"\xc3\xa9\"}\r\n");
  // In UTF-8 the byte e9 starts a three-byte sequence; here the text ends right after it, so it is
  // invalid. Reading such a file by name is an error, while the listing merely leaves it out.
  put(dir.path() / "latin1.txt", "caf\xe9");

  auto text = vfs_read_file(dir.path(), "text.json");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text_of(*text), "{\"k\":\"\xc3\xa9\"}\r\n");

  auto latin1 = vfs_read_file(dir.path(), "latin1.txt");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error(), "vfs: latin1.txt is not UTF-8 text");
  EXPECT_FALSE(vfs_load_dir(dir.path()).contains("latin1.txt")) << "silently left out";

  auto missing = vfs_read_file(dir.path(), "missing.json");
  ASSERT_FALSE(missing);
  // A missing file is told by the system's own error and not by a "vfs:" message.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(VfsStore, ListingSkipsLinksFoldersAndTemporaryFiles) {
  test::TempDir dir;
  put(dir.path() / "settings.json", "{}");
  put(dir.path() / "settings.json.tmp-vfs", "half");
  put(dir.path() / "a.tmp-vfs.json", "{}");
  put(dir.path() / "other.json.tmp-vfs.Ab12Cd", "half");
  put(dir.path() / ".notes.json.tmp-Ab12Cd", "{}");  // a write under way
  put(dir.path() / "bad name.json", "{}");
  fs::create_directory(dir.path() / "folder");
  // The target is a listed file of its own, so following this link would show the same text under
  // a second name.
  fs::create_symlink(dir.path() / "settings.json", dir.path() / "link.json");
  fs::create_symlink(dir.path() / "folder", dir.path() / "folder-link");
  put_sized(dir.path() / "big.json", 0x40001);
  fs::create_symlink(dir.path() / "big.json", dir.path() / "big-link.json");
  // Opening a FIFO for reading blocks until a writer comes, so a listing that opened entries
  // before checking their type would hang here.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(vfs_load_dir(dir.path()), Json::parse(R"({"settings.json":"{}"})"));
  EXPECT_EQ(vfs_large_dir(dir.path()), Json::parse(R"(["big.json"])"));
}

// A name the store takes is listed and read back, and outlives the sweep of
// a later start (a new store over the same folder); one it could not tell
// from a write's temporary, of this version or an earlier one, is refused
// when it is written, rather than hidden from the listing and swept.
TEST(VfsStore, ANameTakenIsListedAndOutlivesTheNextStartsSweep) {
  struct Case {
    std::string name;
    bool taken;
  };
  // Two patterns are refused: a leading dot, then some name, then ".tmp-" and exactly six letters
  // or digits at the end; or ".tmp-vfs" followed by a dot or the end. The accepted names each miss
  // by one detail: no leading dot, five or seven characters, an underscore among the six, nothing
  // before ".tmp-", or capitals.
  const std::vector<Case> cases = {
      {".notes.tmp-abc123", false},
      {".notes.json.tmp-Ab12Cd", false},
      {"notes.tmp-vfs.abc123", false},
      {"notes.tmp-vfs", false},
      {"a.tmp-vfs.json", false},
      {"notes.tmp-abc123", true},
      {".notes.tmp-abc12", true},
      {".notes.tmp-abc1234", true},
      {".notes.tmp-abc_12", true},
      {".tmp-abc123", true},
      {".notes.TMP-abc123", true},
      {"notes.TMP-VFS.abc123", true},
      {".notes", true},
  };
  test::TempDir dir;
  std::vector<std::string> taken;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = vfs_write_file(dir.path(), c.name, "kept");
    EXPECT_EQ(written.has_value(), c.taken);
    if (written) {
      taken.push_back(c.name);
    } else {
      // These names pass the character rule, so the message adds the reason to the usual "bad
      // name" text.
      EXPECT_EQ(written.error(), "vfs: bad name " + c.name + ": the store names its temporary files so");
      EXPECT_FALSE(fs::exists(dir.path() / c.name));
    }
  }
  // Runs after all the writes, as a later start would, so each accepted name has to survive the
  // sweep before it is listed and read.
  vfs_remove_stale(dir.path());
  const Json listed = vfs_load_dir(dir.path());
  for (const std::string& name : taken) {
    SCOPED_TRACE(name);
    // A name missing from the listing gives null here, which fails the comparison instead of
    // ending the test.
    EXPECT_EQ(listed.value(name, Json()), "kept");
    auto read = vfs_read_file(dir.path(), name);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(text_of(*read), "kept");
  }
  EXPECT_EQ(listed.size(), taken.size()) << listed.dump();
}

TEST(VfsStore, AFolderThatCannotBeListedGivesEmptyAnswers) {
  test::TempDir dir;
  // The answers keep their forms, an empty object and an empty array, so a page can go through
  // them before anything was stored.
  EXPECT_EQ(vfs_load_dir(dir.path() / "missing"), Json::object());
  EXPECT_EQ(vfs_large_dir(dir.path() / "missing"), Json::array());
}

TEST(VfsStore, RemovingAMissingFileSucceeds) {
  test::TempDir dir;
  put(dir.path() / "a.json", "{}");
  EXPECT_TRUE(vfs_remove_file(dir.path(), "a.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "a.json"));
  // The file is already gone, and in the next line even the folder is missing; both count as
  // success, because the wanted state is reached.
  EXPECT_TRUE(vfs_remove_file(dir.path(), "a.json"));
  EXPECT_TRUE(vfs_remove_file(dir.path() / "no-folder", "a.json"));
}

// Writers of one name race a reader: every read sees one writer's whole
// text, never a mix, and no temporary file is left behind.
TEST(VfsStore, ConcurrentWritesOfOneNameNeverPublishAMix) {
  test::TempDir dir;
  constexpr int writers = 6;
  constexpr int rounds = 30;
  constexpr std::size_t size = 256 * 1024;
  // Written before the threads start, so the reader has a whole text to find from its first round.
  ASSERT_TRUE(vfs_write_file(dir.path(), "race.json", std::string(size, 'a')));

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> failed{0};
  std::thread reader([&] {
    while (!done) {
      auto bytes = vfs_read_file(dir.path(), "race.json");
      // A failed read is passed over; only the bytes of a successful one are judged.
      if (!bytes) continue;
      const std::string text = text_of(*bytes);
      // Each text is one letter repeated, so a wrong length means a partial file and a second
      // letter means a mix. The length is compared first, so front() is not reached on an empty
      // string.
      if (text.size() != size || text.find_first_not_of(text.front()) != std::string::npos) ++mixed;
    }
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    // The writer's number is captured by value, as the loop changes it while the threads run.
    // Writer 0 uses 'b' and writer 5 'g', all different from the first 'a', for 6 * 30 = 180
    // writes in total.
    threads.emplace_back([&, w] {
      const std::string text(size, static_cast<char>('b' + w));
      for (int r = 0; r < rounds; ++r) {
        if (!vfs_write_file(dir.path(), "race.json", text)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Set only after the writers are joined, so the reader runs through all their writes; joining
  // the reader before this would wait for ever.
  done = true;
  reader.join();

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(mixed, 0);
  // Which writer came last is open; the file only has to hold one writer's letter throughout.
  const std::string last = text_of(*vfs_read_file(dir.path(), "race.json"));
  EXPECT_EQ(last.find_first_not_of(last.front()), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// ---- through the pages' commands --------------------------------------------

class VfsCommands : public ::testing::Test {
 protected:
  // The label names the window the command comes from, and so whose own listeners must not hear
  // the change.
  Answer invoke(const std::string& label, const std::string& command, const Json& args) {
    return app.driver->invoke(label, command, args);
  }
  std::vector<fw::headless::ReceivedEvent> changes(const std::string& label) {
    std::vector<fw::headless::ReceivedEvent> found;
    for (auto& e : app.driver->events(label)) {
      if (e.event == "vfs:changed") found.push_back(e);
    }
    return found;
  }

  test::PageHostApp app;
};

TEST_F(VfsCommands, ChangesReachEveryWindowButTheWritersOwn) {
  // A third argument binds the listener to a target, here the window itself; without it the
  // listener takes the event whatever its target.
  auto main_own = app.driver->listen("main", "vfs:changed", "main");
  auto main_any = app.driver->listen("main", "vfs:changed");
  auto overlay_any = app.driver->listen("overlay-build", "vfs:changed");
  auto overlay_own = app.driver->listen("overlay-build", "vfs:changed", "overlay-build");
  ASSERT_TRUE(main_own && main_any && overlay_any && overlay_own);
  // Bound to the writer's own webview: as deaf to its writes as its window.
  auto main_webview = app.driver->listen("main", "vfs:changed", {{"kind", "webviewWindow"}, {"label", "main"}});
  // The application, and anything labelled like the writer, hear them.
  auto main_app = app.driver->listen("main", "vfs:changed", {{"kind", "app"}});
  auto main_any_label = app.driver->listen("main", "vfs:changed", {{"kind", "anyLabel"}, {"label", "main"}});
  ASSERT_TRUE(main_webview && main_app && main_any_label);

  Answer written = invoke("main", "vfs_write", {{"name", "settings.json"}, {"text", "{\"a\":1}"}});
  ASSERT_EQ(written.kind, Answer::Kind::json) << written.error;
  EXPECT_TRUE(written.json.is_null());
  // There is no such file, yet the removal succeeds and is announced like any other.
  Answer removed = invoke("main", "vfs_remove", {{"name", "gone.json"}});
  ASSERT_EQ(removed.kind, Answer::Kind::json) << removed.error;

  ASSERT_TRUE(app.driver->run_until([&] { return changes("overlay-build").size() == 4; }));
  // The wait above ends with the overlay's fourth event; this pump lets anything still on its way
  // to the main page arrive before its events are counted.
  app.driver->pump();
  const Json write_payload = Json::parse(R"({"name":"settings.json","text":"{\"a\":1}"})");
  const Json remove_payload = Json::parse(R"({"name":"gone.json","text":null})");
  for (const std::string label : {"main", "overlay-build"}) {
    SCOPED_TRACE(label);
    auto heard = changes(label);
    // Two changes were made. In the main page three of the five listeners hear each (the unbound
    // one, the application's and the one for any label), 2 * 3 = 6; in the overlay both do, 2 * 2
    // = 4.
    ASSERT_EQ(heard.size(), label == "main" ? 6u : 4u);
    for (const auto& e : heard) {
      EXPECT_NE(e.listener_id, *main_own) << "the writer's own window heard its write";
      EXPECT_NE(e.listener_id, *main_webview) << "the writer's own webview heard its write";
    }
    // The events keep the order of the commands: the write comes first with its text, the removal
    // last with null in its place.
    EXPECT_EQ(heard.front().payload, write_payload);
    EXPECT_EQ(heard.back().payload, remove_payload);
  }
}

TEST_F(VfsCommands, AFailedWriteAnnouncesNothing) {
  ASSERT_TRUE(app.driver->listen("overlay-build", "vfs:changed"));
  Answer refused = invoke("main", "vfs_write", {{"name", "../escape"}, {"text", "x"}});
  ASSERT_EQ(refused.kind, Answer::Kind::rejection);
  EXPECT_EQ(refused.error, "vfs: bad name ../escape");
  refused = invoke("main", "vfs_remove", {{"name", "a/b"}});
  EXPECT_EQ(refused.error, "vfs: bad name a/b");
  // Delivers anything that was queued; without it, an event wrongly sent could go unnoticed.
  app.driver->pump();
  EXPECT_TRUE(changes("overlay-build").empty());
  EXPECT_FALSE(fs::exists(app.dir.path() / "escape"));
}

TEST_F(VfsCommands, LoadLargeAndRawAnswerInTheirForms) {
  ASSERT_EQ(invoke("main", "vfs_load", Json::object()).json, Json::object()) << "no store folder yet";
  ASSERT_EQ(invoke("main", "vfs_write", {{"name", "b.json"}, {"text", "\xc3\xa9"}}).kind, Answer::Kind::json);
  // An empty text is a valid file and is listed with "", unlike the missing "text" argument at the
  // end of this test, which is refused.
  ASSERT_EQ(invoke("main", "vfs_write", {{"name", "a.json"}, {"text", ""}}).kind, Answer::Kind::json);

  Answer loaded = invoke("main", "vfs_load", Json::object());
  // Compares the raw body, so the order of the keys counts too: "a.json" comes first although it
  // was written second.
  EXPECT_EQ(loaded.http.body, R"({"a.json":"","b.json":"é"})");
  EXPECT_EQ(invoke("main", "vfs_large", Json::object()).json, Json::array());

  Answer raw = invoke("main", "vfs_read_raw", {{"name", "b.json"}});
  // The raw read answers with the file's bytes and not with JSON, so the two bytes of the
  // character arrive without quotes or escapes.
  ASSERT_EQ(raw.kind, Answer::Kind::bytes) << raw.error;
  EXPECT_EQ(text_of(raw.bytes), "\xc3\xa9");

  Answer missing_key = invoke("main", "vfs_write", {{"name", "c.json"}});
  EXPECT_EQ(missing_key.kind, Answer::Kind::rejection);
}

}  // namespace
}  // namespace plexa
