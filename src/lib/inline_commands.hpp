// The commands the dispatcher carries out itself, on the main thread:
// the live-game status, external links, moving and maximising the calling
// window, the diagnostic report, the panel drag and the ad rail's two
// main-window actions.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "framework/app.hpp"

namespace plexa {

struct Core;

// The hosts whose https links `open_external` opens: the product site (the
// build's site host), its www and forum sub-domains, the short invite links
// of the chat service and the social network.
struct ExternalLinkHosts {
  std::string site;
  std::string invites = "discord.gg";
  std::string social = "x.com";

  bool allows(std::string_view host) const;
};

// The text to open for a link the page sent: the link as parsed, written out
// again, when it is an https link to an allowed host with no port and no
// user name; otherwise the refusal text for the page.
std::expected<std::string, std::string> open_external_check(const ExternalLinkHosts& hosts, std::string_view url);

// The diagnostic answer: one JSON object written with two-space indentation.
std::string diag_report_text(const fw::App& app, Core& core);

}  // namespace plexa
