// Fullscreen optimisations for League's game: what the hive says about them
// (`fullscreen_facts`) and taking the compatibility-layer token that turns
// them off out of the current user's entry for the game (`fullscreen_fix`),
// with a record of the old text in `fullscreen-backup.json` of the page file
// store. Category `fullscreen`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/registry.hpp"

namespace plexa {

inline constexpr std::string_view layers_key = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
inline constexpr std::string_view fullscreen_token = "DISABLEDXMAXIMIZEDWINDOWEDMODE";

// The words of a Layers text, split at Unicode white space.
std::vector<std::string_view> fullscreen_words(std::string_view text);
bool fullscreen_has_token(std::string_view text);
// The text without the token; nothing when the entry goes (no word left, or
// only "~" markers).
std::optional<std::string> fullscreen_without_token(std::string_view text);
// A path of League's game executable ("...\League of Legends.exe", either
// slash, any ASCII case).
bool fullscreen_is_game_path(std::string_view path);
// The build number text as a number (an optional leading "+").
std::optional<std::uint32_t> fullscreen_parse_build(std::string_view text);

common::OrderedJson fullscreen_facts(platform::Registry& registry);

// Removes what a fix killed while writing its backup record into
// `store_dir` left behind; at start.
void fullscreen_remove_stale(const std::filesystem::path& store_dir);

// Takes the token out of the HKCU entry named `path`, the backup record
// written first into `store_dir`: the old text, or the failure text as the
// page shows it.
std::expected<std::string, std::string> fullscreen_fix(platform::Registry& registry,
                                                       const std::filesystem::path& store_dir, std::string_view path,
                                                       std::uint64_t now_ms);

}  // namespace plexa
