/*
 * Stores pages' texts as files in one flat folder and answers the page commands that list, read,
 * write and remove them. A name given by a caller passes through vfs_path before the disk is
 * touched, and the folder listing applies the same name rule to what it finds. The commands take
 * the folder from the Core state, call the matching store function, and after a successful write
 * or removal tell the other windows. No lock is held here: readers and writers of one name are
 * kept apart by the rename in atomic_write.
 */
#include "core/vfs.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>

#include "manifest/commands/commands.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"
#include "core/core.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;

// Explicit ASCII ranges give the same answer in any locale. Neither '/' nor a zero byte passes, so
// an accepted name is a single path component.
bool name_byte_ok(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string too_large(std::string_view name) {
  return fmt::format("vfs: {} is larger than {} bytes", name, vfs_store_limit_bytes);
}

// Whether `file` is a temporary that a killed write of an earlier version
// left: "<store name>.tmp-vfs.XXXXXX".
bool earlier_temporary(std::string_view file) {
  constexpr std::size_t unique_chars = 6;
  const std::string mark = fmt::format("{}.", vfs_temp_marker);
  // Cutting the fixed-length tail is only defined for longer names, and at least one byte must
  // remain as the store name. The mark is 9 bytes, so "a.tmp-vfs.Ab12Cd" (16 bytes) is the
  // shortest form that passes; 15 bytes or fewer are turned down here.
  if (file.size() <= mark.size() + unique_chars) return false;
  const std::string_view name = file.substr(0, file.size() - mark.size() - unique_chars);
  return vfs_name_ok(name) && file.substr(name.size(), mark.size()) == mark &&
         std::ranges::all_of(file.substr(file.size() - unique_chars),
                             [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The store entries of `dir` whose listed size lies in [min, max], as
// (name, path) in listing order; nothing when the folder cannot be listed.
std::vector<std::pair<std::string, fs::path>> store_entries(const fs::path& dir, std::uintmax_t min,
                                                            std::uintmax_t max) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  // An error while advancing ends the loop, and the entries found up to then are still returned.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!vfs_name_ok(name) || vfs_name_is_temporary(name)) continue;
    // Kept apart from the iterator's error: an entry that vanishes or cannot be queried is
    // skipped, and the scan goes on.
    std::error_code entry_error;
    // Not followed: a symbolic link is never a store entry.
    if (!it->is_regular_file(entry_error) || it->is_symlink(entry_error) || entry_error) continue;
    const std::uintmax_t size = it->file_size(entry_error);
    // Both bounds are inclusive. The two callers meet without gap or overlap: 262144 bytes is
    // still small, 262145 is already large.
    if (entry_error || size < min || size > max) continue;
    found.emplace_back(std::move(name), it->path());
  }
  return found;
}

}  // namespace

bool vfs_name_ok(std::string_view name) {
  // "." and ".." consist of allowed bytes, so they need their own test: joined to the folder they
  // would name the folder itself and its parent. The empty name needs one too, since all_of is
  // true for no bytes.
  if (name.empty() || name.size() > vfs_name_max_bytes || name == "." || name == "..") return false;
  return std::ranges::all_of(name, name_byte_ok);
}

bool vfs_name_is_temporary(std::string_view name) {
  // The marker counts anywhere in the name, so "notes.tmp-vfs" is a temporary even without the six
  // characters after it.
  return name.find(vfs_temp_marker) != std::string_view::npos || common::is_atomic_write_temporary(name);
}

std::expected<fs::path, std::string> vfs_path(const fs::path& dir, std::string_view name) {
  if (!vfs_name_ok(name)) return std::unexpected(fmt::format("vfs: bad name {}", name));
  // Joining an absolute path would replace `dir`, but a name that passed the check holds no '/',
  // so the result lies directly in the folder.
  return dir / std::string(name);
}

std::expected<void, std::string> vfs_write_file(const fs::path& dir, std::string_view name,
                                                std::string_view text) {
  auto path = vfs_path(dir, name);
  if (!path) return std::unexpected(std::move(path.error()));
  // Only writing refuses these names. Reading and removing go through vfs_path alone and accept
  // them.
  if (vfs_name_is_temporary(name)) {
    return std::unexpected(fmt::format("vfs: bad name {}: the store names its temporary files so", name));
  }
  if (text.size() > vfs_store_limit_bytes) return std::unexpected(too_large(name));
  // Reached only after the name and size checks, so a refused write does not create the folder.
  if (auto made = common::create_private_dirs(dir); !made) return made;
  return common::atomic_write(*path, text);
}

void vfs_remove_stale(const fs::path& dir) {
  common::remove_stale_temporaries_below(dir);
  std::error_code error;
  for (auto entry = fs::directory_iterator(dir, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    // A file that cannot be removed is left, and the sweep continues with the next one.
    std::error_code ignored;
    if (earlier_temporary(entry->path().filename().string())) fs::remove(entry->path(), ignored);
  }
}

common::Json vfs_load_dir(const fs::path& dir) {
  std::map<std::string, std::string> texts;
  for (auto& [name, path] : store_entries(dir, 0, vfs_small_max_bytes)) {
    // The size was checked in the listing; the read takes what the file
    // holds now, within the store limit.
    auto text = common::read_file_bounded(path, vfs_store_limit_bytes);
    // One unreadable or non-UTF-8 file is left out instead of failing the whole load.
    if (!text || !common::utf8_valid(*text)) continue;
    texts.emplace(std::move(name), std::move(*text));
  }
  return common::Json(texts);
}

common::Json vfs_large_dir(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& entry : store_entries(dir, vfs_small_max_bytes + 1, vfs_store_limit_bytes)) {
    names.push_back(std::move(entry.first));
  }
  // Directory iteration has no defined order, so the names are sorted to give a stable answer.
  std::ranges::sort(names);
  return common::Json(names);
}

std::expected<std::vector<std::uint8_t>, std::string> vfs_read_file(const fs::path& dir,
                                                                    std::string_view name) {
  auto path = vfs_path(dir, name);
  if (!path) return std::unexpected(std::move(path.error()));
  // Bounded: a huge file is refused by its size, never read whole.
  auto bytes = common::read_file_bounded(*path, vfs_store_limit_bytes);
  if (!bytes) {
    if (bytes.error() == common::kFileTooLarge) return std::unexpected(too_large(name));
    if (bytes.error() == common::kNotRegularFile) {
      // A folder under this name is reported as EISDIR. Anything else that is not a regular file,
      // or can no longer be queried, becomes EINVAL.
      std::error_code ignored;
      return std::unexpected(common::os_error_text(fs::is_directory(*path, ignored) ? EISDIR : EINVAL));
    }
    return std::unexpected(std::move(bytes.error()));
  }
  if (!common::utf8_valid(*bytes)) return std::unexpected(fmt::format("vfs: {} is not UTF-8 text", name));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::expected<void, std::string> vfs_remove_file(const fs::path& dir, std::string_view name) {
  auto path = vfs_path(dir, name);
  if (!path) return std::unexpected(std::move(path.error()));
  // ENOENT is accepted so that removing twice, or before the folder exists, succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(common::os_error_text(errno));
  return {};
}

bool vfs_not_caller(std::string_view caller_label, const fw::EventTarget& listener_target) {
  using Kind = fw::EventTarget::Kind;
  const bool bound_to_one = listener_target.kind == Kind::window || listener_target.kind == Kind::webview ||
                            listener_target.kind == Kind::webview_window;
  // For the caller "main", a window target "main" gives false, while a window target "other" or a
  // target of another kind gives true.
  return !(bound_to_one && listener_target.label == caller_label);
}

}  // namespace plexa

namespace plexa::commands {

namespace {

std::expected<std::filesystem::path, std::string> store_dir(const CommandCall& call) {
  auto core = call.app.try_state<Core>();
  if (!core) return std::unexpected(std::string("the application state is not ready"));
  return core->store_dir;
}

// Tells every window but the caller's that `name` changed (`text` null after
// a removal). A failed delivery is ignored.
void announce_change(const CommandCall& call, std::string_view name, common::Json text) {
  // The null text lets a listener tell a removal from a file written empty, which arrives as "".
  common::Json payload{{"name", std::string(name)}, {"text", std::move(text)}};
  (void)call.app.emit_filter("vfs:changed", payload,
                             [caller = call.caller.window_label](const fw::EventTarget& target) {
                               return vfs_not_caller(caller, target);
                             });
}

}  // namespace

CommandResult cmd_vfs_load(const CommandCall& call, const VfsLoadArgs&) {
  auto dir = store_dir(call);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return Answer(vfs_load_dir(*dir));
}

CommandResult cmd_vfs_large(const CommandCall& call, const VfsLargeArgs&) {
  auto dir = store_dir(call);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Names only; a page gets the text of a large entry through cmd_vfs_read_raw.
  return Answer(vfs_large_dir(*dir));
}

CommandResult cmd_vfs_read_raw(const CommandCall& call, const VfsReadRawArgs& args) {
  auto dir = store_dir(call);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto bytes = vfs_read_file(*dir, args.name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Answer(std::in_place_type<Bytes>, std::move(*bytes));
}

CommandResult cmd_vfs_write(const CommandCall& call, const VfsWriteArgs& args) {
  auto dir = store_dir(call);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto written = vfs_write_file(*dir, args.name, args.text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Announced only once the new text is in place, so no window hears of a write that failed.
  announce_change(call, args.name, args.text);
  return Answer(common::Json(nullptr));
}

CommandResult cmd_vfs_remove(const CommandCall& call, const VfsRemoveArgs& args) {
  auto dir = store_dir(call);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto removed = vfs_remove_file(*dir, args.name); !removed)
    return std::unexpected(std::move(removed.error()));
  // Also sent when the file was already missing, because vfs_remove_file counts that as success.
  announce_change(call, args.name, nullptr);
  return Answer(common::Json(nullptr));
}

}  // namespace plexa::commands
