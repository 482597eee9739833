#include <webkit2/webkit2.h>

#include <vector>

#include "framework/gtk.hpp"

namespace plexa::fw {
namespace {

// Where a refused setting sends the web views: a proxy of a kind GIO has no
// client for, so that not a byte is written to it, on this machine's
// loopback at port 0, on which nothing can listen. Every request fails at
// once; none goes around the player's proxy, and no name is looked up.
constexpr const char* kNowhere = "refused://127.0.0.1";

}  // namespace

void web_proxy_apply(WebKitWebsiteDataManager* manager, const WebProxy& proxy) {
  if (proxy.mode == WebProxy::Mode::desktop) {
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
    return;
  }
  const bool refused = proxy.mode == WebProxy::Mode::refused;
  std::vector<const char*> direct;
  if (!refused) {
    for (const std::string& host : proxy.ignore_hosts) direct.push_back(host.c_str());
  }
  direct.push_back(nullptr);
  const char* default_uri = refused ? kNowhere : proxy.default_uri.empty() ? nullptr : proxy.default_uri.c_str();
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(default_uri, direct.data());
  if (!refused) {
    for (const auto& [scheme, uri] : proxy.scheme_uris) {
      webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), uri.c_str());
    }
  }
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

}  // namespace plexa::fw
