// The proxy's disk-cache record reader: any bytes a cache file may hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "online/plhttp/cache.hpp"
#include "online/plhttp/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = plexa::plhttp_cache_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // A record it accepts never carries an ETag that could not go back out
  // as a header value.
  if (record && !plexa::plhttp_pass_header(record->etag)) __builtin_trap();
  return 0;
}
