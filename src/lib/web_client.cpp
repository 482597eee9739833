/*
 * Gives each client it creates the trust settings of the current build, and splits a
 * comma-separated list into the endpoints a test build connects to.
 */
#include "lib/web_client.hpp"

#include <cstdlib>

#include "plexa/trust_anchors.hpp"

namespace plexa {

std::vector<std::string> web_connect_to_entries(std::string_view value) {
  std::vector<std::string> entries;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view entry = value.substr(0, comma);
    // Without a further comma the rest becomes empty and the loop ends: " a, ,b " gives "a" and
    // "b".
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (!entry.empty()) entries.emplace_back(entry);
  }
  return entries;
}

common::HttpsTrust web_client_trust() {
  common::HttpsTrust trust;
  if constexpr (trust::is_test_build) {
    trust.roots_pem = std::string(trust::web_root_pem);
    if (const char* connect_to = std::getenv("PLEXA_TEST_CONNECT_TO")) {
      trust.connect_to = web_connect_to_entries(connect_to);
    }
  }
  return trust;
}

std::expected<std::shared_ptr<common::HttpsClient>, std::string> web_client(common::HttpsClientSettings settings) {
  // Overwrites whatever trust the caller put in, so a client made here can't bring its own roots.
  settings.trust = web_client_trust();
  return common::HttpsClient::create(std::move(settings));
}

}  // namespace plexa
