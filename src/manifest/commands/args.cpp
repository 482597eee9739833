/*
 * Turns JSON arguments of a call into typed values, or into a text that says why a value is
 * refused. Scalar readers check the stored JSON kind and range without converting between kinds.
 * Records go through a table of `Field` entries, whose closures write into a local record that is
 * returned once the whole table has been satisfied. Record members come either from an already
 * parsed object or from a second parse of the call's text, which keeps repeated keys visible. An
 * inner reader's reason is passed up unchanged, and the first one met ends the reading.
 */
#include "manifest/commands/args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <span>

namespace plexa::commands {

namespace {

using common::Json;

// What the reader found, as its descriptions name it.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      std::string text = fmt::format("{}", v.get<double>());
      // The letters catch exponents such as `1e+20` as well as `inf` and `nan`, which must not get
      // a `.0` appended.
      if (text.find_first_of(".eEni") == std::string::npos) {
        text += ".0";  // a float always shows as one: 3.0, not 3
      }
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string:
      // The JSON writer quotes and escapes the text, so quotes or line breaks inside it stay
      // readable in the message.
      return fmt::format("string {}", common::json_write(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "byte array";
  }
}

// For a value of the wrong JSON kind: `true` read as a string gives "invalid type: boolean `true`,
// expected a string".
std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

// For an integer that is outside the wanted range: -1 read as u64 gives "invalid value: integer
// `-1`, expected u64".
std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

// One field of a record: its name and how a member's value is stored into
// the record (the reason it cannot be, otherwise).
struct Field {
  std::string_view name;
  bool required;
  // The closure holds a reference to one member of the record, so a `Field` must not be used after
  // that record is gone.
  std::function<std::optional<std::string>(const Json&)> read;
};

// Reads `v` as a `T` into `out`; the reason it cannot be read otherwise.
template <class T, class Out>
std::optional<std::string> store(const Json& v, Out& out) {
  auto r = read_value<T>(v);
  // On failure `out` keeps what it held before.
  if (!r) {
    return std::move(r.error());
  }
  out = std::move(*r);
  return std::nullopt;
}

// A field that must appear. For a `std::optional` member, overload resolution prefers the more
// specialized template below, so the member's type alone decides whether the field may be absent.
template <class T>
Field field(std::string_view name, T& out) {
  return {name, true, [&out](const Json& v) { return store<T>(v, out); }};
}

// An optional field: absent and `null` are none.
template <class T>
Field field(std::string_view name, std::optional<T>& out) {
  return {name, false, [&out](const Json& v) -> std::optional<std::string> {
            if (v.is_null()) {
              out.reset();
              return std::nullopt;
            }
            return store<T>(v, out);
          }};
}

// A field with a default: absent keeps `out`; present (`null` included) must
// read as a `T`.
template <class T>
Field defaulted(std::string_view name, T& out) {
  return {name, false, [&out](const Json& v) { return store<T>(v, out); }};
}

// Reads `members` into the record whose fields are `fields`, by the rules of
// `read_record`.
std::optional<std::string> read_fields(const Members& members, std::span<const Field> fields) {
  // Runs parallel to `fields`: `seen[i]` tells whether `fields[i]` has already been named.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [name, value] : members) {
    const auto it = std::ranges::find(fields, std::string_view(name), &Field::name);
    if (it == fields.end()) {
      continue;
    }
    const auto i = static_cast<std::size_t>(it - fields.begin());
    // Checked before the value is read, so a repeated field is reported as a duplicate even when
    // its second value is also of the wrong type.
    if (seen[i]) {
      return fmt::format("duplicate field `{}`", name);
    }
    seen[i] = true;
    if (auto error = it->read(value)) {
      return error;
    }
  }
  // Absence is judged after the members are read, so a bad value is reported ahead of a missing
  // field: `{"x": "a"}` as a `Rect` complains about the string, not about `y`.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return fmt::format("missing field `{}`", fields[i].name);
    }
  }
  return std::nullopt;
}

// The members of a parsed object, in its (sorted) key order.
Members members_of(const Json& object) {
  Members members;
  members.reserve(object.size());
  for (const auto& [name, value] : object.items()) {
    members.emplace_back(name, value);
  }
  return members;
}

}  // namespace

// The pointer leads into `args` itself and is valid only while that object lives unchanged.
const Json* arg_lookup(const Json& args, std::string_view key) {
  if (!args.is_object()) {
    return nullptr;
  }
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The text names the key before the command, the reverse of the parameter order.
std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

template <>
std::expected<std::string, std::string> read_value<std::string>(const Json& v) {
  if (!v.is_string()) {
    return std::unexpected(invalid_type(v, "a string"));
  }
  return v.get<std::string>();
}

template <>
std::expected<bool, std::string> read_value<bool>(const Json& v) {
  if (!v.is_boolean()) {
    return std::unexpected(invalid_type(v, "a boolean"));
  }
  return v.get<bool>();
}

template <>
std::expected<double, std::string> read_value<double>(const Json& v) {
  // Integers pass too; those beyond 2^53 may be rounded to the nearest double.
  if (!v.is_number()) {
    return std::unexpected(invalid_type(v, "f64"));
  }
  return v.get<double>();
}

template <>
std::expected<std::uint64_t, std::string> read_value<std::uint64_t>(const Json& v) {
  // Tested first because `is_number_integer` is also true for unsigned values. The signed branch
  // below then sees just signed storage, where negatives are refused. A float such as 3.0 is
  // refused by type, even though it is whole.
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>();
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0) {
      return std::unexpected(invalid_value(v, "u64"));
    }
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(v, "u64"));
}

template <>
std::expected<std::int64_t, std::string> read_value<std::int64_t>(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Anything above 9223372036854775807 would turn negative in the cast, so it is refused here,
    // before the signed branch could accept it.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value(v, "i64"));
    }
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  return std::unexpected(invalid_type(v, "i64"));
}

template <>
std::expected<Json, std::string> read_value<Json>(const Json& v) {
  return v;
}

template <>
std::expected<std::vector<std::string>, std::string> read_value<std::vector<std::string>>(const Json& v) {
  if (!v.is_array()) {
    return std::unexpected(invalid_type(v, "a sequence"));
  }
  std::vector<std::string> out;
  out.reserve(v.size());
  // One bad element refuses the whole list: `["a", 1]` gives "invalid type: integer `1`, expected
  // a string", without the element's position.
  for (const Json& item : v) {
    auto text = read_value<std::string>(item);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    out.push_back(std::move(*text));
  }
  return out;
}

template <>
std::expected<Rect, std::string> read_value<Rect>(const Json& v) {
  Rect rect;
  if (v.is_array()) {
    if (v.size() != 4) {
      return std::unexpected(fmt::format("invalid length {}, expected struct Rect with 4 elements", v.size()));
    }
    // The order of these pointers defines what each array position means: `[1, 2, 30, 40]` has
    // width 30 and height 40.
    double* fields[] = {&rect.x, &rect.y, &rect.width, &rect.height};
    for (std::size_t i = 0; i < 4; ++i) {
      auto n = read_value<double>(v[i]);
      if (!n) {
        return std::unexpected(std::move(n.error()));
      }
      *fields[i] = *n;
    }
    return rect;
  }
  if (!v.is_object()) {
    return std::unexpected(invalid_type(v, "struct Rect"));
  }
  // Members arrive here sorted by key, so with several bad values the one in `height` is reported
  // first.
  return read_record<Rect>(members_of(v));
}

template <>
std::expected<Rect, std::string> read_record<Rect>(const Members& members) {
  Rect rect;
  // The declared order decides which missing field is named: an empty object gives "missing field
  // `x`".
  const Field fields[] = {field("x", rect.x), field("y", rect.y), field("width", rect.width),
                          field("height", rect.height)};
  if (auto error = read_fields(members, fields)) {
    return std::unexpected(std::move(*error));
  }
  return rect;
}

// The `headers` of a request: an object of texts.
template <>
std::expected<std::map<std::string, std::string>, std::string> read_value<std::map<std::string, std::string>>(
    const Json& v) {
  if (!v.is_object()) {
    return std::unexpected(invalid_type(v, "a map"));
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : v.items()) {
    // A header value must be a string; a number or `null` refuses the whole map.
    auto text = read_value<std::string>(value);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    out.emplace(name, std::move(*text));
  }
  return out;
}

template <>
std::expected<PlRequest, std::string> read_value<PlRequest>(const Json& v) {
  if (!v.is_object()) {
    return std::unexpected(invalid_type(v, "struct PlRequest"));
  }
  return read_record<PlRequest>(members_of(v));
}

template <>
std::expected<PlRequest, std::string> read_record<PlRequest>(const Members& members) {
  PlRequest req;
  // `method` and `url` must appear, while `body` may be absent or `null`. `id` and `headers` may
  // be absent, but an explicit `null` for either is refused.
  const Field fields[] = {defaulted("id", req.id), field("method", req.method), field("url", req.url),
                          defaulted("headers", req.headers), field("body", req.body)};
  if (auto error = read_fields(members, fields)) {
    return std::unexpected(std::move(*error));
  }
  return req;
}

// Listens to the parser's events instead of using its result, which would drop repeats. For key
// `req`, `{"req": {"url": "a", "url": "b"}}` yields two `url` members, which `read_fields` then
// refuses as a duplicate.
std::optional<Members> text_members(std::string_view args_text, std::string_view key) {
  using Event = Json::parse_event_t;
  // Depths as the parser counts them: the arguments' own keys and values at
  // 1, the members of an object among them at 2.
  std::optional<Members> members;
  // True just while the parser is inside the wanted object. Depth 2 alone is not enough, since
  // members of other arguments' objects and elements of arrays are reported there as well.
  bool in_record = false;
  std::string top_key;
  auto on_event = [&](int depth, Event event, Json& parsed) {
    if (depth == 1) {
      if (event == Event::key) {
        top_key = parsed.get<std::string>();
        if (top_key == key) {
          // A later appearance of the key discards what an earlier one collected, so if the last
          // value is not an object the result is none.
          members.reset();
        }
      } else if (event == Event::object_start && top_key == key) {
        members.emplace();
        in_record = true;
      } else if (event == Event::object_end) {
        in_record = false;
      }
    } else if (depth == 2 && in_record) {
      if (event == Event::key) {
        // The null is a placeholder: the key event comes before its value, which the branch below
        // fills in.
        members->emplace_back(parsed.get<std::string>(), Json());
      } else if (event == Event::value || event == Event::object_end || event == Event::array_end) {
        // A nested object or array is taken when it ends, at which point `parsed` holds it whole;
        // its inner events come at depth 3 or more and are ignored.
        members->back().second = std::move(parsed);  // the parser's own copy is not used
      }
    }
    // Returning false would make the parser discard the element, and a discarded root would fail
    // the object check below.
    return true;
  };
  const Json root = Json::parse(args_text.begin(), args_text.end(), on_event, /*allow_exceptions=*/false);
  // Malformed text yields a discarded value instead of an exception, so members collected before
  // the error are dropped here too.
  if (!root.is_object()) {
    return std::nullopt;
  }
  return members;
}

}  // namespace plexa::commands
