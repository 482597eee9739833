#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace plexa::common {

// Objects with keys in sorted order.
using Json = nlohmann::json;
// Objects with keys in the order they were inserted.
using OrderedJson = nlohmann::ordered_json;

// Compact text (no spaces, no line breaks, non-ASCII left as UTF-8). Invalid
// UTF-8 inside strings comes out as U+FFFD instead of failing.
[[nodiscard]] std::string json_write(const Json& value);
[[nodiscard]] std::string json_write(const OrderedJson& value);

struct JsonLimits {
  // Most arrays/objects that may enclose one another; deeper input is
  // refused before it is built.
  std::size_t max_depth = 64;
};

// Reader for text from outside: never throws, refuses anything after the
// value (other than whitespace), refuses nesting deeper than the limit, and
// refuses invalid UTF-8. A key that appears twice in one object keeps its last
// value.
[[nodiscard]] std::expected<Json, std::string> json_parse(std::string_view text, JsonLimits limits = {});

// Reader for records this program stores or exchanges: as json_parse, and a
// key that appears twice in one object is an error ("duplicate key `k`").
[[nodiscard]] std::expected<Json, std::string> json_parse_strict(std::string_view text,
                                                                 JsonLimits limits = {});

// Typed access to the fields of a record. Error texts:
//   "expected an object"                       `obj` is not an object
//   "missing field `k`"                        no such key
//   "invalid type for `k`: expected a string"  (a boolean, an unsigned integer, ...)
//   "invalid value for `k`: ..."               right type, value out of range
[[nodiscard]] std::expected<std::string, std::string> json_get_string(const Json& obj, std::string_view key);
[[nodiscard]] std::expected<bool, std::string> json_get_bool(const Json& obj, std::string_view key);
// Only non-negative whole numbers written without fraction or exponent.
[[nodiscard]] std::expected<std::uint64_t, std::string> json_get_u64(const Json& obj, std::string_view key);
// Whole numbers written without fraction or exponent, within the int64 range.
[[nodiscard]] std::expected<std::int64_t, std::string> json_get_i64(const Json& obj, std::string_view key);
// Any number.
[[nodiscard]] std::expected<double, std::string> json_get_f64(const Json& obj, std::string_view key);
[[nodiscard]] std::expected<std::reference_wrapper<const Json>, std::string> json_get_object(
    const Json& obj, std::string_view key);
[[nodiscard]] std::expected<std::reference_wrapper<const Json>, std::string> json_get_array(
    const Json& obj, std::string_view key);
// A missing field and null both give std::nullopt; any other non-string is an
// error.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> json_get_optional_string(
    const Json& obj, std::string_view key);

}  // namespace plexa::common
