// The URL reader the page proxy and open_external check addresses with: any
// text a page may pass. An address it reads reads again, from its own
// serialisation, to the same parts; the https reader agrees with it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/web_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto url = plexa::web_url_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url) return 0;
  const auto again = plexa::web_url_parse(url->href);
  if (!again || again->href != url->href || again->scheme != url->scheme || again->username != url->username ||
      again->password != url->password || again->host != url->host || again->host_is_ip != url->host_is_ip ||
      again->port != url->port || again->path != url->path || again->query != url->query ||
      again->fragment != url->fragment) {
    __builtin_trap();
  }
  const auto https = plexa::web_url_parse_https(url->href);
  if (https && (url->scheme != "https" || url->host_is_ip || https->href != url->href || https->host != url->host)) {
    __builtin_trap();
  }
  return 0;
}
