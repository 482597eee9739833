#pragma once

#include <unistd.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace plexa::common {

// An open file descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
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

// The platform's text for an OS error: the system's (English) message, a
// space, then "(os error N)", e.g. "No such file or directory (os error 2)".
// Every OS failure below is reported in this form.
[[nodiscard]] std::string os_error_text(int errno_value);

// Replaces `target` with `bytes` so that readers see either the old or the
// new content, never a part: the bytes go to a fresh temporary file beside
// the target (".<name>.tmp-XXXXXX", created exclusively), are flushed to disk,
// get `mode`, and the temporary is renamed over the target. On failure the
// temporary is removed and the target is left as it was. The writer holds a
// lock (flock) on the temporary from its creation until after the rename, so
// remove_stale_temporaries can tell a live writer's file from a dead one's.
[[nodiscard]] std::expected<void, std::string> atomic_write(
    const std::filesystem::path& target, std::string_view bytes,
    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

// Removes the temporaries that atomic_write left in `folder` for the record
// `name` when its writer ended before the rename (a crash, a kill). A
// temporary whose writer is still at work, in this process or another, is
// kept. Best effort: a folder that cannot be read is left as it is.
void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view name);

// As remove_stale_temporaries, for every record in `root` and in the folders
// below it: for a store that owns its whole tree.
void remove_stale_temporaries_below(const std::filesystem::path& root);

// Whether `file_name` is the name of a temporary of atomic_write (of any
// record), which a store's listing leaves out.
[[nodiscard]] bool is_atomic_write_temporary(std::string_view file_name);

// Makes the renames and new entries of a folder durable (fsync of the
// folder). Best effort: some file systems cannot sync a folder.
void sync_folder(const std::filesystem::path& folder);

// As atomic_write, failing with the OS error number (for callers that sort
// failures by cause, such as a full disk).
[[nodiscard]] std::expected<void, int> atomic_write_os(
    const std::filesystem::path& target, std::string_view bytes,
    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

// Error texts of read_file_bounded besides OS errors.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline constexpr std::string_view kFileTooLarge = "file too large";

// Reads a whole file of at most `max_bytes` bytes. Symbolic links are
// followed, but the file itself must be a regular file (kNotRegularFile
// otherwise; a FIFO or device is never read and never blocks). A file larger
// than `max_bytes` gives kFileTooLarge without being read whole.
[[nodiscard]] std::expected<std::string, std::string> read_file_bounded(const std::filesystem::path& path,
                                                                        std::size_t max_bytes);

// Creates `path` and any missing parents; every folder it creates gets mode
// 0700 (whatever the umask). Existing folders are left as they are.
[[nodiscard]] std::expected<void, std::string> create_private_dirs(const std::filesystem::path& path);

}  // namespace plexa::common
