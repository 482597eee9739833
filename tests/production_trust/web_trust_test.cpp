// The program's sources built with the production anchors: whatever the
// environment says, the web clients trust the system store and connect where
// the address says, through the desktop's proxy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/web_client.hpp"

namespace plexa {
namespace {

TEST(ProductionWebTrust, IgnoresTheTestConnectTo) {
  ::setenv("PLEXA_TEST_CONNECT_TO", "127.0.0.1:443:127.0.0.1:1", 1);
  const common::HttpsTrust trust = web_client_trust();
  EXPECT_TRUE(trust.roots_pem.empty());
  EXPECT_TRUE(trust.connect_to.empty());
  EXPECT_TRUE(trust.proxy_for);
}

}  // namespace
}  // namespace plexa
