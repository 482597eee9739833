#include "common/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plexa::common {
namespace {

std::unexpected<std::string> os_failure(int errno_value) {
  return std::unexpected(os_error_text(errno_value));
}

std::unexpected<std::string> last_os_failure() { return os_failure(errno); }

// Closes a descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now and reports the result (close can report a failed write-back).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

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

std::expected<void, int> write_temporary(Fd& fd, std::string_view bytes, std::filesystem::perms mode) {
  if (auto written = write_all(fd.get(), bytes); !written) {
    return written;
  }
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0 || ::fsync(fd.get()) != 0 || fd.close() != 0) {
    return std::unexpected(errno);
  }
  return {};
}

// Makes a finished rename durable. Best effort: the new content is already
// in place, and some file systems cannot sync a folder.
void sync_folder(const std::filesystem::path& folder) {
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) {
    ::fsync(dir.get());
  }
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

std::expected<void, int> atomic_write_os(const std::filesystem::path& target, std::string_view bytes,
                                         std::filesystem::perms mode) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // mkostemp fills in the X's in place.
  std::string name = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();

  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(errno);
  }
  auto written = write_temporary(fd, bytes, mode);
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
