/*
 * Turns the command line into a SetupOptions in one pass, then checks the values that ended up in
 * it. When an option is repeated the last use wins, and unknown arguments are skipped without an
 * error.
 */
#include <cctype>

#include "app/app.hpp"
#include "common/utf8.hpp"

namespace plexa::setup {

std::optional<std::uint64_t> app_parse_kb(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return std::nullopt;
  // For " +2048\n" the first kept index is 1 and the last is 5, so "+2048" remains and gives 2048.
  // A lone "+" or "++5" gives nothing.
  text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps can overflow: 18446744073709551616 passes the multiplication and fails on adding
    // its last digit.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::expected<SetupOptions, std::string> app_parse_options(const std::vector<std::string>& args) {
  SetupOptions options;
  std::optional<std::string>* texts[] = {&options.product, &options.id, &options.publisher,
                                         &options.exe, &options.lang, &options.version};
  constexpr std::string_view text_names[] = {"--product", "--id", "--publisher", "--exe", "--lang", "--version"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--uninstall") {
      options.uninstall = true;
      continue;
    }
    const bool has_value = i + 1 < args.size();
    // A known option that comes last has no value and clears what an earlier use had set.
    const std::optional<std::string> value = has_value ? std::optional(args[i + 1]) : std::nullopt;
    bool known = true;
    if (arg == "--dir") {
      options.dir = value ? std::optional<std::filesystem::path>(*value) : std::nullopt;
    } else if (arg == "--install-from") {
      options.install_from = value ? std::optional<std::filesystem::path>(*value) : std::nullopt;
    } else if (arg == "--app-kb") {
      // A malformed number leaves app_kb unset and is not reported here.
      options.app_kb = value ? app_parse_kb(*value) : std::nullopt;
    } else {
      known = false;
      for (std::size_t t = 0; t < std::size(texts); ++t) {
        if (arg != text_names[t]) continue;
        *texts[t] = value ? std::optional(common::utf8_sanitize(*value)) : std::nullopt;
        known = true;
      }
    }
    // The value is consumed even when it looks like an option: in "--exe --uninstall" the second
    // word becomes the value of --exe. An unknown argument consumes nothing further.
    if (known && has_value) ++i;
  }
  // Names that become folder, file or key names must stay one component.
  const std::pair<std::string_view, const std::optional<std::string>*> names[] = {
      {"--id", &options.id}, {"--product", &options.product}, {"--publisher", &options.publisher},
      {"--exe", &options.exe}};
  // Checked after the loop, so a bad name that a later use replaced is not refused.
  for (const auto& [name, value] : names) {
    if (*value && !plain_name(**value)) {
      return std::unexpected(std::string(name) + " must be a plain name (not empty, \".\" or \"..\", without "
                                                 "\"/\", \"\\\" or control characters)");
    }
  }
  if (options.dir && !options.dir->is_absolute()) return std::unexpected(std::string("--dir must be an absolute path"));
  return options;
}

}  // namespace plexa::setup
