#include "manifest/context/authority.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ranges>

#include "manifest/commands/commands.hpp"

namespace plexa {

namespace {

using commands::CommandInfo;

// The framework's modules and the plugins start-up registers, each with its
// permission table. Only the three permissions that a capability names are
// listed: the host calls the plugins from its own code, and pages may use
// nothing else of the framework.
struct FrameworkPermission {
  std::string_view manifest;
  std::string_view identifier;
  std::string_view command;
};
constexpr std::string_view framework_manifests[] = {
    "core",      "core:app",     "core:event",  "core:image", "core:menu",       "core:path", "core:resources",
    "core:tray", "core:webview", "core:window", "autostart",  "global-shortcut", "opener",    "updater",
};
constexpr std::array framework_permissions = {
    FrameworkPermission{"core:event", "allow-listen", "listen"},
    FrameworkPermission{"core:event", "allow-unlisten", "unlisten"},
    FrameworkPermission{"core:window", "allow-start-resize-dragging", "start_resize_dragging"},
};

// A capability: a window pattern and the permissions ("<manifest>:<id>", or a
// bare id of the program's own manifest) whose commands it may call.
struct Capability {
  std::string_view window;
  std::vector<std::string_view> permissions;
};

constexpr std::string_view app_group = "allow-app-commands";
constexpr std::string_view overlay_group = "allow-overlay-commands";

const std::array<Capability, 2>& capabilities() {
  static const std::array<Capability, 2> list = {
      Capability{"main",
                 {app_group, "core:event:allow-listen", "core:event:allow-unlisten",
                  "core:window:allow-start-resize-dragging"}},
      Capability{"overlay-*", {overlay_group, "core:event:allow-listen", "core:event:allow-unlisten"}},
  };
  return list;
}

std::string permission_id(std::string_view verb, std::string_view command) {
  std::string id = fmt::format("{}-{}", verb, command);
  std::ranges::replace(id, '_', '-');
  return id;
}

// The members of a group permission, in the order of its column.
std::vector<std::string> group_members(unsigned CommandInfo::*pos) {
  std::vector<const CommandInfo*> members;
  for (const CommandInfo& c : commands::command_table) {
    if (c.*pos != 0) {
      members.push_back(&c);
    }
  }
  std::ranges::sort(members, {}, [pos](const CommandInfo* c) { return c->*pos; });
  std::vector<std::string> names;
  for (const CommandInfo* c : members) {
    names.emplace_back(c->name);
  }
  return names;
}

PermissionManifest app_manifest() {
  PermissionManifest manifest;
  auto add = [&](std::string id, std::vector<std::string> allow, std::vector<std::string> deny) {
    manifest.permissions.emplace(id, Permission{id, std::move(allow), std::move(deny), std::nullopt});
  };
  for (const CommandInfo& c : commands::command_table) {
    add(permission_id("allow", c.name), {std::string(c.name)}, {});
    add(permission_id("deny", c.name), {}, {std::string(c.name)});
  }
  add(std::string(app_group), group_members(&CommandInfo::app_pos), {});
  add(std::string(overlay_group), group_members(&CommandInfo::overlay_pos), {});
  return manifest;
}

std::map<std::string, PermissionManifest> all_manifests() {
  std::map<std::string, PermissionManifest> manifests;
  manifests.emplace(app_manifest_key, app_manifest());
  for (std::string_view key : framework_manifests) {
    manifests.emplace(key, PermissionManifest{PermissionSet{"default", "", {}}, {}});
  }
  for (const FrameworkPermission& p : framework_permissions) {
    const std::string id(p.identifier);
    manifests.at(std::string(p.manifest)).permissions.emplace(id, Permission{id, {std::string(p.command)}, {}, {}});
  }
  return manifests;
}

// The key under which a manifest's command is called: the bare name for the
// program's own, "plugin:<module>|<command>" for the framework's, whose
// module is the manifest key without its "core:" prefix.
std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest == app_manifest_key) {
    return std::string(command);
  }
  std::string_view module = manifest;
  if (module.starts_with("core:")) {
    module.remove_prefix(5);
  }
  return fmt::format("plugin:{}|{}", module, command);
}

// Capability permissions to grants: every command a named permission allows
// gets a grant with the capability's window pattern.
std::expected<CommandGrants, std::string> resolve_grants(const std::map<std::string, PermissionManifest>& manifests) {
  CommandGrants allowed;
  for (const Capability& capability : capabilities()) {
    for (std::string_view reference : capability.permissions) {
      const auto colon = reference.rfind(':');
      const std::string manifest_key(colon == std::string_view::npos ? app_manifest_key : reference.substr(0, colon));
      const std::string id(colon == std::string_view::npos ? reference : reference.substr(colon + 1));
      const auto manifest = manifests.find(manifest_key);
      if (manifest == manifests.end() || !manifest->second.permissions.contains(id)) {
        return std::unexpected(fmt::format("the capability of {} names the unknown permission {}",
                                           capability.window, reference));
      }
      for (const std::string& command : manifest->second.permissions.at(id).allow) {
        allowed[command_key(manifest_key, command)].push_back(
            CommandGrant{{std::string(capability.window)}, {}, std::nullopt});
      }
    }
  }
  return allowed;
}

bool grant_admits(const CommandGrant& grant, const fw::InvokeCaller& caller) {
  auto matches = [](std::string_view label) {
    return [label](const std::string& pattern) { return label_matches(pattern, label); };
  };
  return caller.local && std::ranges::any_of(grant.windows, matches(caller.window_label)) &&
         (grant.webviews.empty() || std::ranges::any_of(grant.webviews, matches(caller.webview_label)));
}

bool any_grant_admits(const CommandGrants& grants, const fw::InvokeCaller& caller, std::string_view command) {
  const auto found = grants.find(command);
  return found != grants.end() &&
         std::ranges::any_of(found->second, [&](const CommandGrant& g) { return grant_admits(g, caller); });
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  // Greedy match with one backtrack point: the last "*" seen.
  std::size_t p = 0, l = 0;
  std::size_t star = std::string_view::npos, star_label = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_label = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++star_label;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

std::optional<std::string> CommandAuthority::check(const fw::InvokeCaller& caller, std::string_view command) const {
  if (any_grant_admits(denied, caller, command) || !any_grant_admits(allowed, caller, command)) {
    return fmt::format("Command {} not allowed by ACL", command);
  }
  return std::nullopt;
}

std::expected<CommandAuthority, std::string> authority_build() {
  CommandAuthority authority;
  authority.manifests = all_manifests();
  auto allowed = resolve_grants(authority.manifests);
  if (!allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  authority.allowed = std::move(*allowed);
  return authority;
}

}  // namespace plexa
