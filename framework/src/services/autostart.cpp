#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/files.hpp"
#include "framework/internal/autostart.hpp"

namespace plexa::fw::autostart {
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// One argument of Exec, before the value-level escaping.
std::expected<std::string, std::string> quote_argument(std::string_view arg) {
  std::string out;
  bool needs_quotes = arg.empty();
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(std::string("an autostart argument holds a control character"));
    }
    if (kReserved.find(c) != std::string_view::npos) needs_quotes = true;
  }
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  return needs_quotes ? "\"" + out + "\"" : out;
}

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::expected<std::string, std::string> exec_line(const std::filesystem::path& program,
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
  // The value itself is a desktop-entry string: backslashes are escaped once more.
  std::string escaped;
  for (char c : line) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string entry_text(const std::string& name, const std::string& exec) {
  std::string safe_name;
  for (char c : name) safe_name += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Desktop Entry]\nType=Application\nName=" + safe_name + "\nExec=" + exec +
         "\nX-GNOME-Autostart-enabled=true\n";
}

bool entry_enabled(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  bool in_main_group = false;
  while (std::getline(lines, line)) {
    const std::string t = trim(line);
    if (t.starts_with('[')) {
      in_main_group = t == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto equals = t.find('=');
    if (equals == std::string::npos) continue;
    if (trim(t.substr(0, equals)) == "Hidden" && trim(t.substr(equals + 1)) == "true") return false;
  }
  return true;
}

std::expected<std::filesystem::path, std::string> entry_path(const std::string& identifier) {
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier.starts_with('.')) {
    return std::unexpected("invalid identifier for the autostart entry: " + identifier);
  }
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    config = std::filesystem::path(home) / ".config";
  } else {
    return std::unexpected(std::string("the home folder of this user is unknown"));
  }
  return config / "autostart" / (identifier + ".desktop");
}

XdgAutostart::XdgAutostart(std::string identifier, std::string name, std::filesystem::path program,
                           std::vector<std::string> args)
    : identifier_(std::move(identifier)),
      name_(std::move(name)),
      program_(std::move(program)),
      args_(std::move(args)) {}

std::expected<void, std::string> XdgAutostart::enable() {
  auto path = entry_path(identifier_);
  if (!path) return std::unexpected(path.error());
  auto exec = exec_line(program_, args_);
  if (!exec) return std::unexpected(exec.error());
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(path->parent_path().string() + ": " + error.message());
  return common::atomic_write(*path, entry_text(name_, *exec),
                              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

std::expected<void, std::string> XdgAutostart::disable() {
  auto path = entry_path(identifier_);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(path->string() + ": " + common::os_error_text(errno));
  }
  return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  auto path = entry_path(identifier_);
  if (!path) return std::unexpected(path.error());
  auto text = common::read_file_bounded(*path, 64 * 1024);
  if (!text) {
    if (!std::filesystem::exists(*path)) return false;
    return std::unexpected(path->string() + ": " + text.error());
  }
  return entry_enabled(*text);
}

}  // namespace plexa::fw::autostart
