#include "league/lcu/event_frame.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "common/json.hpp"

namespace plexa {
namespace {

// Numbers are read as the JSON reader reads them, whatever the process's
// locale says a decimal point is.
locale_t c_numeric_locale() {
  static const locale_t locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over JSON text by the strict reader's rules, without building
// anything: the caller walks the parts it wants and skips the rest.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {
    // The JSON reader skips a byte order mark at the start.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  std::size_t pos() const { return pos_; }
  std::string_view slice(std::size_t from) const { return text_.substr(from, pos_ - from); }

  // Skips white space; true when `c` comes next, which is then taken.
  bool eat(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool next_is(char c) {
    skip_space();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  bool at_end() {
    skip_space();
    return pos_ == text_.size();
  }

  // A string literal: its contents as written, and whether they hold
  // escapes.
  bool string(std::string_view& contents, bool& escaped) {
    if (!eat('"')) return false;
    const std::size_t start = pos_;
    escaped = false;
    while (pos_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') {
        contents = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (byte == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (byte < 0x20) {
        return false;
      } else if (byte < 0x80) {
        ++pos_;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
    return false;
  }

  // An integer or a number with fraction or exponent that stays finite.
  bool number() {
    skip_space();
    const std::size_t start = pos_;
    take('-');
    if (take('0')) {
    } else if (!digits()) {
      return false;
    }
    bool fractional = false;
    if (take('.')) {
      if (!digits()) return false;
      fractional = true;
    }
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
      fractional = true;
    }
    // Whole numbers of up to 19 characters fit a double anyway; the rest is
    // read as the JSON reader reads it, which refuses an overflow.
    if (fractional || pos_ - start > 19) {
      const std::string token(text_.substr(start, pos_ - start));
      if (!std::isfinite(::strtod_l(token.c_str(), nullptr, c_numeric_locale()))) return false;
    }
    return true;
  }

  // Any value, with `depth` arrays and objects already open around it.
  bool value(std::size_t depth) {
    skip_space();
    if (pos_ == text_.size()) return false;
    switch (text_[pos_]) {
      case '"': {
        std::string_view contents;
        bool escaped = false;
        return string(contents, escaped);
      }
      case '{':
        return object(depth, [&](std::string_view, bool) { return value(depth + 1); });
      case '[':
        if (!open(depth)) return false;
        if (eat(']')) return true;
        do {
          if (!value(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  // An object with `depth` containers open around it; `member(key, escaped)`
  // is called after each key's colon and reads its value.
  template <class Member>
  bool object(std::size_t depth, Member member) {
    if (!next_is('{') || !open(depth)) return false;
    if (eat('}')) return true;
    do {
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped) || !eat(':') || !member(key, escaped)) return false;
    } while (eat(','));
    return eat('}');
  }

 private:
  // Opens the container at pos_ when the nesting limit allows it.
  bool open(std::size_t depth) {
    if (depth >= common::JsonLimits{}.max_depth) return false;
    ++pos_;
    return true;
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool word(std::string_view literal) {
    if (text_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }

  // Four hex digits after "\u".
  std::optional<unsigned> code_unit() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(text_[pos_++]);
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
  }

  // An escape at pos_ (the backslash); a high surrogate must be followed by
  // a low one, and a low one never stands alone.
  bool escape() {
    ++pos_;
    if (pos_ == text_.size()) return false;
    const char kind = text_[pos_++];
    if (kind != 'u') return std::string_view("\"\\/bfnrt").find(kind) != std::string_view::npos;
    const auto unit = code_unit();
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
    if (*unit < 0xD800 || *unit > 0xDBFF) return true;
    if (!take('\\') || !take('u')) return false;
    const auto low = code_unit();
    return low && *low >= 0xDC00 && *low <= 0xDFFF;
  }

  // One multi-byte UTF-8 sequence at pos_: no overlong forms, no surrogates,
  // nothing past U+10FFFF.
  bool utf8_sequence() {
    const auto lead = static_cast<unsigned char>(text_[pos_]);
    unsigned char low = 0x80, high = 0xBF;
    std::size_t trailing = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (pos_ + trailing >= text_.size()) return false;
    for (std::size_t i = 1; i <= trailing; ++i) {
      const auto byte = static_cast<unsigned char>(text_[pos_ + i]);
      if (byte < low || byte > high) return false;
      low = 0x80;
      high = 0xBF;
    }
    pos_ += trailing + 1;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

void append_utf8(std::string& out, unsigned code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

unsigned read_unit(std::string_view hex) {
  unsigned unit = 0;
  for (const char c : hex) unit = unit * 16 + static_cast<unsigned>(hex_digit(c));
  return unit;
}

// The value of string contents the scanner accepted.
LcuFrameString frame_string(std::string_view contents, bool escaped) {
  if (!escaped) return LcuFrameString(contents);
  std::string decoded;
  decoded.reserve(contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (contents[i] != '\\') {
      decoded += contents[i];
      continue;
    }
    const char kind = contents[++i];
    switch (kind) {
      case 'b': decoded += '\b'; break;
      case 'f': decoded += '\f'; break;
      case 'n': decoded += '\n'; break;
      case 'r': decoded += '\r'; break;
      case 't': decoded += '\t'; break;
      case 'u': {
        unsigned code_point = read_unit(contents.substr(i + 1, 4));
        i += 4;
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          const unsigned low = read_unit(contents.substr(i + 3, 4));
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        append_utf8(decoded, code_point);
        break;
      }
      default: decoded += kind; break;
    }
  }
  return LcuFrameString(std::move(decoded));
}

bool key_is(std::string_view key, bool escaped, std::string_view name) {
  return escaped ? frame_string(key, true).view() == name : key == name;
}

// The event's data, with `depth` containers open around it: its text, and
// its "phase" when it is an object (the last one written counts).
bool read_data(Scanner& scan, std::size_t depth, LcuEvent& event) {
  event.phase.reset();
  event.phase_literal = {};
  const bool object = scan.next_is('{');
  const std::size_t start = scan.pos();
  const bool read = object ? scan.object(depth, [&](std::string_view name, bool name_escaped) {
    if (!key_is(name, name_escaped, "phase")) return scan.value(depth + 1);
    if (!scan.next_is('"')) {
      event.phase.reset();
      return scan.value(depth + 1);
    }
    const std::size_t literal_start = scan.pos();
    std::string_view contents;
    bool escaped = false;
    if (!scan.string(contents, escaped)) return false;
    event.phase = frame_string(contents, escaped);
    event.phase_literal = scan.slice(literal_start);
    return true;
  })
                           : scan.value(depth);
  event.data = scan.slice(start);
  return read;
}

}  // namespace

std::optional<LcuEvent> lcu_parse_event(std::string_view text) {
  Scanner scan(text);
  if (!scan.eat('[')) return std::nullopt;
  // The kind: the integer 8, which has no other spelling.
  scan.next_is('8');
  const std::size_t kind_start = scan.pos();
  if (!scan.number() || scan.slice(kind_start) != "8" || !scan.eat(',')) return std::nullopt;
  // The topic, which the uri says again.
  if (!scan.value(1) || !scan.eat(',')) return std::nullopt;

  LcuEvent event;
  bool has_uri = false;
  const bool body = scan.object(1, [&](std::string_view key, bool escaped) {
    std::string_view contents;
    bool contents_escaped = false;
    if (key_is(key, escaped, "uri")) {
      has_uri = scan.next_is('"');
      if (!has_uri) return scan.value(2);
      if (!scan.string(contents, contents_escaped)) return false;
      event.uri = frame_string(contents, contents_escaped);
      return true;
    }
    if (key_is(key, escaped, "eventType")) {
      if (!scan.next_is('"')) {
        event.event_type = LcuFrameString(std::string_view("Update"));
        return scan.value(2);
      }
      if (!scan.string(contents, contents_escaped)) return false;
      event.event_type = frame_string(contents, contents_escaped);
      return true;
    }
    if (!key_is(key, escaped, "data")) return scan.value(2);
    return read_data(scan, 2, event);
  });
  if (!body || !has_uri) return std::nullopt;
  while (scan.eat(',')) {
    if (!scan.value(1)) return std::nullopt;
  }
  if (!scan.eat(']') || !scan.at_end()) return std::nullopt;
  return event;
}

std::optional<LcuEvent> lcu_event_of(std::string_view uri, std::string_view event_type, std::string_view data) {
  Scanner scan(data);
  LcuEvent event;
  event.uri = LcuFrameString(uri);
  event.event_type = LcuFrameString(event_type);
  if (!read_data(scan, 0, event) || !scan.at_end()) return std::nullopt;
  return event;
}

}  // namespace plexa
