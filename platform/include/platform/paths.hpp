// Paths and volumes as the installer compares and measures them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace plexa::platform {

// Equal after lexical normalisation ("a//b/./c/" is "a/b/c"), byte for byte:
// file names on this system keep their case.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// The bytes an unprivileged caller may still write on the volume of `path`
// (statvfs); nothing when the system cannot tell.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// The OS errors that mean "no room left": ENOSPC and EDQUOT.
bool is_space_error(int errno_value);

}  // namespace plexa::platform
