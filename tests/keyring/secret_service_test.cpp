// The Secret Service store against a real gnome-keyring-daemon in a private
// D-Bus session (tests/support/with-keyring).
#include <gtest/gtest.h>

#include <fstream>

#include "command_output.hpp"
#include "env_guard.hpp"
#include "keyring_lock.hpp"
#include "platform/credentials.hpp"
#include "temp_dir.hpp"

namespace plexa::platform {
namespace {

TEST(SecretServiceStore, KeepsReplacesAndRemovesEntries) {
  auto store = credential_store_for_session("plexa-app", "/nonexistent/plexa-app-credentials");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->describe(), "the Secret Service (this session has one)");

  const std::string target = "device-key.plexa-app";
  EXPECT_EQ(store->read(target).value(), std::nullopt);
  ASSERT_TRUE(store->write(target, "device-key", "ed25519-seed-v1:first"));
  EXPECT_EQ(store->read(target).value(), "ed25519-seed-v1:first");
  ASSERT_TRUE(store->write(target, "device-key", "ed25519-seed-v1:second"));
  EXPECT_EQ(store->read(target).value(), "ed25519-seed-v1:second");

  // One entry, labelled with its target name, found by service and target.
  const std::string listed = test::command_output("secret-tool search --all service plexa-app target " + target + " 2>&1");
  EXPECT_NE(listed.find("label = " + target), std::string::npos) << listed;
  EXPECT_EQ(listed.find("[/2]"), std::string::npos) << listed;

  // Entries of another service or target stay apart.
  ASSERT_TRUE(store->write("account-session.plexa-app", "account-session", "token"));
  auto other = credential_store_secret_service("other-app");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->read(target).value(), std::nullopt);

  ASSERT_TRUE(store->remove(target));
  EXPECT_EQ(store->read(target).value(), std::nullopt);
  EXPECT_EQ(store->read("account-session.plexa-app").value(), "token");
  EXPECT_TRUE(store->remove(target));  // no entry is not an error
}

// A locked keyring whose unlock prompt goes unanswered (the test session has
// no prompter) is an error, never "no entry", and nothing replaces the entry.
TEST(SecretServiceStore, ALockedKeyringIsAnError) {
  auto store = credential_store_secret_service("plexa-app");
  ASSERT_TRUE(store);
  const std::string target = "locked.plexa-app";
  ASSERT_TRUE(store->write(target, "device-key", "ed25519-seed-v1:kept"));
  ASSERT_TRUE(test::keyring_lock_login());
  struct Unlock {
    ~Unlock() { test::keyring_unlock_login("throwaway"); }
  } unlock_at_end;

  auto read = store->read(target);
  ASSERT_FALSE(read) << "read as " << read->value_or("no entry");
  EXPECT_EQ(read.error(), "Secret Service: the keyring is locked");
  EXPECT_EQ(store->read("absent.plexa-app").value(), std::nullopt);  // what is not there is still no entry
  EXPECT_FALSE(store->write(target, "device-key", "ed25519-seed-v1:new"));

  ASSERT_TRUE(test::keyring_unlock_login("throwaway"));
  EXPECT_EQ(store->read(target).value(), "ed25519-seed-v1:kept");
  EXPECT_TRUE(store->remove(target));
}

// Once a store holds the device's entries, later starts keep it whatever
// their session offers: the marker beside the file store names it, and a
// file store that already holds entries is kept.
TEST(SessionStoreChoice, AStoreThatHoldsTheEntriesIsKept) {
  enum class Read { seed, none, error };
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool seed_in_files;
    bool session_bus;
    Read read;
    std::string_view store;
  } cases[] = {
      {"files from before any marker", std::nullopt, true, true, Read::seed, "the file store"},
      {"files by the marker", "files\n", false, true, Read::none, "the file store"},
      {"Secret Service by the marker, none here", "secret-service\n", false, false, Read::error,
       "the Secret Service"},
      {"an unknown marker", "elsewhere\n", false, true, Read::error, "no credential store"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const auto folder = dir.path() / "plexa-app-credentials";
    if (c.seed_in_files) {
      ASSERT_TRUE(credential_store_files(folder)->write("device-key.plexa-app", "device-key", "ed25519-seed-v1:files"));
    }
    if (c.marker) std::ofstream(dir.path() / "plexa-app-credentials.store") << *c.marker;
    test::EnvGuard env;
    if (!c.session_bus) env.set("DBUS_SESSION_BUS_ADDRESS", "");
    auto store = credential_store_for_session("plexa-app", folder);
    ASSERT_TRUE(store) << c.name;
    EXPECT_TRUE(store->describe().starts_with(c.store)) << c.name << ": " << store->describe();
    auto read = store->read("device-key.plexa-app");
    switch (c.read) {
      case Read::seed: EXPECT_EQ(read.value_or(std::nullopt), "ed25519-seed-v1:files") << c.name; break;
      case Read::none: EXPECT_EQ(read.value_or("an error"), std::nullopt) << c.name; break;
      case Read::error: EXPECT_FALSE(read) << c.name << ": read as " << read->value_or("no entry"); break;
    }
  }
}

// A first start with a Secret Service notes it once the entries are there;
// a later start without one does not fall back to the files.
TEST(SessionStoreChoice, TheFirstStoreIsNotedAndKept) {
  test::TempDir dir;
  const auto folder = dir.path() / "plexa-app-credentials";
  const auto marker = credential_store_marker(folder);
  EXPECT_EQ(marker, dir.path() / "plexa-app-credentials.store");
  auto first = credential_store_for_session("plexa-app", folder);
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_TRUE(first->keep());
  EXPECT_EQ(test::command_output("cat " + marker.string()), "secret-service");
  ASSERT_TRUE(first->keep());  // already noted

  test::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "");
  auto later = credential_store_for_session("plexa-app", folder);
  auto read = later->read("device-key.plexa-app");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("this session has none"), std::string::npos) << read.error();
  EXPECT_FALSE(later->write("device-key.plexa-app", "device-key", "ed25519-seed-v1:second"));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace plexa::platform
