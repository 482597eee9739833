/*
 * Builds one trust value from the web root compiled into the program, adding connect entries from
 * the environment in a test build.
 */
#include "lib/web_trust.hpp"

#include <cstdlib>
#include <string_view>

#include "plexa/trust_anchors.hpp"

namespace plexa {

common::HttpsTrust lib_web_trust() {
  common::HttpsTrust trust;
  trust.roots_pem = std::string(trust::web_root_pem);
  if constexpr (trust::is_test_build) {
    if (const char* entries = std::getenv("PLEXA_TEST_CONNECT_TO")) {
      std::string_view rest = entries;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        if (!entry.empty()) trust.connect_to.emplace_back(entry);
        // The last entry has no comma and empties rest, which ends the loop: "a,,b" gives "a" and
        // "b".
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  return trust;
}

}  // namespace plexa
