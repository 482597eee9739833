/*
 * Exercises the file helpers on a real filesystem: atomic replacement, the sweep of leftover
 * temporaries, bounded reading and the creation of private folders. The file tests share a fixture
 * that makes a folder before the test body and deletes it afterwards; they build their inputs
 * there, then inspect contents, mode bits and the names left behind. Failures come back as values
 * whose text is compared, often in the form os_error_text gives. One test watches this process's
 * own descriptors from a second thread, and another checks what writers leave behind when they are
 * killed.
 */
#include "common/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "killed_writer.hpp"

namespace plexa::common {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix over the six X characters in place, so the name has to be a
    // mutable string, and dir is taken from it only after the call.
    std::string name = (fs::temp_directory_path() / "plexa-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir = name;
  }
  void TearDown() override {
    // Deleting entries needs write and search permission on their folder, so the owner's bits are
    // added back before the removal.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }

  // Binary mode and stream iterators bring back NUL and non-text bytes unchanged. A file that
  // cannot be opened reads as "", the same as an empty one.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // Follows symlinks. The mask drops the file type and keeps the permission and special bits: a
  // regular file's 0100600 becomes 0600.
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777U;
  }
  // Names in the folder, so a leftover temporary shows up.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting lets callers compare with a fixed list.
    std::ranges::sort(names);
    return names;
  }

  fs::path dir;
};

// Wording and numbers are those of Linux. 9999 is no known error, so the C library's generic text
// appears in front of the suffix.
TEST(OsErrorText, UsesThePlatformForm) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(os_error_text(9999), "Unknown error 9999 (os error 9999)");
}

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesWithTheGivenMode) {
  const fs::path target = dir / "state.json";
  ASSERT_TRUE(atomic_write(target, "first").has_value());
  EXPECT_EQ(read(target), "first");
  EXPECT_EQ(mode_of(target), 0600U);

  // The explicit length 4 keeps the bytes after the NUL; built from the bare literal, the string
  // would end at "a".
  const std::string binary("a\0b\xFF", 4);
  // Replaces a file that already has mode 0600, so the result shows that the mode comes from the
  // argument and not from the old file: 0400 + 0200 + 0040 = 0640.
  ASSERT_TRUE(
      atomic_write(target, binary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
          .has_value());
  EXPECT_EQ(read(target), binary);
  EXPECT_EQ(mode_of(target), 0640U);
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, AtomicWriteReplacesASymlinkRatherThanWritingThroughIt) {
  const fs::path elsewhere = dir / "elsewhere";
  write(elsewhere, "keep");
  fs::create_symlink(elsewhere, dir / "link");
  // Replacing the name `link` swaps the directory entry itself. Opening it for writing would have
  // followed the link and overwritten `elsewhere`.
  ASSERT_TRUE(atomic_write(dir / "link", "new").has_value());
  EXPECT_EQ(read(elsewhere), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read(dir / "link"), "new");
}

TEST_F(FilesTest, AtomicWriteFailureLeavesTargetAndNoTemporary) {
  // The target is a non-empty folder: the rename fails after the data was
  // written to the temporary.
  fs::create_directory(dir / "target");
  write(dir / "target" / "inside", "x");
  const auto result = atomic_write(dir / "target", "data");
  ASSERT_FALSE(result.has_value());
  // 21 is EISDIR, which Linux gives for renaming a file over a folder. The listing below then
  // shows that the temporary was deleted on this late failure too.
  EXPECT_TRUE(result.error().ends_with("(os error 21)")) << result.error();
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});
}

TEST_F(FilesTest, AtomicWriteIntoMissingFolderReportsTheOsError) {
  const auto result = atomic_write(dir / "missing" / "file", "data");
  ASSERT_FALSE(result.has_value());
  // The missing parent is reported, not created.
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

// A temporary's name is a dot, a non-empty record name, `.tmp-` and exactly six letters or digits.
// So `.state.json.tmp-short` is spared for its five characters, `.state.json.tmp-AbC12!` for its
// `!`, and `..tmp-AbC123` because nothing stands between its first dot and `.tmp-`. The entry
// under `keys` goes only in the sweep of the whole tree.
TEST_F(FilesTest, StaleTemporarySweepsTakeOnlyTheirRecordsAndOnlyDeadWriters) {
  struct Case {
    std::string file;
    bool removed_for_state;  // sweep of the record "state.json"
    bool removed_for_all;    // sweep of the whole tree
  };
  const std::vector<Case> cases = {
      {".state.json.tmp-AbC123", true, true},
      {".other.json.tmp-Zz9999", false, true},
      {"state.json", false, false},
      {".state.json.tmp-short", false, false},
      {"state.json.tmp-AbC123", false, false},
      {".state.json.tmp-AbC12!", false, false},
      {"..tmp-AbC123", false, false},
      {"keys/.key.json.tmp-Qq1234", false, true},
  };
  for (const bool all : {false, true}) {
    fs::create_directory(dir / "keys");
    for (const auto& c : cases) write(dir / c.file, "x");
    // A writer at work holds the lock on its temporary.
    write(dir / ".state.json.tmp-Live01", "x");
    // A flock lock belongs to the open file description, so it lasts while this descriptor stays
    // open, and it conflicts with a lock tried through another open of the same file, even within
    // one process.
    const Fd live(::open((dir / ".state.json.tmp-Live01").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);

    if (all) {
      remove_stale_temporaries_below(dir);
    } else {
      remove_stale_temporaries(dir, "state.json");
    }

    for (const auto& c : cases) {
      EXPECT_EQ(!fs::exists(dir / c.file), all ? c.removed_for_all : c.removed_for_state) << c.file << " all=" << all;
    }
    // Its name fits both sweeps, so the held lock is all that spares it.
    EXPECT_TRUE(fs::exists(dir / ".state.json.tmp-Live01"));
    // Empties the folder, `keys` included, so that the second round starts from the same state as
    // the first.
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
  }
  // A folder that does not exist is no error for either sweep; the calls only have to return
  // without throwing.
  remove_stale_temporaries(dir / "missing", "state.json");
  remove_stale_temporaries_below(dir / "missing");
}

// A program started while a record is written (by another thread) must
// inherit neither the temporary nor its lock: every descriptor a write opens
// is closed on exec. A watcher looks at this process's descriptors while
// records are written, until it has seen writes under way.
TEST_F(FilesTest, EveryDescriptorOfAWriteIsClosedOnExec) {
  std::atomic<bool> writing{true};
  std::atomic<int> sightings{0};
  // Filled by the watcher alone and read here only after the join, so it needs no lock, unlike the
  // two atomics that both threads use while running.
  std::vector<std::string> inherited;
  std::thread watcher([&] {
    while (writing.load()) {
      // Descriptors come and go during the listing. The error_code overloads turn that into a
      // skipped entry or an ended pass; an exception leaving the thread would terminate the
      // program.
      std::error_code error;
      for (auto entry = fs::directory_iterator("/proc/self/fd", error);
           !error && entry != fs::directory_iterator(); entry.increment(error)) {
        std::error_code unreadable;
        const std::string name = fs::read_symlink(entry->path(), unreadable).filename().string();
        if (unreadable || name.find(".tmp-") == std::string::npos) continue;
        const int flags = ::fcntl(std::stoi(entry->path().filename().string()), F_GETFD);
        // Still the same file: the number was not closed and given again.
        const std::string again = fs::read_symlink(entry->path(), unreadable).filename().string();
        if (flags < 0 || unreadable || again != name) continue;
        sightings.fetch_add(1);
        if ((flags & FD_CLOEXEC) == 0 && std::ranges::find(inherited, name) == inherited.end()) {
          inherited.push_back(name);
        }
      }
    }
  });
  // 4 MiB, so that each write lasts long enough for the watcher to catch its temporary open.
  const std::string record(4 << 20, 'r');
  // Ends after 20 sightings, or after 2000 writes if the watcher never gets that far.
  for (int i = 0; i < 2000 && sightings.load() < 20; ++i) ASSERT_TRUE(atomic_write(dir / "record", record));
  // The flag has to fall before the join, since the watcher loops until it does.
  writing = false;
  watcher.join();
  // Without a sighting the empty list below would prove nothing.
  EXPECT_GT(sightings.load(), 0) << "no write was seen under way";
  EXPECT_EQ(inherited, std::vector<std::string>{});
}

TEST_F(FilesTest, AWriterKilledAtAnyPointLeavesAWholeRecordAndTheSweepLeavesNoTemporary) {
  // Large records, so that kills land inside writes too.
  constexpr std::size_t kSize = 256 * 1024;
  const fs::path target = dir / "record";
  test::kill_writers_then_reopen(
      12,
      [&](int round, int n) {
        // The number differs for each round and writer while n stays below 10: round 3, n 4 gives
        // 34. _exit leaves at once, without running exit handlers or flushing streams.
        if (!atomic_write(target, test::one_letter_record(round * 10 + n, kSize))) ::_exit(2);
      },
      [&](int round, bool any_finished) {
        // The sweep can take what a killed writer left, because its lock ended with the process.
        remove_stale_temporaries(dir, target.filename().string());
        EXPECT_EQ(test::temporaries_in(dir), std::vector<std::string>{}) << "round " << round;
        // Having no record at all is acceptable only if no writer of the round got to finish.
        if (!fs::exists(target)) {
          EXPECT_FALSE(any_finished) << "a finished write was lost";
          return;
        }
        EXPECT_TRUE(test::whole_one_letter_record(read(target), kSize)) << "round " << round;
      });
}

TEST_F(FilesTest, ReadBoundedReadsUpToTheLimit) {
  write(dir / "f", std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass at 100, while at 99 the result is an error and not the
  // first 99 bytes.
  EXPECT_EQ(read_file_bounded(dir / "f", 100).value(), std::string(100, 'x'));
  EXPECT_EQ(read_file_bounded(dir / "f", 99).error(), kFileTooLarge);
  write(dir / "empty", "");
  EXPECT_EQ(read_file_bounded(dir / "empty", 0).value(), "");
}

TEST_F(FilesTest, ReadBoundedFollowsLinksToRegularFiles) {
  write(dir / "real", "content");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(read_file_bounded(dir / "link", 1024).value(), "content");
}

TEST_F(FilesTest, ReadBoundedRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "folder-link");
  // A FIFO with no writer would block a plain open.
  EXPECT_EQ(read_file_bounded(dir / "fifo", 1024).error(), kNotRegularFile);
  EXPECT_EQ(read_file_bounded(dir / "folder", 1024).error(), kNotRegularFile);
  // Links are followed first, then the type of what they lead to decides.
  EXPECT_EQ(read_file_bounded(dir / "folder-link", 1024).error(), kNotRegularFile);
  EXPECT_EQ(read_file_bounded("/dev/zero", 1024).error(), kNotRegularFile);
  EXPECT_EQ(read_file_bounded(dir / "absent", 1024).error(), "No such file or directory (os error 2)");
}

TEST_F(FilesTest, ReadBoundedStopsAtTheLimitWhenTheSizeIsNotKnownUpFront) {
  // /proc files report size 0 but have content.
  const auto small = read_file_bounded("/proc/self/status", 1 << 20);
  ASSERT_TRUE(small.has_value()) << small.error();
  EXPECT_NE(small->find("Name:"), std::string::npos);
  // The reported size 0 would pass a limit of 10, so the limit has to hold for the bytes actually
  // read.
  EXPECT_EQ(read_file_bounded("/proc/self/status", 10).error(), kFileTooLarge);
}

TEST_F(FilesTest, CreatePrivateDirsMakesMissingFoldersOwnerOnly) {
  // The umask belongs to the whole process, so it is put back right after the call, before an
  // assertion can leave the test.
  const mode_t old_mask = ::umask(0);  // a permissive umask must not widen them
  const auto result = create_private_dirs(dir / "a" / "b" / "c");
  ::umask(old_mask);
  ASSERT_TRUE(result.has_value()) << result.error();
  for (const auto& folder : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) {
    EXPECT_EQ(mode_of(folder), 0700U) << folder;
  }
  // Existing folders are accepted and left alone.
  fs::permissions(dir / "a", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(create_private_dirs(dir / "a" / "b" / "d").has_value());
  // 0700 + 0040 + 0010 = 0750: the mode set above survives, while the new folder `d` gets 0700.
  EXPECT_EQ(mode_of(dir / "a"), 0750U);
  EXPECT_EQ(mode_of(dir / "a" / "b" / "d"), 0700U);
}

TEST_F(FilesTest, CreatePrivateDirsRefusesAFileInThePath) {
  write(dir / "file", "x");
  // 20 is ENOTDIR. The file is refused both as the last part of the path and as a parent of it.
  EXPECT_EQ(create_private_dirs(dir / "file").error(), "Not a directory (os error 20)");
  EXPECT_EQ(create_private_dirs(dir / "file" / "sub").error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace plexa::common
