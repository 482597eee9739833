// The reader of the desktop's proxy settings as GIO's resolver answers them
// (an https_proxy, a desktop setting, a PAC script's answer): one answer a
// line. A proxy it takes keeps its user name and password out of its
// address, and the address shows as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/web_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> answers;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    answers.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  const auto proxy = plexa::web_proxy_from_resolver(answers);
  if (proxy && (proxy->address.find('@') != std::string::npos ||
                (!proxy->address.empty() && plexa::web_proxy_shown(proxy->address) != proxy->address))) {
    __builtin_trap();
  }
  return 0;
}
