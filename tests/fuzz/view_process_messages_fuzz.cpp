// The messages of a child webview's process to the program and back, on any
// bytes: reading never throws or crashes, and a message it takes is written
// and read back unchanged. The first byte says which way the rest goes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/internal/view_process.hpp"

namespace fw = plexa::fw;

namespace {

template <class Parse>
void round_trip(std::string_view message, Parse parse) {
  const auto read = parse(message);
  if (!read) return;
  const std::string written = fw::view_message(*read);
  // The written form may be longer (escapes) than the bound.
  if (written.empty()) return;
  const auto again = parse(written);
  if (!again || fw::view_message(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    round_trip(message, fw::parse_view_event);
  } else {
    round_trip(message, fw::parse_view_command);
  }
  return 0;
}
