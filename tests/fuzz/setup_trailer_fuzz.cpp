// The payload trailer on any bytes, as the last bytes of a file of any size:
// a layout it accepts lies wholly inside the file, with at least one byte of
// program before it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "payload/payload.hpp"

using namespace plexa::setup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kTrailerSize + 8) return 0;
  std::uint64_t file_size = 0;
  std::memcpy(&file_size, data, 8);
  const std::string_view trailer(reinterpret_cast<const char*>(data) + 8, kTrailerSize);
  const auto layout = payload_layout(trailer, file_size, kSetupMagic);
  if (!layout) return 0;
  if (layout->payload_offset == 0 || layout->payload_len == 0 || layout->manifest_len == 0 ||
      layout->payload_offset + layout->payload_len != layout->manifest_offset ||
      layout->manifest_offset + layout->manifest_len + kTrailerSize != file_size) {
    std::abort();
  }
  return 0;
}
