/*
 * Builds the Content-Security-Policy value from the policy's directives, adding the page's script
 * hashes and nonces to script-src unless the policy exempts it.
 */
#include <algorithm>

#include "framework/context.hpp"

namespace plexa::fw {

std::string csp_header(const SecurityPolicy& policy, const std::vector<std::string>& script_hashes,
                       const std::vector<std::string>& nonces) {
  // std::map keeps the directives sorted by name.
  std::map<std::string, std::string> directives = policy.csp;
  const bool exempt = std::ranges::find(policy.csp_exempt, "script-src") != policy.csp_exempt.end();
  if (!exempt && (!script_hashes.empty() || !nonces.empty())) {
    std::string& sources = directives["script-src"];
    for (const std::string& hash : script_hashes) {
      if (!sources.empty()) sources += ' ';
      sources += hash;
    }
    for (const std::string& nonce : nonces) {
      if (!sources.empty()) sources += ' ';
      // Nonces are quoted here, while hashes go in as given and must already carry their quotes:
      // 'self' with nonce abc gives "script-src 'self' 'nonce-abc'".
      sources += "'nonce-" + nonce + "'";
    }
  }
  std::string header;
  for (const auto& [name, sources] : directives) {
    if (!header.empty()) header += "; ";
    header += name;
    if (!sources.empty()) header += ' ' + sources;
  }
  return header;
}

}  // namespace plexa::fw
