// A process's command line and environment as /proc holds them (both are
// the process's own choice), on any bytes: the readers never crash, and the
// environment reader answers only the names asked for, each with a value
// that stood after "<name>=" in the bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proc_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)plexa::platform::proc::split_arguments(bytes);
  constexpr std::array<std::string_view, 2> names{"WINEPREFIX", "HOME"};
  for (const auto& [name, value] : plexa::platform::proc::environment_values(bytes, names)) {
    if (name != names[0] && name != names[1]) std::abort();
    if (bytes.find(name + "=" + value) == std::string_view::npos) std::abort();
  }
  return 0;
}
