/*
 * Compares paths by their text and reports free disk space.
 */
#include "platform/paths.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace plexa::platform {
namespace {

std::string normal_text(const std::filesystem::path& path) {
  // Purely lexical: "/a/./b/" equals "/a/b", but a symlink does not equal its target.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return normal_text(a) == normal_text(b);
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for root; it counts in f_frsize units, not f_bsize.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

bool is_space_error(int errno_value) { return errno_value == ENOSPC || errno_value == EDQUOT; }

}  // namespace plexa::platform
