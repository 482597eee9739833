// The command authority: which window may call which command. Pure data,
// built once into the application context and read-only afterwards; the
// framework asks `check` before a call reaches the dispatcher.
//
// The program's own permissions come from the command table
// (commands/commands.def): `allow-<command>` and `deny-<command>` for every
// command ("_" written as "-"), and the two group permissions
// `allow-app-commands` and `allow-overlay-commands` in the order of the
// table's app_pos and overlay_pos columns. The grants are resolved from two
// capabilities (the window `main` and the windows "overlay-*") when the
// authority is built; only the result is kept.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "framework/context.hpp"

namespace plexa {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
  std::optional<std::vector<common::Json>> scope;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // permission identifiers
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier
};

// One window's leave to call one command. Every grant of this program is for
// local pages only (served by the host itself: its front end or one of its
// URI schemes); a page loaded from the network matches none.
struct CommandGrant {
  std::vector<std::string> windows;   // window-label patterns
  std::vector<std::string> webviews;  // webview-label patterns; empty = any
  std::optional<std::uint64_t> scope_id;
};

// Command key -> its grants. The key is the command name for the program's
// own commands, "plugin:<module>|<command>" for the framework's.
using CommandGrants = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// The key of the program's own manifest.
inline constexpr std::string_view app_manifest_key = "__app-acl__";

struct CommandAuthority {
  std::map<std::string, PermissionManifest> manifests;  // by manifest key
  CommandGrants allowed;
  CommandGrants denied;

  // Nothing when the caller may call `command` (a command key); otherwise
  // the rejection text "Command <key> not allowed by ACL".
  std::optional<std::string> check(const fw::InvokeCaller& caller, std::string_view command) const;
};

// The authority of this program. An error is a defect of the program's own
// data (a capability naming a permission that no manifest has).
std::expected<CommandAuthority, std::string> authority_build();

// Window-label glob: "*" stands for any run of characters (the empty run
// included); every other character matches only itself, case included.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace plexa
