/*
 * Builds a custom-mode proxy setting from one URI, leaving the other fields empty.
 */
#include "framework/web_proxy.hpp"

namespace plexa::fw {

WebProxy web_proxy_through(std::string uri) { return WebProxy{WebProxy::Mode::custom, std::move(uri), {}, {}, {}}; }

}  // namespace plexa::fw
