// The bundle state file on any bytes: a state that is read is written back
// and reads again as the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "content/webbundle/runtime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = plexa::webbundle_parse_state(text);
  if (!state) return 0;
  auto again = plexa::webbundle_parse_state(plexa::webbundle_state_text(*state));
  if (!again) std::abort();
  if (*again != *state) std::abort();
  return 0;
}
