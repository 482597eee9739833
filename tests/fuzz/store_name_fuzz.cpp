// Names of the page file store on any bytes: a name the store takes is one
// file directly inside the store folder, and every other name is refused
// with the store's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/vfs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path dir = "/store";
  const auto path = plexa::vfs_path(dir, name);
  if (plexa::vfs_name_ok(name) != path.has_value()) std::abort();
  if (path) {
    if (path->parent_path() != dir || path->filename().string() != name) std::abort();
  } else if (path.error() != "vfs: bad name " + std::string(name)) {
    std::abort();
  }
  return 0;
}
