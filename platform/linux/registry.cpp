// The file-backed hive (docs/registry.md).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"

namespace plexa::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecordMaxBytes = 16 * 1024 * 1024;
constexpr std::string_view kRecordFile = "key.json";
// Longer encoded names are replaced by their digest, so that no folder name
// passes the file system's limit of 255 bytes.
constexpr std::size_t kEncodedNameMax = 200;
// Folders that are no key (key folders start with a letter): a key being
// made, under its temporary name until the rename, and a removed tree until
// its removal ends. mkdtemp fills the six X.
constexpr std::string_view kNewKeyFolder = "~new-XXXXXX";
constexpr std::string_view kRemovedTreeFolder = "~del-XXXXXX";

bool unfinished_key_folder(const std::string& name) {
  return std::ranges::any_of(std::array{kNewKeyFolder, kRemovedTreeFolder}, [&](std::string_view pattern) {
    return name.size() == pattern.size() && name.starts_with(pattern.substr(0, pattern.find('X')));
  });
}

// Removes the key folders a writer killed while making or removing a key
// left in the hive at `root`. Only under the hive's lock: then no write is in
// flight.
void remove_unfinished_key_folders(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto entry = fs::recursive_directory_iterator(root, error);
       !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    if (unfinished_key_folder(entry->path().filename().string())) {
      found.push_back(entry->path());
      entry.disable_recursion_pending();
    }
  }
  for (const auto& folder : found) fs::remove_all(folder, error);
}

std::uint32_t error_from_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return reg_error::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
      return reg_error::access_denied;
    case ENOSPC:
    case EDQUOT:
      return reg_error::disk_full;
    default:
      return reg_error::io_failed;
  }
}

std::unexpected<std::uint32_t> failure(int error) { return std::unexpected(error_from_errno(error)); }

bool plain_folder_byte(unsigned char c) {
  const bool kept = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  return !kept;
}

// The folder of one key name: "k" and the upper-cased name with every byte
// but A-Z, 0-9, "_" and "-" percent-encoded, so that "", ".", "..", "/" and
// "\" stay inside their parent; a long one becomes "h" and the SHA-256 of the
// upper-cased name.
std::string folder_name(const std::string& folded) {
  std::string encoded = "k" + common::percent_encode(folded, plain_folder_byte);
  if (encoded.size() <= kEncodedNameMax) return encoded;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(folded.data());
  const auto digest = common::sha256({bytes, folded.size()});
  return "h" + common::hex_encode({digest.data(), digest.size()});
}

struct KeyPath {
  fs::path folder;
  // The names as given, from the hive down.
  std::vector<std::string> names;
};

// What an operation does with the hive: only a write makes a hive that is
// not there yet; a read finds nothing in it and a removal nothing to remove.
enum class HiveAccess { read, remove, write };

// Holds the hive's lock (flock on `.lock`) for one operation. Every open
// descriptor has its own lock, so threads of one process exclude each other
// as other processes do. Without the hive's folder a read or a removal gets
// ENOENT and makes nothing.
class HiveLock {
 public:
  HiveLock(const fs::path& root, HiveAccess access) {
    if (access == HiveAccess::write) {
      if (auto made = common::create_private_dirs(root); !made) {
        error_ = errno != 0 ? errno : EIO;
        return;
      }
    }
    fd_ = ::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (::flock(fd_, access == HiveAccess::read ? LOCK_SH : LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        return;
      }
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;

  // 0 when held, else the OS error.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

class FileRegistry final : public Registry {
 public:
  // Under the hive's lock no write is in flight, in this process or another:
  // every temporary record and key folder found is a dead writer's.
  explicit FileRegistry(fs::path root) : root_(std::move(root)) {
    std::error_code missing;
    if (!fs::is_directory(root_, missing)) return;
    HiveLock lock(root_, HiveAccess::remove);
    if (lock.error() != 0) return;
    remove_unfinished_key_folders(root_);
    common::remove_stale_temporaries_below(root_);
  }

  RegResult<void> open_key(RegHive hive, std::string_view key) override {
    return with_key(hive, key, HiveAccess::read, [](const KeyPath& path) { return folder_exists(path.folder); });
  }

  RegResult<void> create_key(RegHive hive, std::string_view key) override {
    return with_key(hive, key, HiveAccess::write, [&](const KeyPath& path) { return create_folders(hive, path); });
  }

  RegResult<RegValue> get_value(RegHive hive, std::string_view key, std::string_view name) override {
    return with_key(hive, key, HiveAccess::read, [&](const KeyPath& path) -> RegResult<RegValue> {
      auto record = read_record(path);
      if (!record) return std::unexpected(record.error());
      const RegNamedValue* value = record->find(name);
      if (value == nullptr) return std::unexpected(reg_error::not_found);
      return value->value;
    });
  }

  RegResult<std::vector<RegNamedValue>> list_values(RegHive hive, std::string_view key) override {
    return with_key(hive, key, HiveAccess::read, [](const KeyPath& path) -> RegResult<std::vector<RegNamedValue>> {
      auto record = read_record(path);
      if (!record) return std::unexpected(record.error());
      return std::move(record->values);
    });
  }

  RegResult<void> set_value(RegHive hive, std::string_view key, std::string_view name, const RegValue& value,
                            bool create_key) override {
    if (auto checked = registry_check_value(name, value); !checked) return checked;
    return with_key(hive, key, HiveAccess::write, [&](const KeyPath& path) -> RegResult<void> {
      if (create_key) {
        if (auto made = create_folders(hive, path); !made) return made;
      }
      auto record = read_record(path);
      if (!record) return std::unexpected(record.error());
      record->set(name, value);
      return write_record(path.folder, *record);
    });
  }

  RegResult<void> delete_value(RegHive hive, std::string_view key, std::string_view name) override {
    return removal(hive, key, [&](const KeyPath& path) -> RegResult<void> {
      auto record = read_record(path);
      if (!record) return record.error() == reg_error::not_found ? RegResult<void>{} : std::unexpected(record.error());
      if (!record->erase(name)) return {};
      return write_record(path.folder, *record);
    });
  }

  RegResult<void> delete_tree(RegHive hive, std::string_view key) override {
    return removal(hive, key, [](const KeyPath& path) -> RegResult<void> {
      if (path.names.empty()) return std::unexpected(reg_error::invalid_parameter);
      if (auto exists = folder_exists(path.folder); !exists) {
        return exists.error() == reg_error::not_found ? RegResult<void>{} : exists;
      }
      return remove_folder(path.folder);
    });
  }

  RegResult<void> prune_key(RegHive hive, std::string_view key) override {
    return removal(hive, key, [](const KeyPath& path) -> RegResult<void> {
      if (path.names.empty()) return std::unexpected(reg_error::invalid_parameter);
      fs::path folder = path.folder;
      for (std::size_t depth = path.names.size(); depth > 0; --depth, folder = folder.parent_path()) {
        auto record = read_record({folder, {path.names.begin(), path.names.begin() + static_cast<std::ptrdiff_t>(depth)}});
        if (!record) return record.error() == reg_error::not_found ? RegResult<void>{} : std::unexpected(record.error());
        if (!record->values.empty() || has_subkey(folder)) return {};
        if (auto removed = remove_folder(folder); !removed) return removed;
      }
      return {};
    });
  }

 private:
  // Resolves the key's path and runs `action` on it under the hive's lock.
  // Without the hive a read fails with not_found.
  template <typename Action>
  auto with_key(RegHive hive, std::string_view key, HiveAccess access, Action&& action) const
      -> decltype(action(std::declval<const KeyPath&>())) {
    auto path = resolve(hive, key);
    if (!path) return std::unexpected(path.error());
    HiveLock lock(root_, access);
    if (lock.error() != 0) return failure(lock.error());
    return action(*path);
  }

  // A removal: without the hive there is nothing to remove.
  template <typename Action>
  RegResult<void> removal(RegHive hive, std::string_view key, Action&& action) const {
    if (auto path = resolve(hive, key); path && !fs::exists(root_)) return {};
    return with_key(hive, key, HiveAccess::remove, std::forward<Action>(action));
  }

  RegResult<KeyPath> resolve(RegHive hive, std::string_view key) const {
    auto names = registry_key_names(key);
    if (!names) return std::unexpected(reg_error::invalid_parameter);
    KeyPath path{root_ / (hive == RegHive::current_user ? "HKCU" : "HKLM"), std::move(*names)};
    for (const std::string& name : path.names) path.folder /= folder_name(*registry_name_key(name));
    return path;
  }

  static RegResult<void> folder_exists(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return failure(errno);
    if (!S_ISDIR(info.st_mode)) return std::unexpected(reg_error::corrupt);
    return {};
  }

  // Whether the key folder holds another key; a folder that cannot be
  // listed is taken to hold one.
  static bool has_subkey(const fs::path& folder) {
    std::error_code error;
    for (auto entry = fs::directory_iterator(folder, error); !error && entry != fs::end(entry);
         entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      if ((name.starts_with('k') || name.starts_with('h')) && name != kRecordFile) return true;
    }
    return static_cast<bool>(error);
  }

  // Takes the key folder out of sight in one step, then removes it at
  // leisure. What cannot be removed stays under a name that is no key.
  static RegResult<void> remove_folder(const fs::path& folder) {
    std::string hidden = (folder.parent_path() / kRemovedTreeFolder).string();
    if (::mkdtemp(hidden.data()) == nullptr) return failure(errno);
    const fs::path target = fs::path(hidden) / "key";
    if (::rename(folder.c_str(), target.c_str()) != 0) {
      const int error = errno;
      ::rmdir(hidden.c_str());
      return failure(error);
    }
    std::error_code ignored;
    fs::remove_all(hidden, ignored);
    return {};
  }

  // The record of an existing key; a key folder without a record file has
  // no values yet.
  static RegResult<RegKeyRecord> read_record(const KeyPath& path) {
    if (auto exists = folder_exists(path.folder); !exists) return std::unexpected(exists.error());
    auto text = common::read_file_bounded(path.folder / kRecordFile, kRecordMaxBytes);
    if (!text) {
      struct stat info {};
      if (::lstat((path.folder / kRecordFile).c_str(), &info) != 0 && errno == ENOENT) {
        return RegKeyRecord{path.names.empty() ? std::string() : path.names.back(), {}};
      }
      return std::unexpected(text.error() == common::kFileTooLarge || text.error() == common::kNotRegularFile
                                 ? reg_error::corrupt
                                 : reg_error::io_failed);
    }
    auto record = registry_parse_record(*text);
    if (!record) return std::unexpected(reg_error::corrupt);
    return std::move(*record);
  }

  static RegResult<void> write_record(const fs::path& folder, const RegKeyRecord& record) {
    if (auto written = common::atomic_write_os(folder / kRecordFile, registry_write_record(record)); !written) {
      return failure(written.error());
    }
    return {};
  }

  // Each missing key is built complete (folder and record) under a temporary
  // name and then renamed into place, so a key never shows half-made.
  RegResult<void> create_folders(RegHive hive, const KeyPath& path) const {
    fs::path folder = root_ / (hive == RegHive::current_user ? "HKCU" : "HKLM");
    if (auto made = common::create_private_dirs(folder); !made) return failure(EIO);
    const fs::path below = path.folder.lexically_relative(folder);
    auto walk = below.begin();
    for (const std::string& name : path.names) {
      const fs::path next = folder / *walk++;
      if (!folder_exists(next)) {
        std::string fresh = (folder / kNewKeyFolder).string();
        if (::mkdtemp(fresh.data()) == nullptr) return failure(errno);
        auto written = write_record(fresh, RegKeyRecord{name, {}});
        if (written && ::rename(fresh.c_str(), next.c_str()) != 0) written = failure(errno);
        if (!written) {
          std::error_code ignored;
          fs::remove_all(fresh, ignored);
          return written;
        }
      }
      folder = next;
    }
    return {};
  }

  fs::path root_;
};

}  // namespace

std::expected<fs::path, std::string> registry_default_root() {
  if (const char* root = std::getenv("PLEXA_REGISTRY_ROOT"); root != nullptr && root[0] == '/') {
    return fs::path(root);
  }
  auto local = local_app_data();
  if (!local) return std::unexpected(local.error());
  return *local / "plexa-registry";
}

std::shared_ptr<Registry> make_file_registry(fs::path root) {
  return std::make_shared<FileRegistry>(std::move(root));
}

}  // namespace plexa::platform
