/*
 * Locates the game client's lockfile and turns its text into connection details.
 * lockfile_candidates gathers possible paths from environment variables, fixed drive folders, two
 * metadata files and the caller's install folders, then drops repeats; it does not check that a
 * lockfile exists at any of them. lockfile_read_text maps one such path to the host and loads it,
 * and lockfile_parse splits the text into its five fields. Paths stay in the form they were given
 * until a read or a directory listing maps them through the optional prefix. Failures along the
 * way come back as an empty optional or a shorter list, with no reason attached.
 */
#include "league/lcu/lockfile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "platform/processes.hpp"

namespace plexa {
namespace {

// Every file read here is small; anything larger is not what we look for.
constexpr std::size_t text_file_max_bytes = 1 << 20;

// Compared with raw bytes in installs_file_folders. In is_white_space and lcu_trim_white_space a
// bool parameter of the same name hides this constant.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// --- Unicode White_Space ---------------------------------------------------

bool is_white_space(char32_t c, bool byte_order_mark) {
  if (c == 0xFEFF) return byte_order_mark;
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The one well-formed character that makes up `bytes`; U+FFFD for anything
// else (which is never white space).
char32_t decode(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.empty()) return 0xFFFD;
  if (byte(0) < 0x80) return bytes.size() == 1 ? byte(0) : 0xFFFD;
  if (!common::utf8_valid(bytes)) return 0xFFFD;
  char32_t value = byte(0) & (bytes.size() == 2 ? 0x1F : bytes.size() == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < bytes.size(); ++i) value = (value << 6) | (byte(i) & 0x3F);
  return value;
}

// Looks only at the lead byte's marker bits, so the result may exceed the text that is left and
// the caller has to clamp it. A stray continuation byte counts as length 1; decode then turns it
// into U+FFFD, which stops the trimming.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// --- numbers ----------------------------------------------------------------

// Digits of `base`, an optional sign first, within the signed 64-bit range.
std::optional<std::int64_t> read_prefixed(std::string_view text, int base) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude is unsigned so that 2^63 fits: it is valid only with a minus sign, and it has no
  // positive int64 to negate, hence the minimum is returned directly.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// The parts are views into the text given to split_decimal and must not outlive it. The number's
// own sign is not recorded.
struct DecimalForm {
  std::string_view integer, fraction, exponent;  // exponent with its sign, if any
};

// `[+-]? (digits "." digits? | "." digits | digits) ([eE] [+-]? digits)?`
std::optional<DecimalForm> split_decimal(std::string_view text) {
  // Takes the leading run of digits off `rest` and returns it, which may be empty.
  const auto digits = [](std::string_view& rest) {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    std::string_view taken = rest.substr(0, n);
    rest.remove_prefix(n);
    return taken;
  };
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  DecimalForm form;
  form.integer = digits(text);
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    form.fraction = digits(text);
  }
  // Either side of the point may be empty but not both: "5." and ".5" pass, a lone "." does not.
  if (form.integer.empty() && form.fraction.empty()) return std::nullopt;
  if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
    text.remove_prefix(1);
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused as a whole instead of
    // being read as 1.
    if (digits(rest).empty()) return std::nullopt;
    form.exponent = text.substr(0, text.size() - rest.size());
    text = rest;
  }
  if (!text.empty()) return std::nullopt;
  return form;
}

// Whether a decimal whose double conversion was out of range is below one in
// magnitude (it then rounds to zero; otherwise it overflows to infinity).
bool below_one(const DecimalForm& form) {
  const std::string digits = std::string(form.integer) + std::string(form.fraction);
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return true;
  // value lies in [10^order, 10^(order + 1))
  long long order = static_cast<long long>(form.integer.size()) - static_cast<long long>(first) - 1;
  std::string_view exponent = form.exponent;
  const bool negative = exponent.starts_with('-');
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.remove_prefix(1);
  long long magnitude = 0;
  // The cap keeps a very long exponent from overflowing the integer while leaving it far larger
  // than the digit count of a file this small.
  for (char c : exponent) magnitude = std::min<long long>(magnitude * 10 + (c - '0'), 1LL << 40);
  order += negative ? -magnitude : magnitude;
  return order < 0;
}

// The decimal form read as a double, rounded the usual way; a value too small
// for a double is 0, one too large is infinite.
std::optional<double> read_double(std::string_view text) {
  // The grammar is checked first because from_chars by itself also accepts words such as "inf" and
  // "nan".
  const auto form = split_decimal(text);
  if (!form) return std::nullopt;
  // from_chars takes no '+'.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports the same error for too large and too small and leaves `value` untouched, so
  // the text itself has to tell which one happened.
  if (error == std::errc::result_out_of_range) {
    if (!below_one(*form)) return std::numeric_limits<double>::infinity();
    return text.starts_with('-') ? -0.0 : 0.0;
  }
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// --- paths ------------------------------------------------------------------

// Two Windows paths are the same when their components are: '\' and '/' both
// separate, repeated separators and "." components do not count, names compare
// exactly. The key keeps whether the path is rooted and a leading "." of a
// relative path.
std::vector<std::string> path_key(std::string_view path) {
  std::vector<std::string> key;
  if (path.size() >= 2 && lcu_is_drive(path.substr(0, 2))) {
    key.emplace_back(path.substr(0, 2));
    path.remove_prefix(2);
  }
  const bool rooted = !path.empty() && lcu_is_path_separator(path.front());
  key.push_back(rooted ? "\\" : "");
  bool first = true;
  while (!path.empty()) {
    const std::size_t end = path.find_first_of("\\/");
    const std::string_view part = path.substr(0, end);
    // Empty parts come from repeated, leading or trailing separators. They leave `first` set, so
    // it refers to the first real component.
    if (!part.empty() && (part != "." || (first && !rooted))) key.emplace_back(part);
    if (!part.empty()) first = false;
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return key;
}

// The value of "product_install_full_path:" in the product settings file,
// found as text (the file is not read as YAML).
std::optional<std::string> settings_install_folder(std::string_view text) {
  constexpr std::string_view key = "product_install_full_path:";
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  const std::size_t start = rest.find_first_not_of(" \t\r\n");
  rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
  // The value ends at the next quote of either kind or at the line's end. Escapes are not decoded,
  // so doubled backslashes stay in the folder; path_key later counts them as one separator.
  rest = rest.substr(0, rest.find_first_of("\"'\r\n"));
  rest = lcu_trim_white_space(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Install folders named by the keys of "associated_client" in the client
// installs file.
std::vector<std::string> installs_file_folders(std::string_view text) {
  std::vector<std::string> folders;
  // A leading byte order mark makes the file invalid JSON (the reader would
  // otherwise skip it).
  if (text.starts_with(byte_order_mark)) return folders;
  auto parsed = common::json_parse(text);
  if (!parsed || !parsed->is_object()) return folders;
  const auto found = parsed->find("associated_client");
  if (found == parsed->end() || !found->is_object()) return folders;
  // Json keeps its object members sorted by name in byte order.
  for (const auto& [name, value] : found->items()) {
    // Lower-casing is ASCII only: both needles ("league of legends", ".exe")
    // are ASCII and contain no 'i' or 'k', the only ASCII letters that full
    // Unicode lower-casing produces from other characters (U+0130, U+212A),
    // so the matches come out the same as with full lower-casing.
    const std::string lower = common::ascii_lower_text(name);
    if (lower.find("league of legends") == std::string::npos) continue;
    if (lower.size() >= 4 && lower.ends_with(".exe")) {
      std::string folder = name;
      std::replace(folder.begin(), folder.end(), '/', '\\');
      const std::size_t cut = folder.rfind('\\');
      folders.push_back(cut == std::string::npos ? std::string() : folder.substr(0, cut));
    } else {
      const std::string_view folder = lcu_without_trailing_separators(name);
      folders.emplace_back(folder);
    }
  }
  return folders;
}

}  // namespace

// Trims whole characters from both ends and returns a view into the caller's text. Malformed bytes
// are never white space, so trimming stops at them.
std::string_view lcu_trim_white_space(std::string_view text, bool byte_order_mark) {
  while (!text.empty()) {
    const std::size_t length =
        std::min(sequence_length(static_cast<unsigned char>(text.front())), text.size());
    if (!is_white_space(decode(text.substr(0, length)), byte_order_mark)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over continuation bytes to the lead byte, at most four bytes in total, the
    // longest UTF-8 sequence.
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!is_white_space(decode(text.substr(start)), byte_order_mark)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool lcu_is_path_separator(char c) { return c == '\\' || c == '/'; }

bool lcu_is_drive(std::string_view text) {
  return text.size() == 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

std::string_view lcu_without_trailing_separators(std::string_view path) {
  while (!path.empty() && lcu_is_path_separator(path.back())) path.remove_suffix(1);
  return path;
}

// Reads a whole number in several spellings: "0x1F90" is 8080, "1e3" is 1000 and "80.0" is 80.
// Prefixed forms may use the full signed 64-bit range, while decimal ones go through a double and
// have a tighter limit. Blank text counts as 0, not as an error.
std::optional<std::int64_t> lockfile_number(std::string_view text) {
  text = lcu_trim_white_space(text, true);
  if (text.empty()) return 0;
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X':
        return read_prefixed(text.substr(2), 16);
      case 'o':
      case 'O':
        return read_prefixed(text.substr(2), 8);
      case 'b':
      case 'B':
        return read_prefixed(text.substr(2), 2);
      default:
        break;
    }
  }
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return std::nullopt;
  const auto value = read_double(text);
  // This is 2^53 - 1. Beyond it neighbouring integers share a double: 9007199254740993 would be
  // read as 9007199254740992.
  constexpr double max_exact = 9007199254740991.0;
  if (!value || !std::isfinite(*value) || std::trunc(*value) != *value || std::fabs(*value) > max_exact) {
    return std::nullopt;
  }
  const auto whole = static_cast<std::int64_t>(*value);
  return negative ? -whole : whole;
}

// Expects name:pid:port:password:protocol. The outer trim matters because a final line break would
// otherwise stay on the protocol and fail its comparison.
std::optional<Lockfile> lockfile_parse(std::string_view text) {
  text = lcu_trim_white_space(text, true);
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t colon = text.find(':');
    parts.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  // A colon inside any field, the password included, makes more than five parts and refuses the
  // text.
  if (parts.size() != 5) return std::nullopt;
  Lockfile lockfile;
  lockfile.name = parts[0];
  const auto pid = lockfile_number(parts[1]);
  const auto port = lockfile_number(parts[2]);
  lockfile.password = parts[3];
  lockfile.protocol = parts[4];
  // A blank pid passes as 0, whereas a blank port also reads as 0 and fails the range check. That
  // check is also what makes the later cast to 16 bits lossless.
  if (lockfile.name.empty() || !pid || !port || *port < 1 || *port > 65535 || lockfile.password.empty() ||
      (lockfile.protocol != "https" && lockfile.protocol != "wss")) {
    return std::nullopt;
  }
  lockfile.pid = *pid;
  lockfile.port = static_cast<std::uint16_t>(*port);
  return lockfile;
}

// A path that cannot be mapped, a failed read and text that is not UTF-8 all give the same empty
// result; lockfile_candidates simply goes on without that file.
std::optional<std::string> lockfile_read_text(std::string_view path,
                                              const std::optional<std::filesystem::path>& prefix) {
  const auto host_path = platform::windows_path_to_host(path, prefix);
  if (!host_path) return std::nullopt;
  auto text = common::read_file_bounded(*host_path, text_file_max_bytes);
  if (!text || !common::utf8_valid(*text)) return std::nullopt;
  return std::move(*text);
}

namespace {

// Puts the LcuFiles interface in front of the free functions below. It holds no state, so its
// results depend on the arguments, the environment and the disk at the time of the call.
class DiskFiles final : public LcuFiles {
 public:
  std::vector<std::string> candidates(const std::vector<std::string>& install_folders,
                                      const std::optional<std::filesystem::path>& prefix) override {
    return lockfile_candidates(install_folders, prefix);
  }
  std::optional<std::string> read_text(std::string_view path,
                                       const std::optional<std::filesystem::path>& prefix) override {
    return lockfile_read_text(path, prefix);
  }
};

}  // namespace

std::shared_ptr<LcuFiles> lcu_disk_files() { return std::make_shared<DiskFiles>(); }

// Unset, empty and non-UTF-8 values all count as missing, which is what lets the next fallback
// apply. The value is copied because getenv's storage may change when the environment does.
std::optional<std::string> lockfile_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !common::utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

// Trailing separators go first, so "C:\x\" and "C:\x" give the same result. Components are
// appended as they are.
std::string lockfile_join(std::string_view folder, const std::vector<std::string_view>& components) {
  folder = lcu_without_trailing_separators(folder);
  // A folder of this system (an absolute path here) is joined with its own
  // separator; a Windows folder with Windows's.
  const char separator = folder.starts_with('/') ? '/' : '\\';
  std::string path(folder);
  for (std::string_view component : components) {
    path += separator;
    path += component;
  }
  return path;
}

// Lists one level only, in whatever order the file system gives. The results are built on `folder`
// as passed, not on the host path, so they can be mapped through the prefix again when read.
std::vector<std::string> lockfile_subfolders(std::string_view folder,
                                            const std::optional<std::filesystem::path>& prefix) {
  std::vector<std::string> subfolders;
  const auto host_folder = platform::windows_path_to_host(folder, prefix);
  if (!host_folder) return subfolders;
  std::error_code error;
  std::filesystem::directory_iterator it(*host_folder, error);
  // A folder that cannot be opened gives an empty list; an error midway ends the loop and keeps
  // what was found so far.
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code entry_error;
    // symlink_status: a link to a folder is not a subfolder.
    if (!std::filesystem::is_directory(it->symlink_status(entry_error)) || entry_error) continue;
    subfolders.push_back(lockfile_join(folder, {common::utf8_sanitize(it->path().filename().native())}));
  }
  return subfolders;
}

// The order is the explicit path, the fixed drives with their subfolders, the local data folder,
// then folders from the settings file, the installs file and the caller. Repeats are removed at
// the end, so the earliest spelling of a path keeps its place.
std::vector<std::string> lockfile_candidates(const std::vector<std::string>& install_folders,
                                            const std::optional<std::filesystem::path>& prefix) {
  std::vector<std::string> candidates;
  // This variable names the lockfile itself, so nothing is joined to it.
  if (auto explicit_path = lockfile_env("VORTA_LOCKFILE")) candidates.push_back(std::move(*explicit_path));

  for (std::string_view drive : {"C:", "D:", "E:", "F:"}) {
    const std::string league = fmt::format("{}\\Riot Games\\League of Legends", drive);
    candidates.push_back(lockfile_join(league, {"lockfile"}));
    for (const std::string& subfolder : lockfile_subfolders(league, prefix)) {
      candidates.push_back(lockfile_join(subfolder, {"lockfile"}));
    }
  }

  if (auto local = lockfile_env("LOCALAPPDATA")) {
    candidates.push_back(lockfile_join(*local, {"Riot Games", "League of Legends", "lockfile"}));
  }

  // PROGRAMDATA wins over ALLUSERSPROFILE, and the fixed path serves when neither is usable. The
  // folder only locates the two metadata files and is not a candidate itself.
  std::string data_folder = "C:\\ProgramData";
  if (auto value = lockfile_env("PROGRAMDATA")) {
    data_folder = std::move(*value);
  } else if (auto all_users = lockfile_env("ALLUSERSPROFILE")) {
    data_folder = std::move(*all_users);
  }

  std::vector<std::string> folders;
  if (auto settings =
          lockfile_read_text(lockfile_join(data_folder, {"Riot Games", "Metadata", "league_of_legends.live",
                                                         "league_of_legends.live.product_settings.yaml"}),
                             prefix)) {
    if (auto folder = settings_install_folder(*settings)) folders.push_back(std::move(*folder));
  }
  if (auto installs =
          lockfile_read_text(lockfile_join(data_folder, {"Riot Games", "RiotClientInstalls.json"}), prefix)) {
    for (std::string& folder : installs_file_folders(*installs)) folders.push_back(std::move(folder));
  }
  folders.insert(folders.end(), install_folders.begin(), install_folders.end());
  for (const std::string& folder : folders) candidates.push_back(lockfile_join(folder, {"lockfile"}));

  std::vector<std::string> unique;
  std::vector<std::vector<std::string>> seen;
  // Paths are compared by key, not by text: "C:/Riot Games/League of Legends\lockfile" from a
  // metadata file is dropped when the drive loop has already added the same path with backslashes.
  // The key is made before the candidate is moved out.
  for (std::string& candidate : candidates) {
    auto key = path_key(candidate);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    unique.push_back(std::move(candidate));
  }
  return unique;
}

// Keeps the lockfile's field order but puts fixed text where the password would be, so the
// password must not be added to this format.
std::string lockfile_display_text(std::string_view path, const Lockfile& lockfile) {
  return fmt::format("{} = {}:{}:{}:<hidden>:{}", path, lockfile.name, lockfile.pid, lockfile.port,
                     lockfile.protocol);
}

}  // namespace plexa
