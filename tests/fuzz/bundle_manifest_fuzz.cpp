// A bundle manifest on any bytes: read strictly, and every path the path rule
// accepts stays one file below the bundle's `files` folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "content/webbundle/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path folder = "/bundles/1.0.0";
  if (auto manifest = plexa::webbundle_parse_manifest(text)) {
    for (const auto& file : manifest->files) {
      auto path = plexa::webbundle_file_path(folder, file.path);
      if (path.has_value() != plexa::webbundle_check_path(file.path)) std::abort();
      if (path && path->lexically_normal() != *path) std::abort();
      if (path && !path->string().starts_with("/bundles/1.0.0/files/")) std::abort();
    }
  }
  // The path rule on the raw bytes as well.
  if (plexa::webbundle_check_path(text)) {
    const auto path = plexa::webbundle_file_path(folder, text);
    if (!path || path->lexically_normal() != *path) std::abort();
  }
  return 0;
}
