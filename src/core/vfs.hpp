// The page file store: the pages' persistent data as small named text files
// in one flat folder (the roaming data folder's `userData`). The pages reach
// it through the `vfs_*` commands; the host writes into it with the same name
// rule and the same atomic replacement (`vfs_write_file`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "framework/event_target.hpp"

namespace plexa {

inline constexpr std::size_t vfs_name_max_bytes = 128;
// Files up to this size are "small": `vfs_load` returns their texts.
inline constexpr std::uintmax_t vfs_small_max_bytes = 0x40000;
// The largest text `vfs_write` takes and the largest file `vfs_read_raw`
// returns; larger entries are listed by nobody.
inline constexpr std::uintmax_t vfs_store_limit_bytes = 0x2000000;
// A name that holds this is never listed: earlier versions wrote each
// write's temporary as "<name>.tmp-vfs.XXXXXX".
inline constexpr std::string_view vfs_temp_marker = ".tmp-vfs";

// A store name: 1 to 128 bytes of ASCII letters, digits, '-', '.', '_', and
// neither "." nor "..". Case is kept, not folded.
bool vfs_name_ok(std::string_view name);

// Whether the store cannot tell a file named `name` from a write's
// temporary (of atomic_write, or holding the marker above): the listing
// leaves such names out and the sweep at start may remove them, so no write
// takes them.
bool vfs_name_is_temporary(std::string_view name);

// The store folder joined with `name`, or "vfs: bad name <name>".
std::expected<std::filesystem::path, std::string> vfs_path(const std::filesystem::path& dir,
                                                           std::string_view name);

// Replaces the store file `name` with `text` (created with its folder when
// missing) through common's atomic_write: the text goes to a locked
// temporary file of its own, unique per write, and one rename publishes it,
// so readers and concurrent writers of the same name never see a mix.
// Errors: "vfs: bad name <name>", "vfs: bad name <name>: the store names its
// temporary files so" (vfs_name_is_temporary), "vfs: <name> is larger than
// 33554432 bytes", or the platform's error text.
std::expected<void, std::string> vfs_write_file(const std::filesystem::path& dir, std::string_view name,
                                                std::string_view text);

// At start: removes the temporaries that writes killed part way left in the
// store folder (those of a write still under way stay), and those an earlier
// version's killed writes left.
void vfs_remove_stale(const std::filesystem::path& dir);

// Every small store entry that reads as UTF-8, name -> text (keys in
// ascending byte order); an unreadable folder gives {}. Entries are plain
// files with store names that are no temporary's (vfs_name_is_temporary);
// links, folders and anything else are left out.
common::Json vfs_load_dir(const std::filesystem::path& dir);

// The names of the large store entries (262145 to 33554432 bytes), in
// ascending byte order; an unreadable folder gives [].
common::Json vfs_large_dir(const std::filesystem::path& dir);

// One store file's bytes, checked to be UTF-8 text. The size is checked
// before the file is read whole.
std::expected<std::vector<std::uint8_t>, std::string> vfs_read_file(const std::filesystem::path& dir,
                                                                    std::string_view name);

// Removes one store file; a missing file counts as removed.
std::expected<void, std::string> vfs_remove_file(const std::filesystem::path& dir, std::string_view name);

// The delivery filter of `vfs:changed` for a listener bound to
// `listener_target`: every listener hears the change but those bound to the
// caller's one window, webview or webview window (those for any target, for
// anything labelled like the caller or for the application hear it too).
bool vfs_not_caller(std::string_view caller_label, const fw::EventTarget& listener_target);

}  // namespace plexa
