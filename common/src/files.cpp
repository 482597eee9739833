#include "common/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace plexa::common {
namespace {

std::unexpected<std::string> os_failure(int errno_value) {
  return std::unexpected(os_error_text(errno_value));
}

std::unexpected<std::string> last_os_failure() { return os_failure(errno); }

// Writes everything; the OS error number on failure.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporaryUniqueChars = 6;  // mkostemp's X's

// Whether `file` is a temporary of atomic_write for the record `name` (of
// any record when `name` is empty).
bool temporary_name(std::string_view file, std::string_view name) {
  const std::size_t tail = kTemporaryMark.size() + kTemporaryUniqueChars;
  if (file.size() <= 1 + tail || file.front() != '.') return false;
  const std::string_view record = file.substr(1, file.size() - 1 - tail);
  const std::string_view unique = file.substr(file.size() - kTemporaryUniqueChars);
  return file.substr(file.size() - tail, kTemporaryMark.size()) == kTemporaryMark &&
         std::ranges::all_of(unique, [](unsigned char c) { return std::isalnum(c) != 0; }) &&
         (name.empty() ? !record.empty() : record == name);
}

// A fresh temporary for `target`, created and locked. A sweep may remove the
// name between the creation and the lock: such a file is dropped and
// another one made.
std::expected<std::pair<Fd, std::string>, int> locked_temporary(const std::filesystem::path& folder,
                                                                const std::filesystem::path& target) {
  for (;;) {
    // mkostemp fills in the X's in place.
    std::string name =
        (folder / fmt::format(".{}{}{}", target.filename().string(), kTemporaryMark,
                              std::string(kTemporaryUniqueChars, 'X')))
            .string();
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) {
      return std::unexpected(errno);
    }
    struct stat info {};
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        ::unlink(name.c_str());
        return std::unexpected(error);
      }
    }
    if (::fstat(fd.get(), &info) != 0) {
      const int error = errno;
      ::unlink(name.c_str());
      return std::unexpected(error);
    }
    if (info.st_nlink > 0) {
      return std::pair{std::move(fd), std::move(name)};
    }
  }
}

// Removes the temporary at `path` unless its writer still holds the lock it
// took at the creation; a dead writer's lock went with its process.
void remove_if_writer_gone(const std::filesystem::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return;
  }
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd.get(), &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && S_ISREG(opened.st_mode) &&
      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
    ::unlink(path.c_str());
  }
}

std::expected<void, int> write_temporary(Fd& fd, std::string_view bytes, std::filesystem::perms mode) {
  if (auto written = write_all(fd.get(), bytes); !written) {
    return written;
  }
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0 || ::fsync(fd.get()) != 0 || fd.close() != 0) {
    return std::unexpected(errno);
  }
  return {};
}

}  // namespace

std::string os_error_text(int errno_value) {
  // strerrordesc_np gives the untranslated text, whatever locale the
  // program (GTK sets it from the environment) runs in.
  const char* message = ::strerrordesc_np(errno_value);
  if (message == nullptr) {
    return fmt::format("Unknown error {} (os error {})", errno_value, errno_value);
  }
  return fmt::format("{} (os error {})", message, errno_value);
}

// Makes a finished rename durable. Best effort: the new content is already
// in place, and some file systems cannot sync a folder.
void sync_folder(const std::filesystem::path& folder) {
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) {
    ::fsync(dir.get());
  }
}

std::expected<void, int> atomic_write_os(const std::filesystem::path& target, std::string_view bytes,
                                         std::filesystem::perms mode) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  auto temporary = locked_temporary(folder, target);
  if (!temporary) {
    return std::unexpected(temporary.error());
  }
  auto& [fd, name] = *temporary;
  // The lock lives on in a second descriptor until after the rename: closing
  // `fd` reports a failed write-back, which must come before the rename.
  // Close-on-exec as every descriptor here: a program started meanwhile must
  // neither get the file nor keep its lock.
  const Fd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  auto written = lock.get() >= 0 ? write_temporary(fd, bytes, mode) : std::unexpected(errno);
  if (written && std::rename(name.c_str(), target.c_str()) != 0) {
    written = std::unexpected(errno);
  }
  if (!written) {
    ::unlink(name.c_str());
    return written;
  }
  sync_folder(folder);
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view name) {
  std::error_code error;
  for (auto entry = std::filesystem::directory_iterator(folder, error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    if (temporary_name(entry->path().filename().string(), name)) {
      remove_if_writer_gone(entry->path());
    }
  }
}

void remove_stale_temporaries_below(const std::filesystem::path& root) {
  std::error_code error;
  for (auto entry = std::filesystem::recursive_directory_iterator(root, error);
       !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
    if (temporary_name(entry->path().filename().string(), {})) {
      remove_if_writer_gone(entry->path());
    }
  }
}

bool is_atomic_write_temporary(std::string_view file_name) { return temporary_name(file_name, {}); }

std::expected<void, std::string> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                              std::filesystem::perms mode) {
  if (auto written = atomic_write_os(target, bytes, mode); !written) {
    return os_failure(written.error());
  }
  return {};
}

std::expected<std::string, std::string> read_file_bounded(const std::filesystem::path& path,
                                                          std::size_t max_bytes) {
  // O_NONBLOCK keeps open() from waiting for a writer on a FIFO; it does
  // nothing for regular files.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    return last_os_failure();
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return last_os_failure();
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(std::string(kNotRegularFile));
  }
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    return std::unexpected(std::string(kFileTooLarge));
  }
  // The file may grow after fstat: read at most one byte past the limit to
  // notice that.
  std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (used > max_bytes) {
        return std::unexpected(std::string(kFileTooLarge));
      }
      content.resize(std::min(max_bytes + 1, used + std::max<std::size_t>(used, 4096)));
    }
    const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_os_failure();
    }
    if (n == 0) {
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& path) {
  // Walk down from the root, creating what is missing.
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) {
      // mkdir applies the umask; the folder must be 0700 exactly.
      if (::chmod(current.c_str(), 0700) != 0) {
        return last_os_failure();
      }
      continue;
    }
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(current.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) {
        continue;
      }
      return os_failure(ENOTDIR);
    }
    return os_failure(error);
  }
  return {};
}

}  // namespace plexa::common
