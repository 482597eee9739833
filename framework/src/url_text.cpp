/*
 * Decodes percent escapes and cuts a URL down to its origin, leaving the scheme test to the
 * platform launcher.
 */
#include "url_text.hpp"

#include "platform/launcher.hpp"

#include <cctype>

namespace plexa::fw {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the percent sign: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" is
    // copied. Decoded text is not decoded again, so "%252F" becomes "%2F".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool has_url_scheme(std::string_view text) { return platform::url_has_scheme(text); }

std::string url_origin(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || !has_url_scheme(url)) return {};
  // With no path, query or fragment `end` is npos and the whole URL is returned.
  const auto end = url.find_first_of("/?#", separator + 3);
  return std::string(url.substr(0, end));
}

}  // namespace plexa::fw
