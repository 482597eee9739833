/*
 * Reads small /proc files and takes apart the NUL-separated lists in them. The parsers work on
 * bytes already read and need no open file.
 */
#include "proc_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/utf8.hpp"

namespace plexa::platform::proc {

std::optional<std::string> read_at(int dir_fd, const char* path, std::size_t max_bytes) {
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  // errno stays as openat() set it; ProcFacts::processes_under() reads it to tell a missing file
  // from other failures.
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  bool failed = false;
  // Reads to the end of the file, since one read may return less. The last piece can pass
  // `max_bytes` by up to a buffer, which is cut off below.
  while (text.size() < max_bytes) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  if (text.size() > max_bytes) text.resize(max_bytes);
  return text;
}

std::optional<std::uint32_t> numeric_name(const char* name) {
  std::string_view text(name);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole name must be a number that fits: "12a", "self" and "4294967296" are refused.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::vector<std::string> split_arguments(std::string_view bytes) {
  std::vector<std::string> arguments;
  // Drops a single NUL, so empty arguments survive: "a\0\0" gives "a" and "".
  if (bytes.ends_with('\0')) bytes.remove_suffix(1);
  if (bytes.empty()) return arguments;
  for (;;) {
    const std::size_t end = bytes.find('\0');
    arguments.push_back(common::utf8_sanitize(bytes.substr(0, end)));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return arguments;
}

std::map<std::string, std::string, std::less<>> environment_values(std::string_view bytes,
                                                                   std::span<const std::string_view> names) {
  std::map<std::string, std::string, std::less<>> values;
  while (!bytes.empty()) {
    const std::size_t end = std::min(bytes.find('\0'), bytes.size());
    const std::string_view entry = bytes.substr(0, end);
    const std::size_t equals = entry.find('=');
    // The first '=' divides, so "A=b=c" has the value "b=c".
    if (equals != std::string_view::npos && std::ranges::find(names, entry.substr(0, equals)) != names.end()) {
      values.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
  }
  return values;
}

}  // namespace plexa::platform::proc
