// The UTF-8 check and repair of answer bodies and other outside texts,
// against ICU's decoder: the same verdict on every input, one U+FFFD for each
// ill-formed subpart ICU finds, and a repaired text that checks as valid and
// that a second repair leaves alone. The escaping of control characters (log
// lines, arguments echoed to a terminal) leaves none in any text.
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string by_icu;
  bool valid_by_icu = true;
  const auto length = static_cast<std::int32_t>(size);
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(input.data(), at, length, c);
    if (c < 0) {
      valid_by_icu = false;
      by_icu += "\xEF\xBF\xBD";
    } else {
      by_icu.append(input.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
  }
  const std::string repaired = plexa::common::utf8_sanitize(input);
  if (plexa::common::utf8_valid(input) != valid_by_icu) std::abort();
  if (repaired != by_icu) std::abort();
  if (!plexa::common::utf8_valid(repaired)) std::abort();
  if (plexa::common::utf8_sanitize(repaired) != repaired) std::abort();

  std::string escaped;
  plexa::common::append_escaped_controls(escaped, input);
  for (std::size_t at = 0; at < escaped.size(); ++at) {
    const auto byte = static_cast<unsigned char>(escaped[at]);
    const bool c1 = byte == 0xC2 && at + 1 < escaped.size() &&
                    static_cast<unsigned char>(escaped[at + 1]) >= 0x80 &&
                    static_cast<unsigned char>(escaped[at + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1) std::abort();
  }
  return 0;
}
