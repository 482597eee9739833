// The application context: what the program is before any window exists.
// Built once at start-up, from constants of the build only (no file,
// environment or network answer goes into it), and read-only afterwards.
#pragma once

#include <string>

#include "common/semver.hpp"
#include "manifest/context/asset_index.hpp"
#include "framework/context.hpp"

namespace plexa {

// The framework's context: identity, the pages' security policy, the
// updater's settings (plugin "updater"), the built-in front end as the asset
// source, the command authority as the check of every call, and the default
// window icon (the program's icon at the standard size, absent when it cannot
// be read). The context defines no window: every window is made in code.
//
// A constant that does not parse (the version) or a capability that names no
// known permission is a defect of the build: it throws, which ends start-up's
// context thread and with it the process.
fw::Context app_context_build(AssetIndex index);

// The package record of the build, for the version as a parsed value.
struct PackageInfo {
  std::string name;
  common::SemVer version;
  std::string authors;
  std::string description;
  std::string short_name;
};
PackageInfo app_package_info();

}  // namespace plexa
