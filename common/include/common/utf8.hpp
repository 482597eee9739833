#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plexa::common {

// Strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF, no truncated sequences.
[[nodiscard]] bool utf8_valid(std::string_view text) noexcept;

// The longest prefix of at most `max_bytes` bytes that ends where a character
// starts: counting down from `max_bytes`, the first index whose byte is not a
// continuation byte (0x80..0xBF), or the end of the text. Empty when none is
// found. For valid UTF-8 this never splits a character.
[[nodiscard]] std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) noexcept;

// Number of Unicode scalar values in valid UTF-8 (for invalid input: the
// number of bytes that are not continuation bytes).
[[nodiscard]] std::size_t utf8_count_scalars(std::string_view text) noexcept;

// The longest prefix of at most `max_scalars` Unicode scalar values, counted
// as utf8_count_scalars counts them: it ends where a character starts.
[[nodiscard]] std::string_view utf8_cut_scalars(std::string_view text, std::size_t max_scalars) noexcept;

// `text` as valid UTF-8 (ill-formed sequences replaced by U+FFFD), cut to
// the whole characters that fit in `max_units` UTF-16 code units (a
// character above U+FFFF takes two).
[[nodiscard]] std::string utf8_cut_utf16_units(std::string_view text, std::size_t max_units);

// Copy of `text` with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (the Unicode and WHATWG practice).
[[nodiscard]] std::string utf8_sanitize(std::string_view text);

// Appends `text` with every control character (C0, DEL, and C1 in its UTF-8
// form) written as an escape, so that no text starts a line of its own or
// steers a terminal: \n, \r and \t by name, the others as \u00XX.
// Everything else, the backslash included, is copied as it is, so plain
// texts stay unchanged.
void append_escaped_controls(std::string& out, std::string_view text);

}  // namespace plexa::common
