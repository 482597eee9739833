/*
 * Reads command arguments out of JSON into typed values and words the failures. Each read_value
 * specialisation returns either the value or a reason, built by invalid_type or invalid_value from
 * a description of what was found. Composite types call the readers of their parts, and records go
 * through RecordReader, which settles which of several failures is reported. arg_error wraps such
 * a reason with the command and the key.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

#include <limits>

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
      // A text with a point, an exponent (1e+20), or nan and inf can't be taken for an integer and
      // stays as it is.
      if (text.find_first_of(".eEni") == std::string::npos) {
        text += ".0";  // a float always shows as one: 3.0, not 3
      }
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string:
      // Written back as JSON, so the text appears quoted and with its special characters escaped.
      return fmt::format("string {}", common::json_write(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "byte array";
  }
}

// For a value of the wrong JSON kind, such as a string where a number belongs.
std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

// For a value of the right kind but out of range: -1 read as u64 gives "invalid value: integer
// `-1`, expected u64".
std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

// Reads the fields of a record object in their declared order. A present
// field that cannot be read fails the record first; otherwise the first
// absent required field does ("missing field `x`"). Keys the record does not
// name are ignored.
class RecordReader {
 public:
  // Keeps a reference, so the object must outlive the reader.
  explicit RecordReader(const Json& object) : object_(object) {}

  template <class T>
  void required(std::string_view name, T& out) {
    const Json* v = arg_lookup(object_, name);
    if (v == nullptr) {
      // Only the first absence is kept, and reading goes on, because a later unreadable field
      // outranks it. For a Rect of {"y": "a"} the absent x is noted first, yet finish reports the
      // string "a" found at y.
      if (!missing_) {
        missing_ = fmt::format("missing field `{}`", name);
      }
      return;
    }
    read(*v, out);
  }

  template <class T>
  void optional(std::string_view name, std::optional<T>& out) {
    const Json* v = arg_lookup(object_, name);
    // An explicit null counts as absent here, while required passes a null on to the field's
    // reader.
    if (v == nullptr || v->is_null()) {
      return;
    }
    out.emplace();
    read(*v, *out);
  }

  // Moves the stored error out, so it is meant to be called once, after the last field.
  template <class T>
  std::expected<T, std::string> finish(T record) {
    if (error_) {
      return std::unexpected(std::move(*error_));
    }
    if (missing_) {
      return std::unexpected(std::move(*missing_));
    }
    return record;
  }

 private:
  template <class T>
  void read(const Json& v, T& out) {
    // Once a field has failed, the later ones are not read, so the first error in declared order
    // stands.
    if (error_) {
      return;
    }
    auto r = read_value<T>(v);
    if (r) {
      out = std::move(*r);
    } else {
      error_ = std::move(r.error());
    }
  }

  const Json& object_;
  std::optional<std::string> error_;
  std::optional<std::string> missing_;
};

}  // namespace

// The pointer leads into args and lasts only as long as that object is alive and unchanged. Null
// means no such key or no object at all; a key holding JSON null still gives a pointer.
const Json* arg_lookup(const Json& args, std::string_view key) {
  if (!args.is_object()) {
    return nullptr;
  }
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// With key patch and command assets_set_patch the text starts "invalid args `patch` for command
// `assets_set_patch`: " and ends with the reason.
std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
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
  // Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
  if (!v.is_number()) {
    return std::unexpected(invalid_type(v, "f64"));
  }
  return v.get<double>();
}

template <>
std::expected<std::uint64_t, std::string> read_value<std::uint64_t>(const Json& v) {
  // Tested first because is_number_integer is also true for unsigned values, and reading those as
  // signed would turn the large ones negative.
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
  // Floating point numbers end here even when they are whole: 3.0 is refused as an invalid type.
  return std::unexpected(invalid_type(v, "u64"));
}

template <>
std::expected<std::int64_t, std::string> read_value<std::int64_t>(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // The largest i64 is 9223372036854775807; one more still fits u64 but would not survive the
    // cast below.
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
  for (const Json& item : v) {
    auto text = read_value<std::string>(item);
    if (!text) {
      // The first item that is no string fails the whole list, and the reason describes that item
      // without its position.
      return std::unexpected(std::move(text.error()));
    }
    out.push_back(std::move(*text));
  }
  return out;
}

template <>
std::expected<Rect, std::string> read_value<Rect>(const Json& v) {
  Rect rect;
  // A rectangle may come as an array or as an object. [1, 2, 3, 4] gives x 1, y 2, width 3 and
  // height 4; three items give "invalid length 3, expected struct Rect with 4 elements".
  if (v.is_array()) {
    if (v.size() != 4) {
      return std::unexpected(fmt::format("invalid length {}, expected struct Rect with 4 elements", v.size()));
    }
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
  RecordReader reader(v);
  reader.required("x", rect.x);
  reader.required("y", rect.y);
  reader.required("width", rect.width);
  reader.required("height", rect.height);
  return reader.finish(rect);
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
    auto text = read_value<std::string>(value);
    // One value that is not a string fails the whole map; numbers are not converted to text.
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
  PlRequest req;
  // The order of these calls decides which error is reported when several fields are bad. Only
  // body may be absent or null.
  RecordReader reader(v);
  reader.required("url", req.url);
  reader.required("method", req.method);
  reader.required("headers", req.headers);
  reader.required("content_type", req.content_type);
  reader.optional("body", req.body);
  return reader.finish(std::move(req));
}

}  // namespace plexa::commands
