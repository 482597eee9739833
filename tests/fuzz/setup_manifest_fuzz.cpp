// The setup manifest on any bytes: the reader never crashes, every name it
// accepts is a plain name, and what it accepts is written back to a manifest
// that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "payload/payload.hpp"

using namespace plexa::setup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto manifest = manifest_parse({reinterpret_cast<const char*>(data), size});
  if (!manifest) return 0;
  for (const auto* name : {&manifest->product, &manifest->identifier, &manifest->publisher, &manifest->exe,
                           &manifest->setup_name}) {
    if (!plain_name(*name)) std::abort();
  }
  const auto again = manifest_parse(manifest_write(*manifest));
  if (!again || *again != *manifest) std::abort();
  return 0;
}
