// Reading /proc: small files below an open folder, the numeric names of the
// processes in it, NUL-separated argument lists and environments.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::platform::proc {

// The whole of a small file below an open folder (`dir_fd`, or AT_FDCWD for
// a path of its own), up to `max_bytes`; absent when it cannot be opened or
// read.
std::optional<std::string> read_at(int dir_fd, const char* path, std::size_t max_bytes);

// An open folder, closed on scope exit.
class Folder {
 public:
  explicit Folder(const char* path) : dir_(::opendir(path)) {}
  ~Folder() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  DIR* get() const { return dir_; }
  int fd() const { return ::dirfd(dir_); }

 private:
  DIR* dir_;
};

// The process or thread id a /proc entry is named after.
std::optional<std::uint32_t> numeric_name(const char* name);

// The arguments of a command line as /proc/<pid>/cmdline holds them, each
// made valid UTF-8 (U+FFFD for faulty bytes). The last one ends with a NUL; a
// process that rewrote its command line may leave it open.
std::vector<std::string> split_arguments(std::string_view bytes);

// The variables `names` of an environment as /proc/<pid>/environ holds it
// ("NAME=value" entries, each ended by a NUL): those that are set, by name,
// their values as they are. A name set twice has its first value, as
// getenv() finds it.
std::map<std::string, std::string, std::less<>> environment_values(std::string_view bytes,
                                                                   std::span<const std::string_view> names);

}  // namespace plexa::platform::proc
