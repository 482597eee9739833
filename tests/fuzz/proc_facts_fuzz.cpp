// A process's stat line (its name is the process's own choice) and its
// memory counters, on any bytes: the readers never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/process_facts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)plexa::platform::parse_proc_stat(text, 100);
  (void)plexa::platform::parse_proc_status_memory(text);
  return 0;
}
