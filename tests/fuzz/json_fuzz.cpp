// The JSON reader on any bytes: it never throws or crashes, a record the
// strict reader accepts is one the lenient reader accepts too, and what it
// accepts survives writing and reading back unchanged.
#include <common/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using plexa::common::json_parse;
using plexa::common::json_parse_strict;
using plexa::common::json_write;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lenient = json_parse(text);
  const auto strict = json_parse_strict(text, {.max_depth = 8});
  if (strict && (!lenient || *lenient != *strict)) std::abort();
  if (lenient) {
    const auto again = json_parse(json_write(*lenient));
    if (!again || *again != *lenient) std::abort();
  }
  return 0;
}
