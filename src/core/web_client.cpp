#include "core/web_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gio/gio.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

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

void tell_proxy(const std::string& origin, const std::string& proxy) {
  ProxyReport& report = proxy_report();
  std::lock_guard lock(report.mutex);
  if (!report.report) return;
  const auto [told, first] = report.told.try_emplace(origin, proxy);
  if (!first && told->second == proxy) return;
  told->second = proxy;
  report.report(fmt::format("web proxy for {}: {}", origin, web_proxy_shown(proxy)));
}

}  // namespace

std::expected<std::string, std::string> web_proxy_from_resolver(const std::vector<std::string>& answers) {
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
  if (answers.empty()) return std::string();
  for (const std::string& answer : answers) {
    const std::size_t colon = answer.find("://");
    if (colon == std::string::npos) continue;
    const std::string_view scheme = std::string_view(answer).substr(0, colon);
    for (const auto& [gio, curl] : schemes) {
      if (scheme != gio) continue;
      if (curl.empty()) return std::string();
      return std::string(curl) + answer.substr(colon);
    }
  }
  return std::unexpected(std::string("the desktop names no proxy this program can use"));
}

std::string web_proxy_shown(std::string_view proxy) {
  if (proxy.empty()) return "direct";
  CURLU* url = curl_url();
  std::string shown = "(an unreadable proxy address)";
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (url && curl_url_set(url, CURLUPART_URL, std::string(proxy).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    // Only where it is: the user name and password stay out.
    shown = fmt::format("{}://{}", scheme, host);
    if (curl_url_get(url, CURLUPART_PORT, &port, 0) == CURLUE_OK) shown += fmt::format(":{}", port);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(url);
  return shown;
}

std::expected<std::string, std::string> web_proxy_lookup(const std::string& origin) {
  GError* error = nullptr;
  gchar** answers = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), origin.c_str(), nullptr, &error);
  if (answers == nullptr) {
    std::string text = error ? error->message : "no answer";
    g_clear_error(&error);
    return std::unexpected("the desktop's proxy settings: " + text);
  }
  std::vector<std::string> list;
  for (gchar** answer = answers; *answer; ++answer) list.emplace_back(*answer);
  g_strfreev(answers);
  auto proxy = web_proxy_from_resolver(list);
  if (proxy) tell_proxy(origin, *proxy);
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
  trust.proxy_for = web_proxy_lookup;
  return trust;
}

std::expected<std::shared_ptr<common::HttpsClient>, std::string> web_client(common::HttpsClientSettings settings) {
  settings.trust = web_client_trust();
  return common::HttpsClient::create(std::move(settings));
}

}  // namespace plexa
