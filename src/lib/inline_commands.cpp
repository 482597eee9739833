/*
 * Holds the check for external links, the diagnostic report and the bodies of the commands for
 * live status, the calling window and the ad rail. The commands share one shape: checks come first
 * and return their error text, then the action runs. Success answers with JSON null or, for the
 * report, with its text.
 */
#include "lib/inline_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "manifest/commands/commands.hpp"
#include "common/utf8.hpp"
#include "online/ads.hpp"
#include "core/ipc.hpp"
#include "league/lcu/mod.hpp"
#include "core/core.hpp"
#include "core/web_url.hpp"
#include "core/window_labels.hpp"
#include "plexa/trust_anchors.hpp"
#include "core/status.hpp"
#include "content/webbundle/runtime.hpp"

namespace plexa {

namespace {

constexpr std::array<std::string_view, 3> live_client_words = {"waiting", "ingame", "off"};

// The preprocessor picks the end of this declaration, so a platform without a branch stops the
// build instead of giving a report that lacks the name.
constexpr std::string_view os_text =
#if defined(__linux__) && defined(__x86_64__)
    "linux x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    "linux aarch64";
#else
#error "the diagnostic report names the platform: add this one"
#endif

}  // namespace

// Hosts are compared whole, not by their ending: with the site "a.b", "forum.a.b" passes while
// "x.a.b" and "xa.b" do not.
bool ExternalLinkHosts::allows(std::string_view host) const {
  return host == site || host == "www." + site || host == "forum." + site || host == invites || host == social;
}

std::expected<std::string, std::string> open_external_check(const ExternalLinkHosts& hosts, std::string_view url) {
  auto parsed = web_url_parse_https(url);
  // The parse result is tested first because the other tests read through it. A link that does not
  // parse and a host that is not allowed get the same refusal, which names the site and not the
  // link.
  if (parsed && parsed->username.empty() && !parsed->port && hosts.allows(parsed->host)) return parsed->href;
  return std::unexpected(fmt::format("only {} links open from the app", hosts.site));
}

// The parts are read one after another with no common lock held here, so the log at the end can
// already mention something the status part does not show.
std::string diag_report_text(const fw::App& app, Core& core) {
  common::Json report = common::Json::object();
  report["app"] = fmt::format("Plexa native test {}", app.context().version);
  // The bundle information is dumped to text and parsed again to bring it into the report's own
  // JSON type. Invalid UTF-8 is replaced on the way, because a strict dump would throw on it.
  report["webBundle"] = common::Json::parse(webbundle_info(app).dump(-1, ' ', false, common::OrderedJson::error_handler_t::replace));
  report["os"] = os_text;
  report["at"] = core.clock->now_unix_ms();
  report["status"] = status_snapshot_json(status_snapshot(core));
  report["leagueClient"] = lcu_snapshot_json(lcu_snapshot(*core.lcu));
  // A path on Linux can hold arbitrary bytes, so it is made valid UTF-8 before it goes into the
  // JSON.
  report["dataFolder"] = common::utf8_sanitize(core.store_dir.string());
  report["log"] = status_log_copy(core.status);
  return report.dump(2, ' ', false, common::Json::error_handler_t::replace);
}

}  // namespace plexa

namespace plexa::commands {

namespace {

// The calling window, for the commands that act on it.
std::expected<fw::Window, std::string> caller_window(const CommandCall& call) {
  if (auto window = call.app.get_window(call.caller.window_label)) return *window;
  return std::unexpected(std::string("window not found"));
}

// A command must answer with a value, so success without one becomes JSON null; an error text
// passes through unchanged.
CommandResult null_or_error(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(done.error());
  return common::Json(nullptr);
}

}  // namespace

CommandResult cmd_set_live_status(const CommandCall& call, const SetLiveStatusArgs& args) {
  const auto word = std::ranges::find(live_client_words, args.status);
  // The word is checked before Core is looked up, so an unknown word gets this error whether or
  // not Core exists.
  if (word == live_client_words.end()) return std::unexpected(fmt::format("set_live_status: {}", args.status));
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  status_snapshot_change(**core, call.app, [&](StatusSnapshot& s) {
    // Takes the table's entry, which lives as long as the program, and clears the old error in the
    // same change, so the new word does not stand beside it.
    s.live_client = *word;
    s.live_client_error.reset();
  });
  return common::Json(nullptr);
}

// Opens the link as it was checked (parsed and written out again), never the
// page's own text, so the browser cannot read another host out of it.
CommandResult cmd_open_external(const CommandCall& call, const OpenExternalArgs& args) {
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  auto link = open_external_check(ExternalLinkHosts{std::string(trust::site_host)}, args.url);
  if (!link) {
    status_log_line((*core)->status, "security", fmt::format("refused to open {}", args.url));
    return std::unexpected(link.error());
  }
  // The opener is looked up only after the link has passed, so a refused link is logged even where
  // no opener exists.
  fw::Opener* opener = call.app.services().opener;
  if (!opener) return std::unexpected(std::string("no external opener"));
  return null_or_error(opener->open_url(*link));
}

CommandResult cmd_window_start_drag(const CommandCall& call, const WindowStartDragArgs&) {
  // The guard runs before the window lookup, so a caller it refuses gets the guard's own error
  // text.
  if (auto guard = overlay_window_command_guard(call.caller.window_label); !guard) {
    return std::unexpected(guard.error());
  }
  auto window = caller_window(call);
  if (!window) return std::unexpected(window.error());
  return null_or_error(window->start_dragging());
}

CommandResult cmd_window_toggle_maximize(const CommandCall& call, const WindowToggleMaximizeArgs&) {
  if (auto guard = overlay_window_command_guard(call.caller.window_label); !guard) {
    return std::unexpected(guard.error());
  }
  auto window = caller_window(call);
  if (!window) return std::unexpected(window.error());
  return null_or_error(window_toggle_maximize(*window));
}

CommandResult cmd_diag_report(const CommandCall& call, const DiagReportArgs&) {
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  // The page receives the report as one JSON string, already laid out, not as a nested object.
  return common::Json(diag_report_text(call.app, **core));
}

CommandResult cmd_ads_hide(const CommandCall& call, const AdsHideArgs&) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  ads_remove_rail(call.app);
  return common::Json(nullptr);
}

CommandResult cmd_ads_premium(const CommandCall& call, const AdsPremiumArgs&) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  // Unlike hiding the rail, opening the page can fail, and its error text then goes back to the
  // caller.
  if (auto opened = ads_open_premium_page(call.app, "the rail's label"); !opened) {
    return std::unexpected(opened.error());
  }
  return common::Json(nullptr);
}

}  // namespace plexa::commands
