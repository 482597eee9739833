// The credential file store: private folder and files, atomic replacement,
// and failures that are errors rather than "no entry".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/files.hpp"
#include "env_guard.hpp"
#include "killed_writer.hpp"
#include "platform/credentials.hpp"
#include "temp_dir.hpp"

namespace plexa::platform {
namespace {

// Exercises the file-backed credential store through its results and the state of its folder:
// permission bits, leftover files and contents. A read has two layers, an outer result that fails
// when the store cannot be used and an inner optional that is empty when there is no entry. The
// last test kills writers midway and reopens the store, checking that a secret is either whole or,
// if no writer finished, absent.
unsigned mode_of(const std::filesystem::path& path) {
  // Zeroed first, so a failed stat yields mode 0 and the permission checks fail instead of
  // comparing garbage.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(CredentialFileStore, PrivateFilesInAPrivateFolder) {
  test::TempDir dir;
  const auto folder = dir.path() / "local" / "plexa-app-credentials";
  auto store = credential_store_files(folder);
  EXPECT_EQ(store->read("device-key.plexa-app").value(), std::nullopt);
  // Reading must not create the folder; only the write below does, along with its missing parent
  // "local".
  EXPECT_FALSE(std::filesystem::exists(folder));
  ASSERT_TRUE(store->write("device-key.plexa-app", "device-key", "seed-text"));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "device-key.plexa-app"), 0600u);
  EXPECT_EQ(store->read("device-key.plexa-app").value(), "seed-text");
  ASSERT_TRUE(store->write("device-key.plexa-app", "device-key", "other"));
  EXPECT_EQ(store->read("device-key.plexa-app").value(), "other");
  // One file after two writes shows that the replacement left no temporary beside the secret.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  ASSERT_TRUE(store->remove("device-key.plexa-app"));
  EXPECT_EQ(store->read("device-key.plexa-app").value(), std::nullopt);
  // Removing an entry that is already gone counts as success, so callers may repeat it.
  EXPECT_TRUE(store->remove("device-key.plexa-app"));
  EXPECT_EQ(store->describe(), "the file store in " + folder.string());
}

TEST(CredentialFileStore, AStoreThatFailsIsAnError) {
  test::TempDir dir;
  const auto folder = dir.path() / "plexa-app-credentials";
  std::filesystem::create_directories(folder / "device-key.plexa-app");  // a folder where the file goes
  auto store = credential_store_files(folder);
  auto read = store->read("device-key.plexa-app");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "credential file store: not a regular file");
  EXPECT_FALSE(store->write("device-key.plexa-app", "device-key", "x"));

  // A file where the folder goes.
  std::ofstream(dir.path() / "blocked") << "x";
  auto blocked = credential_store_files(dir.path() / "blocked");
  // An unusable folder must not look like an absent entry, or a caller could take a stored key for
  // one never written.
  EXPECT_FALSE(blocked->read("a.plexa-app"));
  EXPECT_FALSE(blocked->write("a.plexa-app", "a", "x"));
}

TEST(CredentialFileStore, AWriterKilledAtAnyPointLeavesAWholeSecretAndTheNextStartNoTemporary) {
  test::TempDir dir;
  test::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);  // no Secret Service: the file store serves
  const auto folder = dir.path() / "local" / "plexa-app-credentials";
  constexpr std::size_t kSize = 32 * 1024;
  test::kill_writers_then_reopen(
      12,
      [&](int round, int n) {
        // The marker is written only after the secret succeeded, so a kill between the two leaves
        // a secret without its marker. The letter depends on round + n, which makes successive
        // writes distinguishable.
        const bool written = credential_store_files(folder)->write("device-key.plexa-app", "device-key",
                                                                   test::one_letter_record(round + n, kSize)) &&
                             common::atomic_write(credential_store_marker(folder), "files\n");
        // Ends the process at once, running no destructors or exit handlers.
        if (!written) ::_exit(2);
      },
      [&](int round, bool any_finished) {
        // The store clears what killed writers left at its first call.
        auto store = credential_store_for_session("plexa-test", folder);
        // This read has to come before the check for temporaries, because the first call does the
        // clearing.
        auto secret = store->read("device-key.plexa-app");
        EXPECT_EQ(test::temporaries_in(dir.path()), std::vector<std::string>{}) << "round " << round;
        ASSERT_TRUE(secret) << secret.error();
        // An empty result is acceptable only while no writer has completed.
        if (!*secret) {
          EXPECT_FALSE(any_finished) << "a finished write was lost";
          return;
        }
        // Mixed letters or a length other than 32768 bytes would mean a torn write.
        EXPECT_TRUE(test::whole_one_letter_record(**secret, kSize)) << "round " << round;
      });
}

}  // namespace
}  // namespace plexa::platform
