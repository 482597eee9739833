/*
 * Reports the Windows registry settings that govern fullscreen optimisations for the game, and
 * removes the token that disables them from the current user's entry. Both commands reach the
 * registry through `settings_hive`; the facts command only reads, while the fix checks the path
 * and the entry, writes a backup record and only then changes the value. The text helpers share
 * one way of splitting words, so a token that the facts show is also one the fix can remove. A
 * registry change that fails rolls the backup file back to what it was.
 */
#include "ingame/fullscreen.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

#include "manifest/commands/commands.hpp"
#include "common/files.hpp"
#include "ingame/hive.hpp"
#include "core/ipc.hpp"
#include "core/core.hpp"
#include "core/status.hpp"

namespace plexa {
namespace {

using platform::RegHive;
using platform::RegType;

constexpr std::string_view game_store_key = "System\\GameConfigStore";
constexpr std::string_view build_key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// Kept in lower case with its leading backslash, since `fullscreen_is_game_path` folds the end of
// a path to that form before it compares.
constexpr std::string_view game_file = "\\league of legends.exe";
constexpr std::string_view backup_name = "fullscreen-backup.json";
constexpr std::size_t backup_max_bytes = 1 << 20;
// What one enumeration step can return: a name of 1024 UTF-16 units with its
// terminator, data of 4096 bytes.
constexpr std::size_t name_max_units = 1023;
constexpr std::size_t data_max_bytes = 4096;

// Folds A to Z only, whatever the locale; bytes of non-ASCII characters must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Counts the UTF-16 units of UTF-8 text without converting it: continuation bytes add nothing, a
// lead byte adds one, and the lead byte of a four-byte sequence adds a second. So C3 A9 counts 1
// and F0 9F 98 80 counts 2.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;  // each scalar
    if ((c & 0xF8) == 0xF0) ++units;  // a surrogate pair
  }
  return units;
}

// The size in bytes the value would have in a Windows registry: strings count as UTF-16 with one
// terminator, added here if the data lacks it, other types as they are. 2047 ASCII characters
// without a terminator give (2047 + 1) * 2 = 4096, which just fits `data_max_bytes`.
std::size_t stored_size(const platform::RegValue& value) {
  if (value.type != RegType::sz && value.type != RegType::expand_sz) return value.data.size();
  const bool terminated = !value.data.empty() && value.data.back() == '\0';
  return (utf16_units(value.data) + (terminated ? 0 : 1)) * 2;
}

std::string without_trailing_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::optional<std::uint32_t> dword_or_null(platform::Registry& registry, std::string_view name) {
  return platform::registry_read_dword(registry, RegHive::current_user, game_store_key, name);
}

// Nothing becomes JSON null, so the key stays in the object and the page can tell "not set" from
// 0.
common::OrderedJson nullable(std::optional<std::uint32_t> value) {
  return value ? common::OrderedJson(*value) : common::OrderedJson();
}

// Appends to `entries`, so the caller's order of calls is the order of the hives in the list. A
// hive whose values cannot be listed adds nothing and is no error.
void list_entries(platform::Registry& registry, RegHive hive, std::string_view hive_name,
                  common::OrderedJson& entries) {
  auto values = registry.list_values(hive, layers_key);
  if (!values) return;
  for (const auto& [name, value] : *values) {
    // An oversized value ends the listing of this hive instead of being skipped, even when it is
    // not a game entry; what was collected before it stays.
    if (utf16_units(name) > name_max_units || stored_size(value) > data_max_bytes) break;
    if (value.type != RegType::sz || !fullscreen_is_game_path(name)) continue;
    // NUL is not white space to `fullscreen_words`: left on, it would stick to the last word and
    // hide a token standing there.
    const std::string data = without_trailing_nuls(value.data);
    common::OrderedJson entry;
    entry["hive"] = hive_name;
    entry["path"] = name;
    entry["data"] = data;
    entry["hasToken"] = fullscreen_has_token(data);
    entries.push_back(std::move(entry));
  }
}

// The HKCU entry's text: REG_SZ only.
std::optional<std::string> current_user_entry(platform::Registry& registry, std::string_view path) {
  auto value = registry.get_value(RegHive::current_user, layers_key, path);
  // A missing value and one of another type look the same to the caller, so `fullscreen_fix` gives
  // the same failure text for both.
  if (!value || value->type != RegType::sz) return std::nullopt;
  return without_trailing_nuls(value->data);
}

std::string backup_record(std::uint64_t now_ms, std::string_view old, std::string_view path) {
  common::OrderedJson record;
  record["at"] = now_ms;
  record["hive"] = "HKCU";
  record["key"] = layers_key;
  record["old"] = old;
  record["value"] = path;
  // With `replace`, bytes that are not valid UTF-8 are written as U+FFFD; the default handler
  // would throw on them.
  return record.dump(2, ' ', false, common::OrderedJson::error_handler_t::replace);
}

}  // namespace

// The words are views into `text`, which must outlive them. Malformed UTF-8 decodes to a negative
// `c` and counts as part of a word.
std::vector<std::string_view> fullscreen_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  int32_t at = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (at < length) {
    // `U8_NEXT` moves `at` past the character, so its start is kept first. In "a b" the space has
    // `here` = 1 and `at` = 2, and the word is cut as bytes 0 to 1.
    const int32_t here = at;
    UChar32 c = 0;
    U8_NEXT(text.data(), at, length, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && in_word) {
      words.push_back(text.substr(start, static_cast<std::size_t>(here) - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = static_cast<std::size_t>(here);
      in_word = true;
    }
  }
  // A word that runs to the end of the text meets no space to close it.
  if (in_word) words.push_back(text.substr(start));
  return words;
}

// Only a whole word counts, in any ASCII case; a longer word that contains the token does not.
bool fullscreen_has_token(std::string_view text) {
  for (std::string_view word : fullscreen_words(text)) {
    if (ascii_iequal(word, fullscreen_token)) return true;
  }
  return false;
}

// Drops every copy of the token and joins the rest with single spaces, so other white space is not
// preserved. "~ DISABLEDXMAXIMIZEDWINDOWEDMODE HIGHDPIAWARE" becomes "~ HIGHDPIAWARE"; without the
// last word only "~" is left and the result is nothing.
std::optional<std::string> fullscreen_without_token(std::string_view text) {
  std::vector<std::string_view> kept;
  bool only_markers = true;
  for (std::string_view word : fullscreen_words(text)) {
    if (ascii_iequal(word, fullscreen_token)) continue;
    kept.push_back(word);
    if (word != "~") only_markers = false;
  }
  if (kept.empty() || only_markers) return std::nullopt;
  return fmt::format("{}", fmt::join(kept, " "));
}

bool fullscreen_is_game_path(std::string_view path) {
  // Keeps the subtraction below from wrapping. It also refuses the bare file name, which is one
  // byte shorter than `game_file`.
  if (path.size() < game_file.size()) return false;
  std::string tail(path.substr(path.size() - game_file.size()));
  for (char& c : tail) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == game_file;
}

std::optional<std::uint32_t> fullscreen_parse_build(std::string_view text) {
  // `from_chars` takes no plus sign, so one is removed here; a second one still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Parsing stops at the first character that is not a digit, so the end is checked too: "19045"
  // gives 19045, while "19045a" and numbers above 4294967295 give nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Has no failure result: what cannot be read shows up as null or as a missing list entry.
common::OrderedJson fullscreen_facts(platform::Registry& registry) {
  common::OrderedJson entries = common::OrderedJson::array();
  list_entries(registry, RegHive::current_user, "HKCU", entries);
  list_entries(registry, RegHive::local_machine, "HKLM", entries);
  std::optional<std::uint32_t> build;
  if (auto value = registry.get_value(RegHive::local_machine, build_key, "CurrentBuildNumber");
      value && value->type == RegType::sz) {
    build = fullscreen_parse_build(without_trailing_nuls(value->data));
  }
  common::OrderedJson facts;
  facts["fseBehaviorMode"] = nullable(dword_or_null(registry, "GameDVR_FSEBehaviorMode"));
  facts["fseBehavior"] = nullable(dword_or_null(registry, "GameDVR_FSEBehavior"));
  facts["honorUserFseBehaviorMode"] = nullable(dword_or_null(registry, "GameDVR_HonorUserFSEBehaviorMode"));
  facts["dxgiHonorFseWindowsCompatible"] = nullable(dword_or_null(registry, "GameDVR_DXGIHonorFSEWindowsCompatible"));
  facts["perExe"] = std::move(entries);
  facts["windowsBuild"] = nullable(build);
  // The desktop has no notification state of a full-screen Direct3D program.
  facts["quns"] = nullptr;
  return facts;
}

void fullscreen_remove_stale(const std::filesystem::path& store_dir) {
  common::remove_stale_temporaries(store_dir, backup_name);
}

// All refusals come before the first write, so a refused call leaves both the registry and the
// backup file as they were.
std::expected<std::string, std::string> fullscreen_fix(platform::Registry& registry,
                                                       const std::filesystem::path& store_dir, std::string_view path,
                                                       std::uint64_t now_ms) {
  if (!fullscreen_is_game_path(path)) return std::unexpected(std::string("not League's game executable"));
  const auto old = current_user_entry(registry, path);
  if (!old) return std::unexpected(std::string("no such value in HKCU"));
  if (!fullscreen_has_token(*old)) {
    return std::unexpected(std::string("the value does not carry the fullscreen-optimisations flag"));
  }
  // Tried ahead of the backup, so that a key that cannot be opened does not cost the earlier
  // record.
  if (!registry.open_key(RegHive::current_user, layers_key)) {
    return std::unexpected(std::string("could not open the key for writing"));
  }
  // The record of the old text comes first: no change without it. The
  // record it replaces is kept until the change has been made.
  const std::filesystem::path backup = store_dir / backup_name;
  const auto previous = common::read_file_bounded(backup, backup_max_bytes);
  if (auto written = common::atomic_write(backup, backup_record(now_ms, *old, path)); !written) {
    return std::unexpected(fmt::format("the backup could not be written: {}", written.error()));
  }
  // Nothing here means the whole value is deleted, rather than left behind with an empty text or a
  // lone marker.
  const auto remaining = fullscreen_without_token(*old);
  const auto changed = remaining ? registry.set_value(RegHive::current_user, layers_key, path,
                                                      platform::RegValue::text(*remaining), false)
                                 : registry.delete_value(RegHive::current_user, layers_key, path);
  if (!changed) {
    // The change did not happen, so the new record must not stay: the earlier one is put back, or
    // the file removed if none was read. Errors here are ignored, because the caller needs the
    // reason of the failed registry write.
    if (previous) {
      (void)common::atomic_write(backup, *previous);
    } else {
      std::error_code ignored;
      std::filesystem::remove(backup, ignored);
    }
    return std::unexpected(fmt::format("the write failed ({})", changed.error()));
  }
  return *old;
}

namespace commands {

CommandResult cmd_fullscreen_facts(const CommandCall& call, const FullscreenFactsArgs&) {
  auto hive = settings_hive(call.app);
  if (!hive) return std::unexpected(hive.error());
  return fullscreen_facts(**hive);
}

CommandResult cmd_fullscreen_fix(const CommandCall& call, const FullscreenFixArgs& args) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  auto hive = settings_hive(call.app);
  // A missing hive is folded into the same result as a failed fix, so both reach the log line
  // below. The early returns above are not logged.
  std::expected<std::string, std::string> fixed =
      hive ? fullscreen_fix(**hive, (*core)->store_dir, args.path, (*core)->clock->now_unix_ms())
           : std::unexpected(hive.error());
  if (!fixed) {
    status_log_to(call.app, "fullscreen",
                  fmt::format("could not turn fullscreen optimisations back on for {}: {}", args.path, fixed.error()));
    return std::unexpected(fixed.error());
  }
  status_log_to(call.app, "fullscreen",
                fmt::format("turned fullscreen optimisations back on for {} (HKCU Layers; old value \"{}\" backed up)",
                            args.path, *fixed));
  return common::Json();
}

}  // namespace commands
}  // namespace plexa
