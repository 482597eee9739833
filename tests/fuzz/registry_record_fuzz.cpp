// The hive's key record on any bytes: the reader never crashes, and a record
// it accepts is written back to text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/registry.hpp"

using namespace plexa::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = registry_parse_record(text);
  if (!record) return 0;
  const auto again = registry_parse_record(registry_write_record(*record));
  if (!again || again->name != record->name || again->values.size() != record->values.size()) std::abort();
  for (std::size_t i = 0; i < record->values.size(); ++i) {
    if (again->values[i].name != record->values[i].name || again->values[i].value != record->values[i].value) {
      std::abort();
    }
  }
  return 0;
}
