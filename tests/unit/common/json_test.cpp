/*
 * Covers JSON writing, parsing and typed field access. Parsing and field access return either a
 * value or an error text, so bad input is expected as a returned error and never as an exception,
 * and many cases compare the text exactly. The strict parser runs on some of the same inputs as
 * the lenient one, to show where they differ. The field tests share a fixture whose record is
 * parsed afresh for each test.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace plexa::common {
namespace {

// A depth of 3 gives `[[[]]]`: that many containers, the innermost empty.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonWrite, IsCompactAndKeepsKeyOrderOfEachFlavour) {
  // A braced list whose elements are all pairs starting with a string becomes an object, any other
  // an array. Json sorts its keys, so `a` is written first although `b` is listed first;
  // OrderedJson below keeps the order of insertion.
  const Json sorted = {{"b", 1}, {"a", {true, nullptr, 1.5, "x"}}};
  EXPECT_EQ(json_write(sorted), R"({"a":[true,null,1.5,"x"],"b":1})");

  OrderedJson ordered;
  ordered["b"] = 1;
  ordered["a"] = "é";
  EXPECT_EQ(json_write(ordered), "{\"b\":1,\"a\":\"\xC3\xA9\"}");
}

TEST(JsonWrite, ReplacesInvalidUtf8InsteadOfThrowing) {
  // C3 opens a two-byte sequence, but `(` cannot continue it, so only C3 is replaced and `(`
  // survives. Keys are repaired in the same way as values.
  const Json value = {{"k\xFF", "a\xC3(b"}};
  std::string text;
  ASSERT_NO_THROW(text = json_write(value));
  EXPECT_EQ(text, "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD(b\"}");

  OrderedJson ordered = {{"v", "\x80"}};
  EXPECT_EQ(json_write(ordered), "{\"v\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonParse, ReadsDocuments) {
  const auto parsed = json_parse(R"( {"a": [1, -2, 3.5, "s\u00e9", true, null], "b": {}} )");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const Json expected = {{"a", {1, -2, 3.5, "s\xC3\xA9", true, nullptr}}, {"b", Json::object()}};
  EXPECT_EQ(*parsed, expected);
  // The type follows the sign: 1 is held as unsigned, -2 as signed.
  EXPECT_TRUE((*parsed)["a"][0].is_number_unsigned());
  EXPECT_TRUE((*parsed)["a"][1].is_number_integer());

  EXPECT_EQ(json_parse("\"plain\"").value(), "plain");
  // 2^64 - 1 has to stay an integer; a double could not hold it exactly.
  EXPECT_EQ(json_parse("18446744073709551615").value().get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonParse, RefusesMalformedInputWithoutThrowing) {
  // The two views with an explicit length contain a NUL, where a length measured from the literal
  // would stop. Six covers `[1]`, the NUL, the space and the x.
  const std::string_view cases[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "tru",
      "01",
      "NaN",
      "1e400",  // does not fit a double
      "'single'",
      "{} {}",          // trailing value
      "[1] x",          // trailing garbage
      "\"\xFF\"",       // invalid UTF-8 in a string (the error text stays valid UTF-8)
      "\"\\ud800\"",    // lone surrogate escape
      "\"tab\there\"",  // raw control character
      "/* comment */ 1",
      std::string_view("[1]\0 x", 6),  // after a NUL byte: the library's lexer would stop there
      std::string_view("\0", 1),
  };
  for (const auto text : cases) {
    // A default-constructed expected holds a value, so the check for failure below cannot pass
    // unless json_parse stored an error.
    std::expected<Json, std::string> parsed;
    ASSERT_NO_THROW(parsed = json_parse(text)) << text;
    EXPECT_FALSE(parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty()) << text;
      EXPECT_FALSE(parsed.error().starts_with("[json.exception")) << parsed.error();
      // The error may quote the input, and some inputs here are not valid UTF-8, so the text
      // itself is checked.
      EXPECT_TRUE(utf8_valid(parsed.error())) << parsed.error();
    }
  }
}

TEST(JsonParse, ErrorNamesThePosition) {
  const auto parsed = json_parse("[1, 2] 3");
  ASSERT_FALSE(parsed.has_value());
  // Column numbers start at 1: `[1, 2]` fills columns 1 to 6, the space is 7 and the stray 3 is 8.
  EXPECT_NE(parsed.error().find("line 1, column 8"), std::string::npos) << parsed.error();
}

TEST(JsonParse, DepthLimitCountsEnclosingContainers) {
  EXPECT_TRUE(json_parse(nested_arrays(64)).has_value());
  EXPECT_FALSE(json_parse(nested_arrays(65)).has_value());

  // Only containers count. `{"a":[1]}` is two levels deep and passes, the inner `{}` of
  // `{"a":[{}]}` is a third and fails, and a bare 7 passes even with a limit of 0.
  const JsonLimits two{.max_depth = 2};
  EXPECT_TRUE(json_parse(R"({"a":[1]})", two).has_value());
  EXPECT_TRUE(json_parse("7", JsonLimits{.max_depth = 0}).has_value());
  const auto deep = json_parse(R"({"a":[{}]})", two);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "nesting deeper than 2 levels");
}

TEST(JsonParse, VeryDeepInputIsRefusedWithoutExhaustingTheStack) {
  // Far beyond what a recursive reader would survive.
  const std::string hostile = std::string(5'000'000, '[');
  const auto parsed = json_parse(hostile);
  ASSERT_FALSE(parsed.has_value());
  // The brackets are never closed either, but depth is what gets reported: the limit takes effect
  // while reading, before the end of the input is reached.
  EXPECT_EQ(parsed.error(), "nesting deeper than 64 levels");
  EXPECT_FALSE(json_parse_strict(std::string(5'000'000, '{')).has_value());
}

TEST(JsonParse, DuplicateKeysKeepTheLastValueUnlessStrict) {
  const std::string_view text = R"({"a":1,"b":{"c":1,"c":2},"a":3})";
  const auto lenient = json_parse(text);
  ASSERT_TRUE(lenient.has_value()) << lenient.error();
  EXPECT_EQ((*lenient)["a"], 3);
  EXPECT_EQ((*lenient)["b"]["c"], 2);

  const auto strict = json_parse_strict(text);
  ASSERT_FALSE(strict.has_value());
  // Errors come in reading order: the second `c` inside `b` is met before the second `a`.
  EXPECT_EQ(strict.error(), "duplicate key `c`");

  // The same key in different objects is not a duplicate.
  EXPECT_TRUE(json_parse_strict(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})").has_value());
  // Strict reading keeps the other rules.
  EXPECT_FALSE(json_parse_strict("{} x").has_value());
  EXPECT_FALSE(json_parse_strict(nested_arrays(65)).has_value());
}

// One field for each type the getters tell apart, and values at the edges between them: `big` is
// 2^64 - 1, too large for a signed 64-bit integer, and `neg` cannot be unsigned.
class JsonGet : public ::testing::Test {
 protected:
  Json record = json_parse(R"({
        "s": "text", "t": true, "u": 42, "neg": -7, "big": 18446744073709551615,
        "f": 2.5, "o": {"x": 1}, "a": [1, 2], "n": null
    })")
                    .value();
};

TEST_F(JsonGet, ReadsFieldsOfTheRightType) {
  EXPECT_EQ(json_get_string(record, "s").value(), "text");
  EXPECT_EQ(json_get_bool(record, "t").value(), true);
  EXPECT_EQ(json_get_u64(record, "u").value(), 42U);
  EXPECT_EQ(json_get_u64(record, "big").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json_get_i64(record, "neg").value(), -7);
  // Number types may widen where the value fits: 42 is read as unsigned, signed and floating
  // point.
  EXPECT_EQ(json_get_i64(record, "u").value(), 42);
  EXPECT_EQ(json_get_f64(record, "f").value(), 2.5);
  EXPECT_EQ(json_get_f64(record, "u").value(), 42.0);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(json_get_object(record, "o").value().get(), (Json{{"x", 1}}));
  EXPECT_EQ(json_get_array(record, "a").value().get(), Json({1, 2}));
  EXPECT_EQ(json_get_optional_string(record, "s").value(), "text");
  // Null and absent both count as no value here, while json_get_string refuses each with a
  // different error.
  EXPECT_EQ(json_get_optional_string(record, "n").value(), std::nullopt);
  EXPECT_EQ(json_get_optional_string(record, "absent").value(), std::nullopt);
}

// Reduces results of different value types to a string, so that all the getters fit in one table.
// An unexpected success shows up as `<no error>` and fails the comparison.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result.has_value() ? std::string("<no error>") : result.error();
}

// A wrong kind of value and a value out of range get different texts: for an unsigned read, 2.5 is
// an invalid type, but -7 an invalid value.
TEST_F(JsonGet, ErrorTextsNameTheFieldAndTheExpectedType) {
  const struct {
    std::string actual;
    std::string_view expected;
  } cases[] = {
      {error_of(json_get_string(record, "absent")), "missing field `absent`"},
      {error_of(json_get_u64(record, "absent")), "missing field `absent`"},
      {error_of(json_get_string(record, "u")), "invalid type for `u`: expected a string"},
      {error_of(json_get_string(record, "n")), "invalid type for `n`: expected a string"},
      {error_of(json_get_bool(record, "s")), "invalid type for `s`: expected a boolean"},
      {error_of(json_get_u64(record, "f")), "invalid type for `f`: expected an unsigned integer"},
      {error_of(json_get_u64(record, "neg")), "invalid value for `neg`: expected a non-negative integer"},
      {error_of(json_get_i64(record, "big")), "invalid value for `big`: out of range for a 64-bit integer"},
      {error_of(json_get_i64(record, "f")), "invalid type for `f`: expected an integer"},
      {error_of(json_get_f64(record, "t")), "invalid type for `t`: expected a number"},
      {error_of(json_get_object(record, "a")), "invalid type for `a`: expected an object"},
      {error_of(json_get_array(record, "o")), "invalid type for `o`: expected an array"},
      {error_of(json_get_optional_string(record, "t")), "invalid type for `t`: expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(JsonGetOnNonObject, IsAnError) {
  EXPECT_EQ(json_get_string(Json::array(), "a").error(), "expected an object");
  // Even the optional getter fails here: a record that is no object is not the same as an absent
  // field.
  EXPECT_EQ(json_get_optional_string(Json(3), "a").error(), "expected an object");
}

}  // namespace
}  // namespace plexa::common
