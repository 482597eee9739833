/*
 * Checks the UTF-8 helpers with tables of raw byte strings: strict validation, cutting by bytes or
 * by scalars, counting, and replacing ill-formed parts. The functions share no state, so the tests
 * can run in any order. Validation also serves as a cross-check on the others, since cut valid
 * text and sanitized text must both pass it.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace plexa::common {
namespace {

struct ValidityCase {
  std::string_view name;
  // A view carries its length, which the case with an embedded NUL needs: built from a bare
  // literal it would stop after the "a".
  std::string_view text;
  bool valid;
};

TEST(Utf8, ValidityIsStrict) {
  // Several cases sit on both sides of a limit that the second byte decides. ED 9F BF is U+D7FF
  // and valid, while ED A0 80 would be U+D800, a surrogate; F4 8F BF BF is the last scalar, while
  // F4 90 80 80 lies beyond it. The literal before the final "a" is split because "a" is a hex
  // digit and would otherwise join the escape.
  const ValidityCase cases[] = {
      {"empty", "", true},
      {"ascii", "hello", true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"largest scalar U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"last before surrogates U+D7FF", "\xED\x9F\xBF", true},
      {"first after surrogates U+E000", "\xEE\x80\x80", true},
      {"embedded NUL", std::string_view("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"overlong two-byte C0", "\xC0\xAF", false},
      {"overlong two-byte C1", "\xC1\xBF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate U+D800", "\xED\xA0\x80", false},
      {"surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF byte", "\xFF", false},
      {"truncated at end", "ab\xE2\x82", false},
      {"continuation missing mid-text",
       "\xE2\x82"
       "a",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_valid(c.text), c.valid) << c.name;
  }
}

TEST(Utf8, CutNeverSplitsACharacter) {
  // "a" (1) + "é" (2) + "€" (3) + "😀" (4) = 10 bytes.
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // The characters start at bytes 0, 1, 3 and 6. A maximum of 5 falls inside the third one, so the
  // cut steps back from 5 to 3; a maximum past the end keeps all 10 bytes.
  const struct {
    std::size_t max;
    std::size_t expected;
  } cases[] = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {9, 6}, {10, 10}, {100, 10},
  };
  for (const auto& c : cases) {
    const auto cut = utf8_cut(text, c.max);
    EXPECT_EQ(cut.size(), c.expected) << "max " << c.max;
    // The result is a view of the same memory, so it lives no longer than the input text.
    EXPECT_EQ(cut.data(), text.data());
    EXPECT_TRUE(utf8_valid(cut)) << "max " << c.max;
  }
}

TEST(Utf8, CutCountsDownOverContinuationBytes) {
  using namespace std::string_view_literals;
  EXPECT_EQ(utf8_cut("\x80\x80\x80\x80", 2), ""sv);
  // Bytes 3 and 2 are continuations, so the cut moves back to 1, the "b". That drops the "b" as
  // well, since it counts as the start of the run.
  EXPECT_EQ(utf8_cut("ab\x80\x80", 3), "a"sv);
  // Any byte outside 0x80..0xBF counts as a start, even one that can never
  // begin a valid sequence.
  EXPECT_EQ(utf8_cut("\xFF\xFF\x80", 2), "\xFF"sv);
}

TEST(Utf8, CountsScalars) {
  EXPECT_EQ(utf8_count_scalars(""), 0U);
  EXPECT_EQ(utf8_count_scalars("abc"), 3U);
  EXPECT_EQ(utf8_count_scalars("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4U);
}

TEST(Utf8, CutKeepsWholeScalars) {
  using namespace std::string_view_literals;
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // The limit counts characters, not bytes: 2 keeps three bytes here, and 3 keeps six.
  const std::pair<std::size_t, std::string_view> cases[] = {
      {0, ""sv}, {1, "a"sv}, {2, "a\xC3\xA9"sv}, {3, "a\xC3\xA9\xE2\x82\xAC"sv}, {4, text}, {9, text},
  };
  for (const auto& [max, prefix] : cases) EXPECT_EQ(utf8_cut_scalars(text, max), prefix) << max;
  // Counted as utf8_count_scalars counts: a stray continuation byte joins
  // the character before it.
  EXPECT_EQ(utf8_cut_scalars("a\x80" "b", 1), "a\x80"sv);
}

TEST(Utf8, SanitizeReplacesEachMaximalIllFormedSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A subpart is the longest run that could still have begun a valid sequence. E2 82 is such a run
  // and becomes one mark. After ED the byte A0 is not allowed, so the lead stands alone and each
  // continuation gets a mark of its own, three in all.
  const struct {
    std::string_view name;
    std::string_view in;
    std::string out;
  } cases[] = {
      {"valid text unchanged", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + fffd + "z"},
      {"two continuations are two subparts", "\x80\x80", fffd + fffd},
      {"truncated three-byte then ASCII", "\xE2\x82z", fffd + "z"},
      {"truncated at end", "ok\xF0\x9F\x98", "ok" + fffd},
      {"overlong: every byte", "\xC0\xAF", fffd + fffd},
      {"surrogate: lead alone, then each continuation", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"invalid lead", "\xFFx", fffd + "x"},
  };
  for (const auto& c : cases) {
    const std::string sanitized = utf8_sanitize(c.in);
    EXPECT_EQ(sanitized, c.out) << c.name;
    // Whatever the input was, the output must be valid.
    EXPECT_TRUE(utf8_valid(sanitized)) << c.name;
  }
}

// Long ASCII runs are taken eight bytes at a time: a sequence anywhere
// around a word's edge must still be seen, in both functions.
TEST(Utf8, SequencesAtEveryOffsetOfALongAsciiText) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string_view name;
    std::string_view sequence;
    std::string sanitized;
  } cases[] = {
      {"two-byte", "\xC3\xA9", "\xC3\xA9"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone continuation", "\x80", fffd},
      {"truncated three-byte", "\xE2\x82", fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
  };
  const std::string ascii(40, 'a');
  for (const auto& c : cases) {
    // Offsets 0 to 20 put the sequence at each of the eight positions in a word at least twice.
    // The four-byte one at offset 6, for example, covers bytes 6 to 9 and crosses the edge at 8.
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string text = ascii.substr(0, at) + std::string(c.sequence) + ascii.substr(at);
      const std::string expected = ascii.substr(0, at) + c.sanitized + ascii.substr(at);
      EXPECT_EQ(utf8_sanitize(text), expected) << c.name << " at " << at;
      // A text is valid exactly when sanitizing leaves its sequence unchanged, so one column
      // serves both checks.
      EXPECT_EQ(utf8_valid(text), c.sanitized == c.sequence) << c.name << " at " << at;
      // The same sequence as the last bytes of the text.
      const std::string tail = ascii.substr(0, at) + std::string(c.sequence);
      // With nothing after it, a truncated sequence is ended by the end of the text rather than by
      // an ASCII byte, and must still give a single mark.
      EXPECT_EQ(utf8_sanitize(tail), ascii.substr(0, at) + c.sanitized) << c.name << " ending at " << at;
    }
  }
}

}  // namespace
}  // namespace plexa::common
