/*
 * Builds and parses the parts of .desktop files that autostart entries need. An Exec line is
 * escaped twice: first each argument is quoted, then the backslashes of the whole line are doubled
 * as for any string value. desktop_exec_program undoes these layers in the opposite order to get
 * the program's path back. A change to either side has to be matched on the other.
 */
#include "platform/desktop_entry.hpp"

#include <sstream>

#include "common/files.hpp"

namespace plexa::platform {
namespace {

// An argument holding one of these must be quoted. The percent sign is not among them, as it is
// doubled instead.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::size_t kEntryMaxBytes = 64 * 1024;

// One argument of Exec, before the value-level escaping.
std::expected<std::string, std::string> quote_argument(std::string_view arg) {
  std::string out;
  // An empty argument is written as "" because it would otherwise vanish from the line.
  bool needs_quotes = arg.empty();
  for (char c : arg) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed, and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(std::string("a desktop entry's argument holds a control character"));
    }
    if (kReserved.find(c) != std::string_view::npos) needs_quotes = true;
  }
  for (char c : arg) {
    // A single percent sign would start a field code such as %f.
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  return needs_quotes ? "\"" + out + "\"" : out;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The string-level escapes of a value: \s \n \t \r \\.
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the end is kept, and the default case below keeps an unknown escape with
    // its backslash.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += value[i];
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> desktop_exec_line(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args) {
  std::string line;
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  for (const std::string& word : words) {
    auto quoted = quote_argument(word);
    if (!quoted) return quoted;
    if (!line.empty()) line += ' ';
    line += *quoted;
  }
  // The second layer: the argument a$b is quoted as "a\$b" and ends up in the file as "a\\$b".
  std::string escaped;
  for (char c : line) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Returns the first match in the [Desktop Entry] group, trimmed but with its escapes still in
// place. Keys of other groups, such as an action's own Exec, are skipped. The split is at the
// first equals sign, so "Exec=env A=b" gives "env A=b".
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key) {
  std::istringstream lines{std::string(text)};
  bool in_main_group = false;
  for (std::string line; std::getline(lines, line);) {
    const std::string_view t = trimmed(line);
    if (t.starts_with('[')) {
      in_main_group = t == "[Desktop Entry]";
      continue;
    }
    const auto equals = t.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    if (trimmed(t.substr(0, equals)) == key) return std::string(trimmed(t.substr(equals + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> desktop_exec_program(std::string_view text) {
  const auto exec = desktop_entry_value(text, "Exec");
  if (!exec) return std::nullopt;
  const std::string value = unescape_value(*exec);
  std::string word;
  if (value.starts_with('"')) {
    std::size_t i = 1;
    for (; i < value.size() && value[i] != '"'; ++i) {
      // Inside quotes a backslash stands for the character after it, so an escaped quote does not
      // end the word.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      word += value[i];
    }
    // The closing quote is missing, so there is no telling where the program ends.
    if (i == value.size()) return std::nullopt;
  } else {
    word = value.substr(0, value.find(' '));
  }
  std::string program;
  // Turns each doubled percent sign back into one: "/opt/a%%b" becomes "/opt/a%b". A single one
  // stays as it is.
  for (std::size_t i = 0; i < word.size(); ++i) {
    program += word[i];
    if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
  }
  if (program.empty()) return std::nullopt;
  return program;
}

std::string desktop_entry_text_value(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

std::optional<std::string> desktop_entry_read(const std::filesystem::path& path) {
  auto text = common::read_file_bounded(path, kEntryMaxBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace plexa::platform
