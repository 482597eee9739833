// Every web client of the program (page proxy, web bundles, asset scheme,
// updater) is a common::HttpsClient made here, so that all of them trust the
// same roots and reach the same endpoints: the system store in a production
// build; in a test build, only the test web root, with the TCP endpoints of
// PLEXA_TEST_CONNECT_TO (docs/test-trust.md).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/https.hpp"

namespace plexa {

// The trust of this build's web clients (reads PLEXA_TEST_CONNECT_TO in a
// test build only).
common::HttpsTrust web_client_trust();

// The entries of a PLEXA_TEST_CONNECT_TO value: comma-separated, blanks
// around them dropped, empty ones skipped.
std::vector<std::string> web_connect_to_entries(std::string_view value);

// A client with `settings` and this build's trust (settings.trust is
// replaced).
std::expected<std::shared_ptr<common::HttpsClient>, std::string> web_client(common::HttpsClientSettings settings);

}  // namespace plexa
