// The message a later launch hands to the running instance, on any bytes
// (a 4-byte length, then the body): decoding never throws or crashes, and a
// message it takes is encoded and decoded back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/internal/single_instance.hpp"

namespace single_instance = plexa::fw::single_instance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t length = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) |
                             (std::size_t{data[2]} << 8) | std::size_t{data[3]};
  const std::string_view body(reinterpret_cast<const char*>(data) + 4, size - 4);
  if (length != body.size()) return 0;
  const auto message = single_instance::decode_body(body);
  if (!message) return 0;
  const auto frame = single_instance::encode(*message);
  if (!frame) return 0;  // the written form may be longer (escapes) than the limit
  const auto again = single_instance::decode_body(std::string_view(*frame).substr(4));
  if (!again || again->argv != message->argv || again->cwd != message->cwd) std::abort();
  return 0;
}
