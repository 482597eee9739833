// The release feed's answer, read as a check of version 1.0.0 reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const plexa::common::SemVer running = plexa::common::SemVer::parse("1.0.0").value();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)plexa::fw::updater_read_feed(200, body, running);
  (void)plexa::fw::updater_is_rfc3339(body);
  (void)plexa::fw::updater_check_signed_version(body, "1.0.0");
  return 0;
}
