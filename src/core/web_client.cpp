#include "core/web_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "plexa/trust_anchors.hpp"

namespace plexa {

namespace {

// What a lookup tells, and the proxy each origin was last told to go
// through.
struct ProxyReport {
  std::mutex mutex;
  std::function<void(std::string_view)> report;
  std::map<std::string, std::string> told;
};

ProxyReport& proxy_report() {
  static ProxyReport report;
  return report;
}

void tell_proxy(const std::string& origin, const std::string& address) {
  ProxyReport& report = proxy_report();
  std::lock_guard lock(report.mutex);
  if (!report.report) return;
  const auto [told, first] = report.told.try_emplace(origin, address);
  if (!first && told->second == address) return;
  told->second = address;
  report.report(fmt::format("web proxy for {}: {}", origin, web_proxy_shown(address)));
}

// glib-networking warns about a proxy address it could not read and writes
// the address into the warning, password and all. Its warnings pass through
// here first, and such a one goes on without the address. (Its warnings are
// structured, so only the process's log writer sees them.)
GLogWriterOutput without_proxy_addresses(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::vector<GLogField> kept(fields, fields + count);
  bool from_glib_networking = false;
  GLogField* message = nullptr;
  for (GLogField& field : kept) {
    const std::string_view key = field.key;
    if (key == "GLIB_DOMAIN" && field.length < 0 &&
        std::string_view(static_cast<const char*>(field.value)) == "GLib-Net") {
      from_glib_networking = true;
    } else if (key == "MESSAGE") {
      message = &field;
    }
  }
  static constexpr const char* unreadable =
      "could not read the desktop's proxy address (not shown: it may hold a password)";
  if (from_glib_networking && message && message->length < 0 &&
      std::string_view(static_cast<const char*>(message->value)).find("invalid URI") != std::string_view::npos) {
    message->value = unreadable;
    message->length = -1;
  }
  return g_log_writer_default(level, kept.data(), kept.size(), nullptr);
}

void keep_proxy_addresses_out_of_glib_warnings() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(without_proxy_addresses, nullptr, nullptr); });
}

// A proxy address cut as RFC 3986 cuts a URI: its authority runs from the
// "://" to the first '/', '?' or '#'; in it the user information runs to the
// last '@', and the host and port follow. A user name or password written
// without escapes, as a setting such as http_proxy often holds it, may have
// a '/', '?' or '#' in it: a reader that takes the user information up to
// the last '@' of the whole address finds another host then. Where an '@'
// stands after the authority the two readings disagree, and the address is
// read neither way.
struct ProxyParts {
  std::string_view scheme;
  std::optional<std::string_view> user_information;
  std::string_view host_port;
  // An '@' after the authority.
  bool disputed = false;
};

std::optional<ProxyParts> proxy_parts(std::string_view address) {
  const std::size_t colon = address.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  ProxyParts parts{address.substr(0, colon), std::nullopt, {}};
  const std::string_view rest = address.substr(colon + 3);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  parts.disputed = rest.find('@', end) != std::string_view::npos;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.user_information = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  parts.host_port = authority;
  return parts;
}

// GIO's schemes and libcurl's for the same kind of proxy; none for a direct
// connection.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kProxySchemes{{
    {"http", "http"},
    {"https", "https"},
    {"socks", "socks5h"},
    {"socks5", "socks5h"},
    {"socks4a", "socks4a"},
    {"socks4", "socks4"},
    {"direct", ""},
}};

std::optional<std::string_view> curl_scheme(std::string_view gio_scheme) {
  for (const auto& [gio, curl] : kProxySchemes) {
    if (gio == gio_scheme) return curl;
  }
  return std::nullopt;
}

constexpr std::string_view kNoUsableProxy = "the desktop names no proxy this program can use";

// A user name or password as written in an address: %XX escapes decoded;
// none when it holds a NUL, which libcurl cannot be given.
std::optional<std::string> decoded(std::string_view text) {
  // libcurl measures a text of length 0 itself.
  if (text.empty()) return std::string();
  int length = 0;
  char* bytes = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  if (bytes == nullptr) return std::nullopt;
  std::string out(bytes, static_cast<std::size_t>(length));
  curl_free(bytes);
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// True when libcurl reads `address` as a proxy's: a scheme, a host and, if
// any, a valid port, nothing else (and all of it: libcurl reads up to a NUL).
bool address_reads(const std::string& address) {
  if (address.find('\0') != std::string::npos) return false;
  CURLU* url = curl_url();
  char* host = nullptr;
  const bool reads = url && curl_url_set(url, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                     curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  curl_free(host);
  curl_url_cleanup(url);
  return reads;
}

// Why an address cannot be used: where it is, or nothing of it where it may
// hold a user name or password (an '@' anywhere in it).
std::string unreadable(std::string_view address) {
  if (address.find('@') != std::string_view::npos) {
    return "the desktop's proxy cannot be used: its address does not parse (not shown: it holds a user name or "
           "password)";
  }
  return fmt::format("the desktop's proxy {} cannot be used: its address does not parse", web_proxy_shown(address));
}

// The proxy of a resolver's answer for libcurl's `scheme`: where it is, and
// its user name and password apart, so that libcurl never has them in an
// address (it writes addresses into its errors). An address whose readings
// disagree is refused, and so is one libcurl cannot read: by its shown form,
// or not shown at all where it may hold a user name or password.
std::expected<common::HttpsProxy, std::string> proxy_from_answer(std::string_view scheme, std::string_view answer) {
  const auto parts = proxy_parts(answer);
  common::HttpsProxy proxy{fmt::format("{}://{}", scheme, parts->host_port), {}, {}};
  const auto refused = [&] { return std::unexpected(unreadable(answer)); };
  if (parts->disputed) return refused();
  if (parts->user_information) {
    const std::string_view user_information = *parts->user_information;
    const std::size_t colon = user_information.find(':');
    auto user = decoded(user_information.substr(0, colon));
    auto password = decoded(colon == std::string_view::npos ? std::string_view() : user_information.substr(colon + 1));
    if (!user || !password) return refused();
    proxy.user = std::move(*user);
    proxy.password = std::move(*password);
  }
  if (!address_reads(proxy.address)) return refused();
  return proxy;
}

// Every byte but RFC 3986's unreserved ones as %XX: a user name or password
// in an address that every reader cuts the same.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The address of a setting as GIO's resolvers answer it (and as the web
// views are given it): its scheme, its user name and password decoded and
// percent-encoded again, its host and port; or why it cannot be used.
std::expected<std::string, std::string> setting_address(std::string_view written) {
  const auto parts = proxy_parts(written);
  if (!parts) return std::unexpected(unreadable(written));
  const auto scheme = curl_scheme(parts->scheme);
  if (!scheme || scheme->empty()) return std::unexpected(std::string(kNoUsableProxy));
  auto proxy = proxy_from_answer(*scheme, written);
  if (!proxy) return std::unexpected(proxy.error());
  std::string address = fmt::format("{}://", parts->scheme);
  if (parts->user_information) {
    address += fmt::format("{}:{}@", percent_encoded(proxy->user), percent_encoded(proxy->password));
  }
  address += parts->host_port;
  // GLib reads it too (the web views' resolver warns with an address it
  // cannot read, password and all).
  GError* error = nullptr;
  GSocketConnectable* readable = g_network_address_parse_uri(address.c_str(), 0, &error);
  g_clear_error(&error);
  if (readable == nullptr) return std::unexpected(unreadable(written));
  g_object_unref(readable);
  return address;
}

// The resolver the web views make of `proxy` (WebKit makes a
// GSimpleProxyResolver of the same value), which the clients ask as well.
GProxyResolver* resolver_of(const fw::WebProxy& proxy) {
  std::vector<const char*> direct;
  for (const std::string& host : proxy.ignore_hosts) direct.push_back(host.c_str());
  direct.push_back(nullptr);
  GProxyResolver* resolver = g_simple_proxy_resolver_new(
      proxy.default_uri.empty() ? nullptr : proxy.default_uri.c_str(), const_cast<gchar**>(direct.data()));
  for (const auto& [scheme, uri] : proxy.scheme_uris) {
    g_simple_proxy_resolver_set_uri_proxy(G_SIMPLE_PROXY_RESOLVER(resolver), scheme.c_str(), uri.c_str());
  }
  return resolver;
}

}  // namespace

std::expected<common::HttpsProxy, std::string> web_proxy_from_resolver(const std::vector<std::string>& answers) {
  // GIO answers "direct://" for no proxy; nothing at all means the resolver
  // could not read the settings (glib-networking answers so for a setting it
  // cannot parse): going direct then would bypass the proxy the player set.
  if (answers.empty()) {
    return std::unexpected(std::string(
        "the desktop's proxy settings could not be read (the resolver named neither a proxy nor a direct "
        "connection)"));
  }
  for (const std::string& answer : answers) {
    const auto parts = proxy_parts(answer);
    const auto scheme = parts ? curl_scheme(parts->scheme) : std::nullopt;
    if (!scheme) continue;
    if (scheme->empty()) return common::HttpsProxy{};
    return proxy_from_answer(*scheme, answer);
  }
  return std::unexpected(std::string(kNoUsableProxy));
}

std::string web_proxy_shown(std::string_view proxy) {
  if (proxy.empty()) return "direct";
  const auto parts = proxy_parts(proxy);
  // No blank and no control character (a host may be written beyond ASCII).
  const auto visible = [](std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte > 0x20 && byte != 0x7F;
    });
  };
  // Only where it is: the user name and password stay out, and an address
  // whose readings disagree on where they end is not shown at all.
  if (!parts || parts->disputed || !visible(parts->scheme) || !visible(parts->host_port)) {
    return "(an unreadable proxy address)";
  }
  return fmt::format("{}://{}", parts->scheme, parts->host_port);
}

fw::WebProxy web_proxy_setting_from(const std::function<std::optional<std::string>(std::string_view name)>& variable,
                                    bool desktop_reads_environment) {
  fw::WebProxy setting;
  if (!desktop_reads_environment) return setting;
  const auto either = [&](std::string_view lower, std::string_view upper) {
    auto value = variable(lower);
    if (!value || value->empty()) value = variable(upper);
    return value && !value->empty() ? value : std::nullopt;
  };
  const auto http = either("http_proxy", "HTTP_PROXY");
  const auto https = either("https_proxy", "HTTPS_PROXY");
  if (!http && !https) return setting;
  // An address that cannot be read refuses the whole setting: the other
  // one alone would take what the player meant for this one.
  using Address = std::expected<std::string, std::string>;
  Address http_address = http ? setting_address(*http) : Address();
  Address https_address = https ? setting_address(*https) : Address();
  for (const auto* address : {&http_address, &https_address}) {
    if (!*address) return fw::WebProxy{.mode = fw::WebProxy::Mode::refused, .refusal = address->error()};
  }
  setting.mode = fw::WebProxy::Mode::custom;
  setting.default_uri = std::move(*http_address);
  if (https) setting.scheme_uris.emplace_back("https", std::move(*https_address));
  if (const auto direct = either("no_proxy", "NO_PROXY")) setting.ignore_hosts = web_comma_list(*direct);
  return setting;
}

fw::WebProxy web_proxy_setting() {
  const std::string_view resolver = G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default());
  return web_proxy_setting_from(
      [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
      },
      resolver != "GProxyResolverGnome");
}

std::expected<common::HttpsProxy, std::string> web_proxy_lookup(const std::string& origin,
                                                                GProxyResolver* resolver) {
  keep_proxy_addresses_out_of_glib_warnings();
  std::unique_ptr<GProxyResolver, decltype(&g_object_unref)> own(nullptr, g_object_unref);
  if (resolver == nullptr) {
    const fw::WebProxy setting = web_proxy_setting();
    switch (setting.mode) {
      case fw::WebProxy::Mode::refused:
        return std::unexpected(setting.refusal);
      case fw::WebProxy::Mode::custom:
        own.reset(resolver_of(setting));
        resolver = own.get();
        break;
      case fw::WebProxy::Mode::desktop:
        resolver = g_proxy_resolver_get_default();
        break;
    }
  }
  GError* error = nullptr;
  gchar** answers = g_proxy_resolver_lookup(resolver, origin.c_str(), nullptr, &error);
  if (answers == nullptr) {
    std::string text = error ? error->message : "no answer";
    g_clear_error(&error);
    return std::unexpected("the desktop's proxy settings: " + text);
  }
  std::vector<std::string> list;
  for (gchar** answer = answers; *answer; ++answer) list.emplace_back(*answer);
  g_strfreev(answers);
  auto proxy = web_proxy_from_resolver(list);
  if (proxy) tell_proxy(origin, proxy->address);
  return proxy;
}

void web_proxy_report_to(std::function<void(std::string_view line)> report) {
  ProxyReport& state = proxy_report();
  std::lock_guard lock(state.mutex);
  state.report = std::move(report);
  state.told.clear();
}

std::vector<std::string> web_comma_list(std::string_view value) {
  std::vector<std::string> entries;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view entry = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (!entry.empty()) entries.emplace_back(entry);
  }
  return entries;
}

common::HttpsTrust web_client_trust() {
  common::HttpsTrust trust;
  if constexpr (trust::is_test_build) {
    trust.roots_pem = std::string(trust::web_root_pem);
    // The doubles' endpoints are reached directly, whatever proxy the
    // machine running the tests has.
    if (const char* connect_to = std::getenv("PLEXA_TEST_CONNECT_TO")) {
      trust.connect_to = web_comma_list(connect_to);
      return trust;
    }
  }
  trust.proxy_for = [](const std::string& origin) { return web_proxy_lookup(origin); };
  return trust;
}

std::expected<std::shared_ptr<common::HttpsClient>, std::string> web_client(common::HttpsClientSettings settings) {
  settings.trust = web_client_trust();
  return common::HttpsClient::create(std::move(settings));
}

}  // namespace plexa
