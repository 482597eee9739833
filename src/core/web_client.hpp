// Every web client of the program (page proxy, web bundles, asset scheme,
// updater) is a common::HttpsClient made here, so that all of them trust the
// same roots and reach the same endpoints: the system store in a production
// build; in a test build, only the test web root, with the TCP endpoints of
// PLEXA_TEST_CONNECT_TO (docs/test-trust.md).
//
// They go through the proxy the desktop uses, as the web views do, by one
// reading of the desktop's setting (web_proxy_setting), asked once per
// origin. A test build given PLEXA_TEST_CONNECT_TO connects to those
// endpoints directly.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/https.hpp"
#include "framework/web_proxy.hpp"

typedef struct _GProxyResolver GProxyResolver;

namespace plexa {

// The trust of this build's web clients (reads PLEXA_TEST_CONNECT_TO in a
// test build only).
common::HttpsTrust web_client_trust();

// The entries of a comma-separated list (PLEXA_TEST_CONNECT_TO, no_proxy):
// blanks around them dropped, empty ones skipped.
std::vector<std::string> web_comma_list(std::string_view value);

// The setting from the environment (`variable` gives one; unset and empty
// are alike), where the desktop's resolver reads it
// (`desktop_reads_environment`: any resolver but GNOME's, which reads the
// desktop's own settings): http_proxy for every scheme without its own,
// https_proxy for https, no_proxy the hosts reached directly, each name
// also in capitals, as libproxy reads them. Each address is read as every
// answer of a resolver is (web_proxy_from_resolver) and given on with its
// user name and password percent-encoded; one that cannot be read so, or
// that GLib could not read either, refuses the whole setting (the refusal
// names no user name or password). Without
// either address, or where the desktop reads its own settings, the web
// views and the clients ask the desktop's resolver.
fw::WebProxy web_proxy_setting_from(const std::function<std::optional<std::string>(std::string_view name)>& variable,
                                    bool desktop_reads_environment);

// The desktop's proxy setting as the program reads it, for its own clients
// and its web views alike: that of this process's environment and desktop,
// read now.
fw::WebProxy web_proxy_setting();

// The proxy for a list of proxies as GIO's resolver gives them, best first:
// the first one libcurl can use (none for direct://). Its address is cut as
// RFC 3986 cuts a URI (the authority ends at the first '/', '?' or '#'), its
// user name and password decoded and kept apart from its address; socks
// proxies resolve names on the proxy's side, as GIO's do. An address with an
// '@' after its authority, which a reader taking the user name and password
// up to the last '@' would send elsewhere, is refused. Errors name no user
// name or password: an empty list (the resolver could not read the
// settings), an address libcurl cannot read (by its shown form, or not at
// all when it may hold a user name or password), no entry libcurl can use.
std::expected<common::HttpsProxy, std::string> web_proxy_from_resolver(const std::vector<std::string>& answers);

// A proxy address as the status log and errors show it: scheme, host and
// port, without the user name and password it may carry; "direct" for none.
// One whose readings disagree (an '@' after its authority) is not shown.
std::string web_proxy_shown(std::string_view proxy);

// The proxy of `origin` ("https://host:port") by `resolver`, or where none is
// given by the process's setting (web_proxy_setting): the proxies it names,
// the desktop's resolver, or its refusal; may block. The first answer for an origin,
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
