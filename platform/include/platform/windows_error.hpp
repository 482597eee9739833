// Windows error codes, as the host's texts and decisions use them. The Linux
// implementations of the platform interfaces report failures in these codes,
// so a refusal reads the same on every system ("... (5)" for access denied).
#pragma once

#include <cstdint>

namespace plexa::platform {

using WindowsError = std::uint32_t;

inline constexpr WindowsError error_file_not_found = 2;
inline constexpr WindowsError error_path_not_found = 3;
inline constexpr WindowsError error_access_denied = 5;
inline constexpr WindowsError error_write_protect = 19;
inline constexpr WindowsError error_gen_failure = 31;
inline constexpr WindowsError error_sharing_violation = 32;
inline constexpr WindowsError error_disk_full = 112;
inline constexpr WindowsError error_filename_exced_range = 206;

// The Windows code of the same failure as the POSIX `errno` value: what the
// Windows call would have reported in its place (a folder where a file was
// expected is access denied there, as deleting a folder with DeleteFile is).
// A failure without a counterpart is a general failure (31).
WindowsError windows_error_from_errno(int error);

}  // namespace plexa::platform
