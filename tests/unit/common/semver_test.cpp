/*
 * Checks version parsing, printing and comparison. Nearly every case goes through a small helper
 * that parses a text and records a failure if it is refused; the refusal cases call the parser
 * directly to look at the error. Ordering and equality are tested apart, because they treat build
 * metadata differently.
 */
#include "common/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace plexa::common {
namespace {

// The check is not fatal: on a refused text the test goes on with a default SemVer, and the error
// is read only when there is one.
SemVer v(std::string_view text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
  return parsed.value_or(SemVer{});
}

TEST(SemVer, ParsesAllParts) {
  const SemVer version = v("1.22.333-alpha.7.x-y+build.007.sha-1");
  EXPECT_EQ(version.major, 1U);
  EXPECT_EQ(version.minor, 22U);
  EXPECT_EQ(version.patch, 333U);
  EXPECT_EQ(version.pre_release, (std::vector<std::string>{"alpha", "7", "x-y"}));
  EXPECT_EQ(version.build, (std::vector<std::string>{"build", "007", "sha-1"}));

  // The largest 64-bit value is accepted; one more is among the refused texts below.
  EXPECT_EQ(v("18446744073709551615.0.0").major, UINT64_MAX);
  EXPECT_EQ(v("1.0.0--").pre_release, std::vector<std::string>{"-"});
  EXPECT_EQ(v("1.0.0-0a").pre_release, std::vector<std::string>{"0a"});  // alphanumeric: zero allowed
}

// Build parts stay text, so `001` keeps its zeros.
TEST(SemVer, ToStringRoundTrips) {
  for (const std::string_view text : {"0.0.0", "1.2.3", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0+001",
                                      "1.0.0-rc.1+exp.sha.5114f85", "10.20.30-0.3.7--x"}) {
    EXPECT_EQ(v(text).to_string(), text);
  }
}

// Leading zeros are refused in the three numbers and in numeric pre-release parts such as `01`,
// but not in build parts.
TEST(SemVer, RefusesInvalidVersions) {
  for (const std::string_view text : {
           "",
           "1",
           "1.2",
           "1.2.3.4",
           "v1.2.3",
           " 1.2.3",
           "1.2.3 ",
           "01.2.3",
           "1.02.3",
           "1.2.03",
           "1.2.-3",
           "1.2.+3",
           "a.b.c",
           "1..3",
           "1.2.3-",
           "1.2.3+",
           "1.2.3-alpha..1",
           "1.2.3-alpha.",
           "1.2.3-01",
           "1.2.3-alpha.01",
           "1.2.3-al_pha",
           "1.2.3+build..1",
           "1.2.3+build+2",
           "1.2.3-é",
           "18446744073709551616.0.0",
       }) {
    const auto parsed = SemVer::parse(text);
    ASSERT_FALSE(parsed.has_value()) << '"' << text << '"';
    EXPECT_TRUE(parsed.error().starts_with("invalid version `")) << parsed.error();
  }
}

TEST(SemVer, PrecedenceFollowsTheStandardOrdering) {
  // Each is lower than the next.
  const std::vector<std::string_view> ascending = {
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "1.9.0",
      "1.10.0",
      "1.11.0",
      "2.0.0-0",
      "2.0.0-9",
      "2.0.0-10",
      "2.0.0-18446744073709551616",
      "2.0.0-A",
      "2.0.0-Z",
      "2.0.0-a",
      "2.0.0",
      "10.0.0",
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // Comparing the indices gives the expected order for each pair, both ways round and against
      // itself. Numeric parts compare by value, so beta.2 is below beta.11, even beyond 64 bits,
      // and below any letters; `Z` precedes `a` as in ASCII.
      const auto expected = i <=> j;
      EXPECT_TRUE((v(ascending[i]) <=> v(ascending[j])) == expected)
          << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(SemVer, BuildMetadataDoesNotAffectPrecedenceButDoesAffectEquality) {
  const SemVer a = v("1.0.0-rc.1+build.1");
  const SemVer b = v("1.0.0-rc.1+build.2");
  // Equivalent in order yet unequal, so a container sorted by `<` would treat the two as the same
  // key.
  EXPECT_TRUE(std::is_eq(a <=> b));
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, v("1.0.0-rc.1+build.1"));
}

}  // namespace
}  // namespace plexa::common
