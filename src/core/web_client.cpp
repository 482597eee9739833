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

// A proxy address cut where its parts end. The user information runs from
// the "://" to the last '@': a user name or password written without
// escapes, as a setting such as http_proxy often holds it, may have a '/',
// '?', '#' or '@' in it, and none of it may pass for the host. The host and
// port follow, up to the first '/', '?' or '#'.
struct ProxyParts {
  std::string_view scheme;
  std::optional<std::string_view> user_information;
  std::string_view host_port;
};

std::optional<ProxyParts> proxy_parts(std::string_view address) {
  const std::size_t colon = address.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  ProxyParts parts{address.substr(0, colon), std::nullopt, {}};
  std::string_view rest = address.substr(colon + 3);
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    parts.user_information = rest.substr(0, at);
    rest.remove_prefix(at + 1);
  }
  parts.host_port = rest.substr(0, rest.find_first_of("/?#"));
  return parts;
}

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

// The proxy of a resolver's answer for libcurl's `scheme`: where it is, and
// its user name and password apart, so that libcurl never has them in an
// address (it writes addresses into its errors). An address libcurl cannot
// read is refused by its shown form; one with a user name or password, not
// shown at all.
std::expected<common::HttpsProxy, std::string> proxy_from_answer(std::string_view scheme, std::string_view answer) {
  const auto parts = proxy_parts(answer);
  common::HttpsProxy proxy{fmt::format("{}://{}", scheme, parts->host_port), {}, {}};
  const auto refused = [&] {
    if (parts->user_information) {
      return std::unexpected(std::string(
          "the desktop's proxy cannot be used: its address does not parse (not shown: it holds a user name or "
          "password)"));
    }
    return std::unexpected(
        fmt::format("the desktop's proxy {} cannot be used: its address does not parse", web_proxy_shown(answer)));
  };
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

}  // namespace

std::expected<common::HttpsProxy, std::string> web_proxy_from_resolver(const std::vector<std::string>& answers) {
  // GIO's schemes and libcurl's for the same kind of proxy.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> schemes{{
      {"http", "http"},
      {"https", "https"},
      {"socks", "socks5h"},
      {"socks5", "socks5h"},
      {"socks4a", "socks4a"},
      {"socks4", "socks4"},
      {"direct", ""},
  }};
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
    if (!parts) continue;
    for (const auto& [gio, curl] : schemes) {
      if (parts->scheme != gio) continue;
      if (curl.empty()) return common::HttpsProxy{};
      return proxy_from_answer(curl, answer);
    }
  }
  return std::unexpected(std::string("the desktop names no proxy this program can use"));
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
  // Only where it is: the user name and password stay out.
  if (!parts || !visible(parts->scheme) || !visible(parts->host_port)) return "(an unreadable proxy address)";
  return fmt::format("{}://{}", parts->scheme, parts->host_port);
}

std::expected<common::HttpsProxy, std::string> web_proxy_lookup(const std::string& origin,
                                                                GProxyResolver* resolver) {
  keep_proxy_addresses_out_of_glib_warnings();
  GError* error = nullptr;
  gchar** answers =
      g_proxy_resolver_lookup(resolver ? resolver : g_proxy_resolver_get_default(), origin.c_str(), nullptr, &error);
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

std::vector<std::string> web_connect_to_entries(std::string_view value) {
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
      trust.connect_to = web_connect_to_entries(connect_to);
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
