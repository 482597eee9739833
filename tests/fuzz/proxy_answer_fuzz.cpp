// The reader of the desktop's proxy settings: the answers of GIO's resolver
// (an https_proxy, a desktop setting, a PAC script's answer), one a line,
// and the first two lines read as the environment's http_proxy and
// https_proxy. A proxy it takes keeps its user name and password out of its
// address, and the address shows as it is; its host is the one RFC 3986
// reads, with no '@' after it that another reading could take for the end of
// a user name or password. Nothing it tells, taken or refused (the proxy's
// address, its shown form, the error, the shown form of each answer, the
// web views' proxies without their user names and passwords), depends on
// what stands between an answer's "://" and its last '@': the same answers
// with other letters and digits written there tell exactly the same. Every
// proxy the web views are given reads back, as a resolver's answer, as the
// same proxy.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/web_client.hpp"

namespace {

// Another letter or digit for `c`, a hexadecimal digit for a hexadecimal
// digit, so that nothing that is not an escape becomes one: 'g' to 'z', 'G'
// to 'Z' and '0' to '9' go round; 'a' to 'f', 'A' to 'F' and all other bytes
// stay as they are.
char other_letter_or_digit(char c) {
  if (c >= 'g' && c <= 'z') return c == 'z' ? 'g' : static_cast<char>(c + 1);
  if (c >= 'G' && c <= 'Z') return c == 'Z' ? 'G' : static_cast<char>(c + 1);
  if (c >= '0' && c <= '9') return c == '9' ? '0' : static_cast<char>(c + 1);
  return c;
}

// `answer` with the letters and digits between its "://" and its last '@'
// replaced, but for the two digits of each escape: they say which byte it
// decodes to, and another byte can end a user name or password ("%2F",
// "%40") or make it no text at all ("%83"), which the web views' proxy
// cannot carry.
std::string with_other_user_information(std::string answer) {
  const std::size_t scheme_end = answer.find("://");
  const std::size_t at = answer.rfind('@');
  if (scheme_end == std::string::npos || at == std::string::npos || at < scheme_end + 3) return answer;
  const auto escape_at = [&](std::size_t i) {
    return answer[i] == '%' && i + 2 < at && std::isxdigit(static_cast<unsigned char>(answer[i + 1])) &&
           std::isxdigit(static_cast<unsigned char>(answer[i + 2]));
  };
  for (std::size_t i = scheme_end + 3; i < at; ++i) {
    if (escape_at(i)) {
      i += 2;
      continue;
    }
    answer[i] = other_letter_or_digit(answer[i]);
  }
  return answer;
}

// The environment with `answers`' first two lines as http_proxy and
// https_proxy.
plexa::fw::WebProxy setting_of(const std::vector<std::string>& answers) {
  return plexa::web_proxy_setting_from(
      [&](std::string_view name) -> std::optional<std::string> {
        if (name == "http_proxy" && !answers.empty()) return answers[0];
        if (name == "https_proxy" && answers.size() > 1) return answers[1];
        return std::nullopt;
      },
      true);
}

// Everything the reader tells of `answers`, as one text.
std::string told(const std::vector<std::string>& answers) {
  const auto proxy = plexa::web_proxy_from_resolver(answers);
  std::string text = proxy ? "taken " + proxy->address + " shown " + plexa::web_proxy_shown(proxy->address)
                           : "refused " + proxy.error();
  for (const std::string& answer : answers) text += "\nshown " + plexa::web_proxy_shown(answer);
  const auto setting = setting_of(answers);
  text += "\nweb views " + std::to_string(static_cast<int>(setting.mode)) + " " + setting.refusal + " " +
          plexa::web_proxy_shown(setting.default_uri);
  for (const auto& [scheme, uri] : setting.scheme_uris) text += " " + scheme + " " + plexa::web_proxy_shown(uri);
  return text;
}

// Where RFC 3986 ends an address's authority: the first '/', '?' or '#'
// after its "://".
std::size_t authority_end(std::string_view address) {
  const std::size_t start = address.find("://") + 3;
  const std::size_t end = address.find_first_of("/?#", start);
  return end == std::string_view::npos ? address.size() : end;
}

// Whether some answer names the proxy at `address` as RFC 3986 reads it, with
// no '@' after its authority.
bool named_as_rfc_reads(const std::vector<std::string>& answers, std::string_view address) {
  const std::string_view host = address.substr(address.find("://") + 3);
  for (const std::string_view answer : answers) {
    if (answer.find("://") == std::string_view::npos) continue;
    const std::size_t end = authority_end(answer);
    if (answer.find('@', end) != std::string_view::npos) continue;
    std::string_view authority = answer.substr(0, end).substr(answer.find("://") + 3);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority == host) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> answers;
  std::vector<std::string> others;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    answers.emplace_back(text.substr(0, end));
    others.push_back(with_other_user_information(answers.back()));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  const auto proxy = plexa::web_proxy_from_resolver(answers);
  if (proxy && (proxy->address.find('@') != std::string::npos ||
                (!proxy->address.empty() && plexa::web_proxy_shown(proxy->address) != proxy->address))) {
    __builtin_trap();
  }
  if (proxy && !proxy->address.empty() && !named_as_rfc_reads(answers, proxy->address)) __builtin_trap();
  if (told(answers) != told(others)) __builtin_trap();
  // The web views' proxies read back as the same proxies.
  const auto setting = setting_of(answers);
  std::vector<std::string> given;
  if (!setting.default_uri.empty()) given.push_back(setting.default_uri);
  for (const auto& [scheme, uri] : setting.scheme_uris) given.push_back(uri);
  for (const std::string& uri : given) {
    const auto again = plexa::web_proxy_from_resolver({uri});
    if (!again || uri.find('@', authority_end(uri)) != std::string::npos) __builtin_trap();
    const auto first = plexa::web_proxy_from_resolver({uri == setting.default_uri ? answers[0] : answers[1]});
    if (!first || *first != *again) __builtin_trap();
  }
  return 0;
}
