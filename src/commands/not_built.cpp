// Bodies of the commands whose modules are not built yet. Each answers the
// rejection "<command>: not built". A module that builds a body defines
// `cmd_<name>` in its own file and deletes the command's line here.
#include <fmt/format.h>

#include "commands/commands.hpp"

namespace plexa::commands {

namespace {

CommandResult not_built(std::string_view command) {
  return std::unexpected(fmt::format("{}: not built", command));
}

}  // namespace

#define PLEXA_NOT_BUILT(name, Type) \
  CommandResult cmd_##name(const CommandCall&, const Type##Args&) { return not_built(#name); }

PLEXA_NOT_BUILT(ads_pause, AdsPause)
PLEXA_NOT_BUILT(ads_place, AdsPlace)
PLEXA_NOT_BUILT(assets_set_patch, AssetsSetPatch)
PLEXA_NOT_BUILT(device_identity, DeviceIdentity)
PLEXA_NOT_BUILT(pl_http, PlHttp)
PLEXA_NOT_BUILT(pl_http_body, PlHttpBody)
PLEXA_NOT_BUILT(pl_http_cancel, PlHttpCancel)
PLEXA_NOT_BUILT(update_check, UpdateCheck)
PLEXA_NOT_BUILT(update_download, UpdateDownload)
PLEXA_NOT_BUILT(update_install, UpdateInstall)
PLEXA_NOT_BUILT(update_pause, UpdatePause)
PLEXA_NOT_BUILT(update_resumed, UpdateResumed)
PLEXA_NOT_BUILT(web_bundle_apply, WebBundleApply)
PLEXA_NOT_BUILT(web_bundle_check, WebBundleCheck)
PLEXA_NOT_BUILT(web_bundle_download, WebBundleDownload)
PLEXA_NOT_BUILT(web_bundle_info, WebBundleInfo)
PLEXA_NOT_BUILT(web_bundle_pause, WebBundlePause)
PLEXA_NOT_BUILT(web_bundle_ready, WebBundleReady)
PLEXA_NOT_BUILT(web_bundle_switch_now, WebBundleSwitchNow)

#undef PLEXA_NOT_BUILT

}  // namespace plexa::commands
