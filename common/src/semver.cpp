/*
 * Parses, prints and orders semantic versions. Parsing cuts the text from the right, first the
 * build part, then the pre-release part, and leaves the three numbers; its errors quote the whole
 * input. Ordering compares the numbers, then the pre-release identifiers one by one. It ignores
 * the build part, so versions that differ only there are equivalent but not identical, hence the
 * weak ordering.
 */
#include "common/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <tuple>

namespace plexa::common {
namespace {

bool is_digits(std::string_view text) {
  // The empty check is needed because all_of is true for an empty range.
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool has_leading_zero(std::string_view digits) { return digits.size() > 1 && digits.front() == '0'; }

std::vector<std::string_view> split(std::string_view text, char separator) {
  // Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part.
  // Callers rely on this to refuse stray separators.
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + 1);
  }
}

std::unexpected<std::string> invalid(std::string_view text, std::string_view reason) {
  return std::unexpected(fmt::format("invalid version `{}`: {}", text, reason));
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view whole,
                                                                       std::string_view part,
                                                                       bool numeric_without_zeros,
                                                                       std::string_view what) {
  std::vector<std::string> out;
  for (const auto id : split(part, '.')) {
    if (!is_identifier(id)) {
      return invalid(whole, fmt::format("empty or invalid {} identifier", what));
    }
    // Only purely numeric identifiers are held to this: "01" is refused in a pre-release, while
    // "01a" passes there and "01" passes in a build part.
    if (numeric_without_zeros && is_digits(id) && has_leading_zero(id)) {
      return invalid(whole, fmt::format("leading zero in {} identifier", what));
    }
    out.emplace_back(id);
  }
  return out;
}

// Numeric identifiers may exceed 64 bits; without leading zeros, the longer
// one is the larger.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  if (const auto by_length = a.size() <=> b.size(); by_length != 0) {
    return by_length;
  }
  // With equal lengths, character order is numeric order: "19" sorts before "21".
  return a <=> b;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    return compare_numeric(a, b);
  }
  // A numeric identifier ranks below one with letters or dashes, so "1" comes before "alpha".
  if (a_numeric != b_numeric) {
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a <=> b;  // ASCII order
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  std::string_view rest = text;
  std::string_view build_part;
  std::string_view pre_part;
  // The flags tell an absent part from an empty one: "1.0.0-" sets has_pre, and its single empty
  // identifier is then refused.
  bool has_build = false;
  bool has_pre = false;
  // The plus must be looked for first, since a build part may hold dashes: "1.0.0+a-b" has no
  // pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_part = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  // Only the first dash separates; "1.0.0-x-y" has the one identifier "x-y".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_part = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  const auto numbers = split(rest, '.');
  if (numbers.size() != 3) {
    return invalid(text, "expected MAJOR.MINOR.PATCH");
  }
  SemVer version;
  std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view digits = numbers[i];
    if (!is_digits(digits)) {
      return invalid(text, "version numbers must be digits");
    }
    if (has_leading_zero(digits)) {
      return invalid(text, "leading zero in a version number");
    }
    // The text is known to be digits here, so the only failure left is overflow:
    // 18446744073709551615 still fits, one more does not.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *fields[i]);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return invalid(text, "version number too large");
    }
  }
  if (has_pre) {
    auto ids = parse_identifiers(text, pre_part, true, "pre-release");
    if (!ids) {
      return std::unexpected(std::move(ids.error()));
    }
    version.pre_release = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(text, build_part, false, "build");
    if (!ids) {
      return std::unexpected(std::move(ids.error()));
    }
    version.build = std::move(*ids);
  }
  return version;
}

std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  // Parsing never yields a part that is present but empty, so a parsed version prints back as the
  // text it came from.
  if (!pre_release.empty()) {
    out += fmt::format("-{}", fmt::join(pre_release, "."));
  }
  if (!build.empty()) {
    out += fmt::format("+{}", fmt::join(build, "."));
  }
  return out;
}

std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (const auto core = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      core != 0) {
    return core;
  }
  // A version without pre-release identifiers ranks above one with them.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // False orders before true, so the side with no identifiers comes out greater; two empty sides
    // are equal.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) {
      return order;
    }
  }
  // When all shared identifiers match, the longer list wins: "alpha" is below "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace plexa::common
