// Desktop-entry files: menu entries, autostart entries and Desktop launchers
// (the freedesktop.org desktop-entry format).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::platform {

// The Exec value that runs `program` with `args`: each word quoted as the
// format requires ("%" doubled, reserved characters in double quotes), then
// the value's own escaping. Control characters are refused.
std::expected<std::string, std::string> desktop_exec_line(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args);

// The value of `key` in the [Desktop Entry] group (other groups, such as
// actions, do not count), white space around it removed; nothing when absent.
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key);

// The program an entry runs: the first word of its Exec, unescaped and
// unquoted; nothing without Exec or with an unfinished quote.
std::optional<std::string> desktop_exec_program(std::string_view text);

// One line of text for a value: line breaks become spaces.
std::string desktop_entry_text_value(std::string_view text);

// Reads an entry of at most 64 KiB; nothing when it cannot be read.
std::optional<std::string> desktop_entry_read(const std::filesystem::path& path);

}  // namespace plexa::platform
