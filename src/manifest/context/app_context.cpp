#include "manifest/context/app_context.hpp"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "manifest/context/app_icon.hpp"
#include "manifest/context/authority.hpp"
#include "plexa/trust_anchors.hpp"

namespace plexa {

namespace {

constexpr std::string_view product_name = "Plexa";
// A test build's "next release" program is the same program at a higher
// version (src/CMakeLists.txt).
#ifdef PLEXA_VERSION_TEXT
constexpr std::string_view version_text = PLEXA_VERSION_TEXT;
#else
constexpr std::string_view version_text = "0.99.0";
#endif
constexpr std::string_view identifier = "plexa-app";

// The desktop's standard icon size: X11 names none, so the default window
// icon takes the usual 32 pixels.
constexpr int system_icon_metric = 0;

// The origin of the game's static data (profile icons and the like), which
// the pages load straight from it as images.
std::string data_dragon_origin() { return fmt::format("https://{}", trust::ddragon_host); }

// The asset scheme is admitted in both of its forms: the origin
// "http://plasset.localhost" and the scheme source "plasset:", under which
// WebKitGTK pages reach plasset://localhost. The command channel likewise
// ("ipc:" covers ipc://localhost).
fw::SecurityPolicy security_policy() {
  fw::SecurityPolicy policy;
  policy.csp = {
      {"base-uri", "'none'"},
      {"connect-src", "ipc: http://ipc.localhost"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", fmt::format("'self' data: http://plasset.localhost plasset: {}", data_dragon_origin())},
      {"media-src", "'self' http://plasset.localhost plasset:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      // Exempt below: a hash or nonce here would switch 'unsafe-inline' off.
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'self' blob:"},
  };
  policy.csp_exempt = {"style-src"};
  policy.freeze_prototype = false;
  return policy;
}

common::Json updater_settings() {
  return common::Json{
      {"endpoints", common::Json::array({fmt::format("https://{}/releases/native/latest.json", trust::api_host)})},
      {"pubkey", trust::updater_pubkey},
      {"requireSignedVersion", true},
      {"windows", {{"installMode", "passive"}}},
  };
}

template <class T>
T or_build_defect(std::expected<T, std::string> value, std::string_view what) {
  if (!value) {
    throw std::logic_error(fmt::format("the application context: {}: {}", what, value.error()));
  }
  return std::move(*value);
}

}  // namespace

fw::Context app_context_build(AssetIndex index) {
  fw::Context context;
  context.product_name = product_name;
  context.version = version_text;
  context.identifier = identifier;
  context.policy = security_policy();
  context.plugins = common::Json{{"updater", updater_settings()}};
  auto authority = std::make_shared<const CommandAuthority>(or_build_defect(authority_build(), "command authority"));
  context.authority = [authority](const fw::InvokeCaller& caller, std::string_view command) {
    return authority->check(caller, command);
  };
  context.assets = std::make_shared<AssetIndexSource>(index);
  context.default_window_icon = app_icon(*context.assets, app_icon_edge(system_icon_metric, 32));
  return context;
}

PackageInfo app_package_info() {
  return PackageInfo{
      .name = std::string(product_name),
      .version = or_build_defect(common::SemVer::parse(version_text), "version"),
      .authors = "PLEXA LLC",
      .description = "Plexa desktop app (WebKit)",
      .short_name = "plexa",
  };
}

}  // namespace plexa
