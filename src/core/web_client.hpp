// Every web client of the program (page proxy, web bundles, asset scheme,
// updater) is a common::HttpsClient made here, so that all of them trust the
// same roots and reach the same endpoints: the system store in a production
// build; in a test build, only the test web root, with the TCP endpoints of
// PLEXA_TEST_CONNECT_TO (docs/test-trust.md).
//
// They go through the proxy the desktop uses, as the webviews do: GIO's
// default proxy resolver (the desktop's proxy settings, https_proxy and
// no_proxy), asked once per origin. A test build given PLEXA_TEST_CONNECT_TO
// connects to those endpoints directly.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/https.hpp"

typedef struct _GProxyResolver GProxyResolver;

namespace plexa {

// The trust of this build's web clients (reads PLEXA_TEST_CONNECT_TO in a
// test build only).
common::HttpsTrust web_client_trust();

// The entries of a PLEXA_TEST_CONNECT_TO value: comma-separated, blanks
// around them dropped, empty ones skipped.
std::vector<std::string> web_connect_to_entries(std::string_view value);

// The proxy for a list of proxies as GIO's resolver gives them, best first:
// the first one libcurl can use (none for direct://), its user name and
// password (all up to the last '@', escaped or not) decoded and kept apart
// from its address; socks proxies resolve names on the proxy's side, as
// GIO's do. Errors name no user name or password: an empty list (the
// resolver could not read the settings), an address libcurl cannot read (by
// its shown form, or not at all when it holds a user name or password), no
// entry libcurl can use.
std::expected<common::HttpsProxy, std::string> web_proxy_from_resolver(const std::vector<std::string>& answers);

// A proxy address as the status log and errors show it: scheme, host and
// port, without the user name and password it may carry (all that stands
// before its last '@'); "direct" for none.
std::string web_proxy_shown(std::string_view proxy);

// The proxy of `origin` ("https://host:port") by `resolver`, GIO's default
// resolver when none is given; may block. The first answer for an origin,
// and any that differs from the last one, is told to the reporter as one
// line. GLib's warnings about a proxy address it cannot read go on without
// the address.
std::expected<common::HttpsProxy, std::string> web_proxy_lookup(const std::string& origin,
                                                                GProxyResolver* resolver = nullptr);

// Where web_proxy_lookup tells which proxy an origin goes through (the
// status log); lines before it is set are dropped.
void web_proxy_report_to(std::function<void(std::string_view line)> report);

// A client with `settings` and this build's trust (settings.trust is
// replaced).
std::expected<std::shared_ptr<common::HttpsClient>, std::string> web_client(common::HttpsClientSettings settings);

}  // namespace plexa
