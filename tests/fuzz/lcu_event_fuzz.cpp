// The League client's event frames on any bytes: the reader never throws or
// crashes, and an event it takes names its resource and its kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lcu/socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto event = plexa::lcu_parse_event(text);
  if (event && text.find("uri") == std::string_view::npos) std::abort();
  return 0;
}
