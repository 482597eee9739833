// The command authority against the grants the program is meant to have.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "manifest/commands/commands.hpp"
#include "manifest/context/authority.hpp"

namespace plexa {
namespace {

// What a panel may call, in the order of `allow-overlay-commands`.
const std::vector<std::string> overlay_commands = {"core_forward",  "bundle_get", "bundle_stamp", "overlay_title",
                                                   "overlay_drag",  "log_line",   "app_version",  "ipc_invoke"};

// `allow-app-commands`, in its order: every command but overlay_drag.
const std::vector<std::string> app_commands = {
    "ipc_invoke",         "broadcast",        "broadcast_to",       "ads_place",
    "ads_hide",           "ads_pause",        "ads_premium",        "update_check",
    "update_download",    "update_pause",     "update_install",     "update_resumed",
    "app_version",        "log_line",         "vfs_load",           "vfs_large",
    "vfs_read_raw",       "vfs_write",        "vfs_remove",         "pl_http",
    "pl_http_body",       "pl_http_cancel",   "device_identity",    "lcu_get",
    "lcu_request",        "lcu_resync",       "live_get",           "live_active_wait",
    "set_live_status",    "open_external",    "window_start_drag",  "window_toggle_maximize",
    "assets_set_patch",   "diag_report",      "overlay_open",       "overlay_apply",
    "overlay_close",      "overlay_displays", "overlay_foreground", "overlay_track",
    "overlay_topmost",    "bundle_put",       "bundle_get",         "bundle_stamp",
    "fullscreen_facts",   "fullscreen_fix",   "keys_hook",          "shortcut_set",
    "overlay_title",      "core_forward",     "core_reply",         "league_game_cfg",
    "lcu_chat_post",      "watchdog_beat",    "main_shown",         "perf_game",
    "perf_status",        "gamemode_status",  "gamemode_set",       "league_persisted_settings",
    "tray_labels",        "window_to_tray",   "window_snap_layouts", "quit_ready",
    "web_bundle_ready",   "web_bundle_check", "web_bundle_download", "web_bundle_pause",
    "web_bundle_apply",   "web_bundle_switch_now", "web_bundle_info", "app_quit",
};

// The label fills both name fields of the caller, and the final true marks the page as local. The
// network callers in the tests pass false there together with an https origin.
fw::InvokeCaller local_page(const std::string& label) { return {label, label, "native://localhost", true}; }

class AuthorityTest : public ::testing::Test {
 protected:
  // Each test builds its own authority. The assertion returns before the result is dereferenced,
  // and a fatal failure here makes gtest skip the test body, so no test runs against an empty
  // authority.
  void SetUp() override {
    auto built = authority_build();
    ASSERT_TRUE(built) << built.error();
    authority = std::move(*built);
  }
  // The check answers a refusal text, or nothing when the call is allowed. Each refusal seen here
  // also has its wording compared, so the tests that expect false cover the message as well.
  bool allowed(const fw::InvokeCaller& caller, const std::string& command) const {
    auto refusal = authority.check(caller, command);
    if (refusal) {
      // An EXPECT and not an ASSERT, because gtest's fatal assertions can only return from
      // functions that return void.
      EXPECT_EQ(*refusal, fmt::format("Command {} not allowed by ACL", command));
    }
    return !refusal;
  }
  CommandAuthority authority;
};

TEST_F(AuthorityTest, EveryCommandFromEveryKindOfCaller) {
  const std::set<std::string> overlay(overlay_commands.begin(), overlay_commands.end());
  // Both network callers carry labels that are granted to local pages, so their refusals can only
  // come from the origin and the local flag, not from the name.
  const fw::InvokeCaller network_page{"main", "main", "https://example.com", false};
  const fw::InvokeCaller network_panel{"overlay-build", "overlay-build", "https://example.com", false};
  // The 72 entries of app_commands plus overlay_drag make 73. A new command changes this number
  // and also needs a place in the lists above.
  ASSERT_EQ(commands::command_count, 73u);
  for (const commands::CommandInfo& c : commands::command_table) {
    const std::string name(c.name);
    SCOPED_TRACE(name);
    EXPECT_EQ(allowed(local_page("main"), name), name != "overlay_drag");
    EXPECT_EQ(allowed(local_page("overlay-x"), name), overlay.contains(name));
    // The star in "overlay-*" may stand for nothing, so the bare prefix counts as a panel.
    EXPECT_EQ(allowed(local_page("overlay-"), name), overlay.contains(name));
    // Near misses of the two patterns: a longer name, other capitals, a trailing space, a missing
    // hyphen, text before the prefix and an empty label. Labels are compared exactly, so none of
    // them gets a command.
    for (const char* other : {"mainx", "Main", "MAIN", "main ", "overlay", "Overlay-x", "x-overlay-y", "", "ads"}) {
      EXPECT_FALSE(allowed(local_page(other), name)) << other;
    }
    EXPECT_FALSE(allowed(network_page, name));
    EXPECT_FALSE(allowed(network_panel, name));
  }
}

// Both kinds of page may listen to events but not emit them, and a plugin command without a grant
// is refused whichever plugin its prefix names. Resizing by dragging belongs to the main window
// alone.
TEST_F(AuthorityTest, FrameworkCommands) {
  for (const char* label : {"main", "overlay-build"}) {
    EXPECT_TRUE(allowed(local_page(label), "plugin:event|listen")) << label;
    EXPECT_TRUE(allowed(local_page(label), "plugin:event|unlisten")) << label;
    EXPECT_FALSE(allowed(local_page(label), "plugin:event|emit")) << label;
    EXPECT_FALSE(allowed(local_page(label), "plugin:event|emit_to")) << label;
    for (const char* plugin_command : {"plugin:autostart|enable", "plugin:global-shortcut|register",
                                       "plugin:opener|open_url", "plugin:updater|check", "plugin:nothing|x"}) {
      EXPECT_FALSE(allowed(local_page(label), plugin_command)) << label << " " << plugin_command;
    }
  }
  EXPECT_TRUE(allowed(local_page("main"), "plugin:window|start_resize_dragging"));
  EXPECT_FALSE(allowed(local_page("overlay-build"), "plugin:window|start_resize_dragging"));
  EXPECT_FALSE(allowed({"main", "main", "https://example.com", false}, "plugin:event|listen"));
}

TEST_F(AuthorityTest, ResolvedGrants) {
  std::size_t grants = 0;
  for (const auto& [key, list] : authority.allowed) {
    grants += list.size();
    for (const CommandGrant& g : list) {
      // One window pattern per grant means that a command open to both kinds of page has two
      // grants. windows_of relies on this when it reads only the first pattern.
      EXPECT_EQ(g.windows.size(), 1u) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
      EXPECT_FALSE(g.scope_id) << key;
    }
  }
  // The 73 commands plus event listen, event unlisten and start_resize_dragging make 76 keys.
  EXPECT_EQ(authority.allowed.size(), 76u);
  // 72 grants for the main window and 8 for the panels make 80; listen and unlisten add two each
  // and start_resize_dragging one, which gives 85.
  EXPECT_EQ(grants, 85u);
  EXPECT_TRUE(authority.denied.empty());

  // Answers the patterns in the order of the grants, so the comparisons below also fix that main
  // comes before the panels. A key that is missing makes at() throw, which fails the test.
  auto windows_of = [&](const std::string& key) {
    std::vector<std::string> out;
    for (const CommandGrant& g : authority.allowed.at(key)) out.push_back(g.windows.at(0));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(windows_of("lcu_get"), (V{"main"}));
  EXPECT_EQ(windows_of("app_quit"), (V{"main"}));
  EXPECT_EQ(windows_of("overlay_title"), (V{"main", "overlay-*"}));
  EXPECT_EQ(windows_of("overlay_drag"), (V{"overlay-*"}));
  EXPECT_EQ(windows_of("plugin:event|listen"), (V{"main", "overlay-*"}));
  EXPECT_EQ(windows_of("plugin:event|unlisten"), (V{"main", "overlay-*"}));
  EXPECT_EQ(windows_of("plugin:window|start_resize_dragging"), (V{"main"}));
}

TEST_F(AuthorityTest, Manifests) {
  EXPECT_EQ(authority.manifests.size(), 15u);
  const PermissionManifest& app = authority.manifests.at(std::string(app_manifest_key));
  EXPECT_FALSE(app.default_set);
  // An allow and a deny permission for each of the 73 commands make 146, and the two command sets
  // bring it to 148.
  EXPECT_EQ(app.permissions.size(), 148u);
  EXPECT_EQ(app.permissions.at("allow-app-commands").allow, app_commands);
  EXPECT_EQ(app.permissions.at("allow-overlay-commands").allow, overlay_commands);
  // The identifier writes the command with hyphens, while the allow list keeps the underscores
  // that callers send.
  const Permission& allow = app.permissions.at("allow-web-bundle-switch-now");
  EXPECT_EQ(allow.identifier, "allow-web-bundle-switch-now");
  EXPECT_EQ(allow.allow, std::vector<std::string>{"web_bundle_switch_now"});
  EXPECT_TRUE(allow.deny.empty());
  EXPECT_FALSE(allow.scope);
  const Permission& deny = app.permissions.at("deny-pl-http");
  EXPECT_TRUE(deny.allow.empty());
  EXPECT_EQ(deny.deny, std::vector<std::string>{"pl_http"});
  for (const auto& [key, manifest] : authority.manifests) {
    if (key == app_manifest_key) continue;
    // Fatal, because the next lines dereference the default set.
    ASSERT_TRUE(manifest.default_set) << key;
    EXPECT_EQ(manifest.default_set->identifier, "default") << key;
    EXPECT_EQ(manifest.default_set->description, "") << key;
  }
}

// A star stands for any run of characters, also an empty one, and the whole label must be used up.
// In "a*c" against "abcbc" the match must not settle on the first c, since text is left after it.
TEST(LabelPattern, Glob) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},          {"main", "mainx", false},        {"main", "Main", false},
      {"main", "", false},             {"overlay-*", "overlay-", true}, {"overlay-*", "overlay-build", true},
      {"overlay-*", "overlay", false}, {"overlay-*", "xoverlay-a", false}, {"overlay-*", "OVERLAY-a", false},
      {"*", "", true},                 {"*", "anything", true},        {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcb", false},        {"a*c", "abcbc", true},          {"**", "x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " ~ " << c.label;
  }
}

}  // namespace
}  // namespace plexa
