// Argument types of the pages' commands and how one argument is read from
// the arguments object of a call.
//
// Every type of the command table is a tag in `argtype` with the C++ type it
// decodes to. `decode_arg` reads one key of the arguments object and answers
// the value or the whole rejection text of the call:
//
//   invalid args `<key>` for command `<command>`: <reason>
//
// where the reason is "command <command> missing required key <key>" for an
// absent key of a required type, or the JSON reader's description of a value
// it cannot take: "invalid type: <found>, expected <wanted>" or
// "invalid value: <found>, expected <wanted>", and for the records `Rect` and
// `PlRequest` also "missing field `<field>`" and "duplicate field `<field>`".
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace plexa::commands {

// A rectangle in logical pixels: an object {x, y, width, height} or the array
// [x, y, width, height].
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The page's request to the product's web API (`pl_http`'s `req`).
struct PlRequest {
  // The page's number for the request; 0: none (not cancellable, body never
  // kept back).
  std::uint64_t id = 0;
  std::string method;
  std::string url;
  // Sorted by name; absent counts as empty.
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  friend bool operator==(const PlRequest&, const PlRequest&) = default;
};

namespace argtype {
// Absent key: refused. Present: decoded by the value reader of `value`.
template <class T>
struct required {
  using value = T;
};
// Absent key and `null`: none. Anything else: decoded as the required type.
template <class T>
struct optional {
  using value = std::optional<T>;
};

using text = required<std::string>;
using text_opt = optional<std::string>;
using boolean = required<bool>;
using boolean_opt = optional<bool>;
using number = required<double>;  // any JSON number, read as a 64-bit float
using number_opt = optional<double>;
using u64 = required<std::uint64_t>;  // a non-negative integer
using i64 = required<std::int64_t>;   // an integer within the int64 range
using json = required<common::Json>;  // any value, `null` included
using rect = required<Rect>;
using rect_opt = optional<Rect>;
using text_list_opt = optional<std::vector<std::string>>;
using pl_request = required<PlRequest>;
}  // namespace argtype

// Value readers: the value, or the reason it cannot be taken. Defined for
// the value types of `argtype` only. A record object is read by
// `read_record` from the parsed object's members, where no key repeats.
template <class T>
std::expected<T, std::string> read_value(const common::Json& v);
template <>
std::expected<std::string, std::string> read_value<std::string>(const common::Json& v);
template <>
std::expected<bool, std::string> read_value<bool>(const common::Json& v);
template <>
std::expected<double, std::string> read_value<double>(const common::Json& v);
template <>
std::expected<std::uint64_t, std::string> read_value<std::uint64_t>(const common::Json& v);
template <>
std::expected<std::int64_t, std::string> read_value<std::int64_t>(const common::Json& v);
template <>
std::expected<common::Json, std::string> read_value<common::Json>(const common::Json& v);
template <>
std::expected<Rect, std::string> read_value<Rect>(const common::Json& v);
template <>
std::expected<std::vector<std::string>, std::string> read_value<std::vector<std::string>>(const common::Json& v);
template <>
std::expected<PlRequest, std::string> read_value<PlRequest>(const common::Json& v);

// The members of one JSON object in the order its text gives them; a key
// written twice appears twice, each time with its own value.
using Members = std::vector<std::pair<std::string, common::Json>>;

// Record readers. A record's members are read in order: a member naming a
// field is read where it appears, a field named a second time refuses the
// record ("duplicate field `x`") and members naming no field are skipped;
// after the last member, the first required field (in declared order) that
// never appeared is missing ("missing field `x`").
template <class T>
std::expected<T, std::string> read_record(const Members& members);
template <>
std::expected<Rect, std::string> read_record<Rect>(const Members& members);
template <>
std::expected<PlRequest, std::string> read_record<PlRequest>(const Members& members);

template <class T>
inline constexpr bool is_record = std::is_same_v<T, Rect> || std::is_same_v<T, PlRequest>;

// The arguments of one call: the parsed object and the text it was parsed
// from (empty when the call carried none). The parsed object keeps the last
// value of a key written twice in one object, so a record argument is read
// from the text, where a repeated field still shows.
struct CallArgs {
  const common::Json& value;
  std::string_view text;
  // The call carried bytes instead of an object of named arguments: every
  // key is refused with the bytes-payload reason.
  bool bytes = false;
};

// The members of the object under the top-level key `key` of the arguments
// text (its last appearance when the key is written twice, as the parsed
// arguments keep it); none when the text is not an object or holds no object
// there.
std::optional<Members> text_members(std::string_view args_text, std::string_view key);

// The rejection text of an argument that cannot be decoded.
std::string arg_error(std::string_view command, std::string_view key, std::string_view reason);
// The reason for an absent key of a required type.
std::string missing_key_reason(std::string_view command, std::string_view key);
// The reason for any key of a call that carried bytes instead of arguments.
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// The value of `key`, when `args` is an object that has it. A call whose
// arguments are not an object has none of its keys.
const common::Json* arg_lookup(const common::Json& args, std::string_view key);

// The value `v` of argument `key`: a record object from its members in the
// text when the text is known, anything else from the parsed value.
template <class T>
std::expected<T, std::string> read_arg(const CallArgs& args, std::string_view key, const common::Json& v) {
  if constexpr (is_record<T>) {
    if (v.is_object() && !args.text.empty()) {
      if (auto members = text_members(args.text, key)) {
        return read_record<T>(*members);
      }
    }
  }
  return read_value<T>(v);
}

template <class T>
std::expected<T, std::string> decode_arg(const CallArgs& args, std::string_view command, std::string_view key,
                                         argtype::required<T>) {
  if (args.bytes) return std::unexpected(arg_error(command, key, bytes_payload_reason(command, key)));
  const common::Json* v = arg_lookup(args.value, key);
  if (v == nullptr) {
    return std::unexpected(arg_error(command, key, missing_key_reason(command, key)));
  }
  auto r = read_arg<T>(args, key, *v);
  if (!r) {
    return std::unexpected(arg_error(command, key, r.error()));
  }
  return std::move(*r);
}

template <class T>
std::expected<std::optional<T>, std::string> decode_arg(const CallArgs& args, std::string_view command,
                                                        std::string_view key, argtype::optional<T>) {
  if (args.bytes) return std::unexpected(arg_error(command, key, bytes_payload_reason(command, key)));
  const common::Json* v = arg_lookup(args.value, key);
  if (v == nullptr || v->is_null()) {
    return std::optional<T>{};
  }
  auto r = read_arg<T>(args, key, *v);
  if (!r) {
    return std::unexpected(arg_error(command, key, r.error()));
  }
  return std::optional<T>{std::move(*r)};
}

}  // namespace plexa::commands
