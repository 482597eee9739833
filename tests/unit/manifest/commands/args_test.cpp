// Reading one argument of every type of the command table, with the exact
// rejection texts.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "manifest/commands/args.hpp"
#include "common/json.hpp"

namespace plexa::commands {
namespace {

using common::Json;

// Decoded values as JSON, so one table can hold every type. An absent
// optional is the text "<none>" (a JSON null is a value of `json`).
Json render(const std::string& v) { return v; }
// Each result type has its own overload, chosen by exact type, so a flag stays a JSON boolean and
// a 64-bit integer is not turned into a floating-point number on the way to the comparison.
Json render(bool v) { return v; }
Json render(double v) { return v; }
Json render(std::uint64_t v) { return v; }
Json render(std::int64_t v) { return v; }
Json render(const Json& v) { return v; }
// A rectangle becomes four numbers in the order x, y, width, height, whatever order or form the
// argument had. The object and the array form of the same rectangle can thus share one expected
// text, such as [1.0,2.0,3.0,4.0].
Json render(const Rect& r) { return Json::array({r.x, r.y, r.width, r.height}); }
Json render(const std::vector<std::string>& v) { return v; }
Json render(const PlRequest& r) {
  return {{"id", r.id},
          {"method", r.method},
          {"url", r.url},
          {"headers", r.headers},
          {"body", r.body ? Json(*r.body) : Json("<none>")}};
}
// An optional is unwrapped and handed to the overload of its inner type. For built-in and standard
// library types that overload must be declared above this template, because argument-dependent
// lookup would not search this namespace for them.
template <class T>
Json render(const std::optional<T>& v) {
  return v ? render(*v) : Json("<none>");
}

using Decoder = std::function<std::expected<Json, std::string>(const CallArgs& args)>;

// Wraps decode_arg for one type tag and hides the result type behind Json, which lets decoders of
// different types sit in one map. The command is fixed as "cmd" and the key as "k", and for that
// reason both names appear in the rejection texts of the table.
template <class Tag>
Decoder decoder() {
  // The return type is spelled out because the two return statements give different types, an
  // unexpected string and a Json, from which none could be deduced.
  return [](const CallArgs& args) -> std::expected<Json, std::string> {
    auto value = decode_arg(args, "cmd", "k", Tag{});
    // The error is passed on unaltered, so the table checks the full text that decode_arg
    // produces.
    if (!value) return std::unexpected(value.error());
    return render(*value);
  };
}

// Maps the type name in a table row to its decoder. The map is built on the first call and shared
// by later ones. A new argument type needs an entry here before rows can name it.
const std::map<std::string, Decoder>& decoders() {
  static const std::map<std::string, Decoder> all = {
      {"text", decoder<argtype::text>()},
      {"text_opt", decoder<argtype::text_opt>()},
      {"boolean", decoder<argtype::boolean>()},
      {"boolean_opt", decoder<argtype::boolean_opt>()},
      {"number", decoder<argtype::number>()},
      {"number_opt", decoder<argtype::number_opt>()},
      {"u64", decoder<argtype::u64>()},
      {"i64", decoder<argtype::i64>()},
      {"json", decoder<argtype::json>()},
      {"rect", decoder<argtype::rect>()},
      {"rect_opt", decoder<argtype::rect_opt>()},
      {"text_list_opt", decoder<argtype::text_list_opt>()},
      {"pl_request", decoder<argtype::pl_request>()},
  };
  return all;
}

// One row: a type, the arguments and the outcome. Exactly one of value and reason has to be set,
// since expect_case takes a non-null value as success and otherwise appends reason to the expected
// error, which a null pointer would not allow.
struct Case {
  // Must be a key of decoders(), spelled the same.
  const char* type;
  const char* args;    // the arguments object as the page sends it
  const char* value;   // the decoded value as JSON text, or nullptr
  const char* reason;  // the rejection's reason, or nullptr
  // Only the text gives this answer: a record's field written twice, or the
  // order of a record's members. Every other case answers the same from the
  // parsed arguments alone.
  bool text_only = false;
};

// Here the reason itself names the command and the key, so the whole error names both twice:
// "invalid args `k` for command `cmd`: command cmd missing required key k".
constexpr const char* missing = "command cmd missing required key k";

// The integer rows sit on the edges of the ranges. 18446744073709551615 is 2^64-1 and still a u64;
// one more no longer fits an integer and is reported as the floating point 1.8446744073709552e+19,
// an invalid type. 9223372036854775808 is 2^63, one above the largest i64, but still an integer,
// so it is an invalid value instead. A whole number written 3.0 counts as floating point and is
// refused for u64, while the number type takes integers and fractions alike.
const Case cases[] = {
    // text
    {"text", R"({"k":"abc"})", R"("abc")", nullptr},
    {"text", R"({"k":""})", R"("")", nullptr},
    {"text", R"({})", nullptr, missing},
    {"text", R"({"K":"abc"})", nullptr, missing},
    {"text", R"({"k":null})", nullptr, "invalid type: null, expected a string"},
    {"text", R"({"k":5})", nullptr, "invalid type: integer `5`, expected a string"},
    {"text", R"({"k":["a"]})", nullptr, "invalid type: sequence, expected a string"},
    {"text", R"({"k":{}})", nullptr, "invalid type: map, expected a string"},
    {"text", R"({"k":"abc","foo":1})", R"("abc")", nullptr},
    // text or none
    {"text_opt", R"({})", R"("<none>")", nullptr},
    {"text_opt", R"({"k":null})", R"("<none>")", nullptr},
    {"text_opt", R"({"k":"x"})", R"("x")", nullptr},
    {"text_opt", R"({"k":5})", nullptr, "invalid type: integer `5`, expected a string"},
    // boolean
    {"boolean", R"({"k":true})", "true", nullptr},
    {"boolean", R"({"k":false})", "false", nullptr},
    {"boolean", R"({})", nullptr, missing},
    {"boolean", R"({"k":null})", nullptr, "invalid type: null, expected a boolean"},
    {"boolean", R"({"k":"true"})", nullptr, R"(invalid type: string "true", expected a boolean)"},
    {"boolean", R"({"k":1})", nullptr, "invalid type: integer `1`, expected a boolean"},
    // boolean or none
    {"boolean_opt", R"({})", R"("<none>")", nullptr},
    {"boolean_opt", R"({"k":null})", R"("<none>")", nullptr},
    {"boolean_opt", R"({"k":true})", "true", nullptr},
    {"boolean_opt", R"({"k":0})", nullptr, "invalid type: integer `0`, expected a boolean"},
    // number: any JSON number, as a 64-bit float
    {"number", R"({"k":5})", "5.0", nullptr},
    {"number", R"({"k":-2.5})", "-2.5", nullptr},
    {"number", R"({"k":1e300})", "1e300", nullptr},
    {"number", R"({"k":18446744073709551615})", "18446744073709551615.0", nullptr},
    {"number", R"({})", nullptr, missing},
    {"number", R"({"k":null})", nullptr, "invalid type: null, expected f64"},
    {"number", R"({"k":"5"})", nullptr, R"(invalid type: string "5", expected f64)"},
    // number or none
    {"number_opt", R"({"k":null})", R"("<none>")", nullptr},
    {"number_opt", R"({})", R"("<none>")", nullptr},
    {"number_opt", R"({"k":0.5})", "0.5", nullptr},
    {"number_opt", R"({"k":true})", nullptr, "invalid type: boolean `true`, expected f64"},
    // unsigned 64-bit
    {"u64", R"({"k":0})", "0", nullptr},
    {"u64", R"({"k":18446744073709551615})", "18446744073709551615", nullptr},
    {"u64", R"({})", nullptr, missing},
    {"u64", R"({"k":null})", nullptr, "invalid type: null, expected u64"},
    {"u64", R"({"k":-1})", nullptr, "invalid value: integer `-1`, expected u64"},
    {"u64", R"({"k":2.5})", nullptr, "invalid type: floating point `2.5`, expected u64"},
    {"u64", R"({"k":3.0})", nullptr, "invalid type: floating point `3.0`, expected u64"},
    {"u64", R"({"k":18446744073709551616})", nullptr,
     "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
    {"u64", R"({"k":"1"})", nullptr, R"(invalid type: string "1", expected u64)"},
    // signed 64-bit (a window handle)
    {"i64", R"({"k":-9223372036854775808})", "-9223372036854775808", nullptr},
    {"i64", R"({"k":9223372036854775807})", "9223372036854775807", nullptr},
    {"i64", R"({"k":9223372036854775808})", nullptr, "invalid value: integer `9223372036854775808`, expected i64"},
    {"i64", R"({"k":1.5})", nullptr, "invalid type: floating point `1.5`, expected i64"},
    {"i64", R"({})", nullptr, missing},
    // JSON: any value, null included; absent is refused
    {"json", R"({"k":null})", "null", nullptr},
    {"json", R"({"k":{"a":[1,"x"]}})", R"({"a":[1,"x"]})", nullptr},
    {"json", R"({})", nullptr, missing},
    // Rect: object or array of four numbers
    {"rect", R"({"k":{"x":1,"y":2,"width":3,"height":4}})", "[1.0,2.0,3.0,4.0]", nullptr},
    {"rect", R"({"k":{"height":4,"width":3.5,"y":-2,"x":1,"z":9}})", "[1.0,-2.0,3.5,4.0]", nullptr},
    {"rect", R"({"k":[1,2,3,4]})", "[1.0,2.0,3.0,4.0]", nullptr},
    {"rect", R"({"k":[1,2,3]})", nullptr, "invalid length 3, expected struct Rect with 4 elements"},
    {"rect", R"({"k":[1,2,3,4,5]})", nullptr, "invalid length 5, expected struct Rect with 4 elements"},
    {"rect", R"({"k":[1,2,3,"4"]})", nullptr, R"(invalid type: string "4", expected f64)"},
    {"rect", R"({"k":{"x":1,"y":2,"width":3}})", nullptr, "missing field `height`"},
    {"rect", R"({"k":{"height":1}})", nullptr, "missing field `x`"},
    {"rect", R"({"k":{"y":"a"}})", nullptr, R"(invalid type: string "a", expected f64)"},
    {"rect", R"({"k":"r"})", nullptr, R"(invalid type: string "r", expected struct Rect)"},
    {"rect", R"({"k":null})", nullptr, "invalid type: null, expected struct Rect"},
    {"rect", R"({})", nullptr, missing},
    // Rect: a field written twice refuses it where the second one appears,
    // before a later bad or missing field; the members are read in the order
    // of the text
    {"rect", R"({"k":{"x":1,"y":2,"x":1,"width":3,"height":4}})", nullptr, "duplicate field `x`", true},
    {"rect", R"({"k":{"x":1,"y":2,"width":3,"height":4,"height":4}})", nullptr, "duplicate field `height`", true},
    {"rect", R"({"k":{"x":1,"\u0078":2}})", nullptr, "duplicate field `x`", true},
    {"rect", R"({"k":{"x":1,"x":2,"y":"a"}})", nullptr, "duplicate field `x`", true},
    {"rect", R"({"k":{"x":1,"x":"a"}})", nullptr, "duplicate field `x`", true},
    {"rect", R"({"k":{"x":"a","x":1}})", nullptr, R"(invalid type: string "a", expected f64)", true},
    {"rect", R"({"k":{"y":"a","x":"b"}})", nullptr, R"(invalid type: string "a", expected f64)", true},
    {"rect", R"({"k":{"x":1,"y":"a","x":2}})", nullptr, R"(invalid type: string "a", expected f64)", true},
    // keys the record does not name may repeat
    {"rect", R"({"k":{"z":1,"x":1,"z":2,"y":2,"width":3,"height":4}})", "[1.0,2.0,3.0,4.0]", nullptr},
    // a key repeated among the arguments themselves: the last one counts
    {"rect", R"({"k":{"x":1},"k":{"x":1,"y":2,"width":3,"height":4}})", "[1.0,2.0,3.0,4.0]", nullptr},
    {"rect", R"({"k":{"x":1,"x":1},"k":[1,2,3,4]})", "[1.0,2.0,3.0,4.0]", nullptr},
    {"rect", R"({"k":[1,2,3,4],"k":{"x":1,"x":1}})", nullptr, "duplicate field `x`", true},
    {"rect", R"({"k":{"x":1,"x":1},"k":"r"})", nullptr, R"(invalid type: string "r", expected struct Rect)"},
    // repeats deeper in the arguments, or under another key, are not the record's
    {"rect", R"({"a":{"k":{"x":1,"x":1}},"k":[1,2,3,4]})", "[1.0,2.0,3.0,4.0]", nullptr},
    {"rect", R"({"k":{"x":1,"y":2,"width":3,"height":4},"a":{"x":1,"x":1}})", "[1.0,2.0,3.0,4.0]", nullptr},
    // Rect or none
    {"rect_opt", R"({"k":null})", R"("<none>")", nullptr},
    {"rect_opt", R"({})", R"("<none>")", nullptr},
    {"rect_opt", R"({"k":[0,0,10,20]})", "[0.0,0.0,10.0,20.0]", nullptr},
    {"rect_opt", R"({"k":[0,0]})", nullptr, "invalid length 2, expected struct Rect with 4 elements"},
    {"rect_opt", R"({"k":{"y":0,"y":0}})", nullptr, "duplicate field `y`", true},
    // list of text, or none
    {"text_list_opt", R"({"k":["a","b"]})", R"(["a","b"])", nullptr},
    {"text_list_opt", R"({"k":[]})", "[]", nullptr},
    {"text_list_opt", R"({"k":null})", R"("<none>")", nullptr},
    {"text_list_opt", R"({"k":["a",1]})", nullptr, "invalid type: integer `1`, expected a string"},
    {"text_list_opt", R"({"k":"a"})", nullptr, R"(invalid type: string "a", expected a sequence)"},
    // PlRequest
    {"pl_request", R"({"k":{"id":7,"url":"https://h/v1/x","method":"GET","headers":{"a":"1"},"body":"b","x":1}})",
     R"({"id":7,"url":"https://h/v1/x","method":"GET","headers":{"a":"1"},"body":"b"})", nullptr},
    {"pl_request", R"({"k":{"url":"u","method":"GET","body":null}})",
     R"({"id":0,"url":"u","method":"GET","headers":{},"body":"<none>"})", nullptr},
    {"pl_request", R"({"k":{"url":"u"}})", nullptr, "missing field `method`"},
    {"pl_request", R"({"k":{"method":"GET"}})", nullptr, "missing field `url`"},
    {"pl_request", R"({"k":{"url":"u","method":5}})", nullptr, "invalid type: integer `5`, expected a string"},
    {"pl_request", R"({"k":{"id":null,"url":"u","method":"GET"}})", nullptr, "invalid type: null, expected u64"},
    {"pl_request", R"({"k":{"id":-1,"url":"u","method":"GET"}})", nullptr, "invalid value: integer `-1`, expected u64"},
    {"pl_request", R"({"k":{"id":1.5,"url":"u","method":"GET"}})", nullptr,
     "invalid type: floating point `1.5`, expected u64"},
    {"pl_request", R"({"k":{"url":"u","method":"GET","headers":null}})", nullptr,
     "invalid type: null, expected a map"},
    {"pl_request", R"({"k":{"url":"u","method":"GET","headers":{"a":1}}})", nullptr,
     "invalid type: integer `1`, expected a string"},
    {"pl_request", R"({"k":{"url":"u","method":"GET","headers":[]}})", nullptr,
     "invalid type: sequence, expected a map"},
    {"pl_request", R"({"k":{"url":"u","method":"GET","body":5}})", nullptr,
     "invalid type: integer `5`, expected a string"},
    {"pl_request", R"({"k":[]})", nullptr, "invalid type: sequence, expected struct PlRequest"},
    {"pl_request", R"({})", nullptr, missing},
    // PlRequest: any field written twice, the optional body too, refuses it;
    // its headers are a map, where the last of a repeated name counts
    {"pl_request", R"({"k":{"url":"a","url":"b","method":"GET"}})", nullptr, "duplicate field `url`", true},
    {"pl_request", R"({"k":{"url":"u","url":"u"}})", nullptr, "duplicate field `url`", true},
    {"pl_request", R"({"k":{"url":"u","method":"GET","body":null,"body":"b"}})", nullptr, "duplicate field `body`",
     true},
    {"pl_request", R"({"k":{"url":"u","method":"GET","headers":{"a":"1","a":"2"}}})",
     R"({"id":0,"url":"u","method":"GET","headers":{"a":"2"},"body":"<none>"})", nullptr},
    // arguments that are not an object carry none of the keys
    {"text", R"(["k"])", nullptr, missing},
    {"text_opt", R"("k")", R"("<none>")", nullptr},
};

// Checks one decoded result against its row. The ASSERT macros leave this helper only, so after a
// failed row the caller goes on with the next one.
void expect_case(const Case& c, const std::expected<Json, std::string>& got) {
  // A null value pointer marks a rejection. A decoded JSON null is written as the text "null", so
  // the two cannot be confused.
  if (c.value != nullptr) {
    // Has to come before the dereference below. The streamed message is evaluated just on failure,
    // when got does hold an error.
    ASSERT_TRUE(got) << got.error();
    // The expected text is parsed and written again before the comparison, so both sides have the
    // writer's spelling and the table may space its JSON or write its numbers freely. The value
    // text must be valid JSON, because the parse result is dereferenced at once.
    EXPECT_EQ(common::json_write(*got), common::json_write(*common::json_parse(c.value)));
  } else {
    // The mirror image of the check above: a value that should have been refused is printed as
    // JSON.
    ASSERT_FALSE(got) << common::json_write(*got);
    // The table holds just the inner reason and the common prefix is added here. For the u64 row
    // with -1 the full text is "invalid args `k` for command `cmd`: invalid value: integer `-1`,
    // expected u64".
    EXPECT_EQ(got.error(), std::string("invalid args `k` for command `cmd`: ") + c.reason);
  }
}

// Runs each row with the parsed arguments and their source text, then once more without the text
// unless the row depends on it.
TEST(CommandArgs, EveryTypeAndEdgeOfTheTypeTable) {
  for (const Case& c : cases) {
    // Names the row in failures raised inside expect_case, which would otherwise all point to the
    // same few lines.
    SCOPED_TRACE(std::string(c.type) + " " + c.args);
    auto args = common::json_parse(c.args);
    // A row whose arguments are not valid JSON is a mistake in the table and ends the test, since
    // args is dereferenced below.
    ASSERT_TRUE(args) << args.error();
    // A type name missing from the map throws here and fails the test, so a misspelt row cannot
    // pass unnoticed.
    const Decoder& decode = decoders().at(c.type);
    // CallArgs pairs the parsed value with the text it came from. The text is what can show that a
    // field was written twice.
    expect_case(c, decode({*args, c.args}));
    // The parsed form of {"x":1,"y":2,"x":1,"width":3,"height":4} has a single x, so without the
    // text the repeat is invisible and the expected rejection could not be given. Such rows are
    // left out of the second run.
    if (!c.text_only) {
      SCOPED_TRACE("without the text");
      // The same expectation with an empty text: for these rows the parsed arguments alone must
      // lead to the same value or the same error, word for word.
      expect_case(c, decode({*args, {}}));
    }
  }
}

// Uses two names that differ from each other, so a swap would show. The outer part gives the key
// first and then the command, while the inner reason gives the command first.
TEST(CommandArgs, OuterTextNamesKeyThenCommand) {
  auto got = decode_arg({Json::object(), {}}, "lcu_get", "path", argtype::text{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "invalid args `path` for command `lcu_get`: command lcu_get missing required key path");
}

}  // namespace
}  // namespace plexa::commands
