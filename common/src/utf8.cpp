#include "common/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace plexa::common {
namespace {

constexpr bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0U) == 0x80U; }

// One step of decoding at `pos`: the length of the well-formed sequence that
// starts there, or, when it is ill-formed, the length of its maximal
// ill-formed subpart (at least 1), with `valid` false.
struct Step {
  std::size_t length;
  bool valid;
};

Step decode_step(std::string_view text, std::size_t pos) noexcept {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80U) {
    return {1, true};
  }
  std::size_t need = 0;
  // Allowed range of the second byte; later bytes are plain continuations.
  unsigned char low = 0x80U;
  unsigned char high = 0xBFU;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    need = 1;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    need = 2;
    if (lead == 0xE0U) {
      low = 0xA0U;  // no overlong three-byte forms
    } else if (lead == 0xEDU) {
      high = 0x9FU;  // no surrogates
    }
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    need = 3;
    if (lead == 0xF0U) {
      low = 0x90U;  // no overlong four-byte forms
    } else if (lead == 0xF4U) {
      high = 0x8FU;  // nothing above U+10FFFF
    }
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= text.size()) {
      return {i, false};
    }
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    const bool ok = i == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
    if (!ok) {
      return {i, false};
    }
  }
  return {need + 1, true};
}

// The end of the run of ASCII bytes that starts at `pos`, eight bytes at a
// time: text is mostly ASCII, and this keeps decode_step for the rest.
std::size_t ascii_run_end(std::string_view text, std::size_t pos) noexcept {
  constexpr std::uint64_t high_bits = 0x8080808080808080U;
  while (pos + 8 <= text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + pos, 8);
    if ((word & high_bits) != 0) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80U) ++pos;
  return pos;
}

}  // namespace

bool utf8_valid(std::string_view text) noexcept {
  for (std::size_t pos = ascii_run_end(text, 0); pos < text.size(); pos = ascii_run_end(text, pos)) {
    const Step step = decode_step(text, pos);
    if (!step.valid) {
      return false;
    }
    pos += step.length;
  }
  return true;
}

std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) noexcept {
  if (max_bytes >= text.size()) {
    return text;
  }
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) {
    --end;
  }
  return text.substr(0, end);
}

std::size_t utf8_count_scalars(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) {
    if (!is_continuation(static_cast<unsigned char>(c))) {
      ++count;
    }
  }
  return count;
}

std::string_view utf8_cut_scalars(std::string_view text, std::size_t max_scalars) noexcept {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (is_continuation(static_cast<unsigned char>(text[at]))) continue;
    if (count == max_scalars) return text.substr(0, at);
    ++count;
  }
  return text;
}

std::string utf8_sanitize(std::string_view text) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  // Well-formed runs are copied whole, from `kept` up to the next ill-formed
  // subpart.
  std::size_t kept = 0;
  for (std::size_t pos = ascii_run_end(text, 0); pos < text.size(); pos = ascii_run_end(text, pos)) {
    const Step step = decode_step(text, pos);
    if (!step.valid) {
      out.append(text.substr(kept, pos - kept));
      out.append(replacement);
      kept = pos + step.length;
    }
    pos += step.length;
  }
  out.append(text.substr(kept));
  return out;
}

std::string utf8_cut_utf16_units(std::string_view text, std::size_t max_units) {
  std::string valid = utf8_sanitize(text);
  std::size_t units = 0;
  for (std::size_t at = 0; at < valid.size(); ++at) {
    const auto lead = static_cast<unsigned char>(valid[at]);
    if (is_continuation(lead)) continue;
    // A four-byte sequence is a character above U+FFFF.
    units += lead >= 0xF0 ? 2 : 1;
    if (units > max_units) {
      valid.resize(at);
      break;
    }
  }
  return valid;
}

void append_escaped_controls(std::string& out, std::string_view text) {
  auto escape = [&out](unsigned char code) {
    switch (code) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04X}", code);
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(text[i]);
    }
  }
}

}  // namespace plexa::common
