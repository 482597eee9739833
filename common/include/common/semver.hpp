#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::common {

// A version as defined by Semantic Versioning 2.0.0.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers after '-', in order
  std::vector<std::string> build;        // identifiers after '+', in order

  // Exactly "MAJOR.MINOR.PATCH[-PRE][+BUILD]": no leading 'v', no spaces,
  // no leading zeros in numbers or numeric pre-release identifiers, no
  // empty identifiers, identifiers of [0-9A-Za-z-] only.
  [[nodiscard]] static std::expected<SemVer, std::string> parse(std::string_view text);
  [[nodiscard]] std::string to_string() const;

  // Same fields, build included.
  friend bool operator==(const SemVer&, const SemVer&) = default;
  // Precedence: build metadata is ignored, so versions that differ only in
  // build compare as equivalent (hence a weak ordering) but not equal.
  friend std::weak_ordering operator<=>(const SemVer& a, const SemVer& b);
};

}  // namespace plexa::common
