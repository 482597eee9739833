// The Secret Service store against a real gnome-keyring-daemon in a private
// D-Bus session (tests/support/with-keyring).
#include <gtest/gtest.h>

#include "command_output.hpp"


#include "platform/credentials.hpp"

namespace plexa::platform {
namespace {


TEST(SecretServiceStore, KeepsReplacesAndRemovesEntries) {
  auto store = credential_store_for_session("plexa-app", "/nonexistent/plexa-app-credentials");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->describe(), "the Secret Service");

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

}  // namespace
}  // namespace plexa::platform
