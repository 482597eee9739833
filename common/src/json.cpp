#include "common/json.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "common/utf8.hpp"

namespace plexa::common {
namespace {

template <class J>
std::string write_compact(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// rest ("parse error at line 1, column 4: ...") is what a reader needs. It
// quotes the input near the error, which may be invalid UTF-8.
std::string without_exception_id(std::string_view what) {
  if (what.starts_with('[')) {
    if (const auto end = what.find("] "); end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
  }
  return utf8_sanitize(what);
}

// Builds the document from SAX events. The library's own parser is iterative,
// so depth is bounded here, before any deep structure is built.
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  DomBuilder(JsonLimits limits, bool refuse_duplicate_keys)
      : limits_(limits), refuse_duplicate_keys_(refuse_duplicate_keys) {}

  Json take_root() { return std::move(root_); }
  [[nodiscard]] const std::string& error() const { return error_; }

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) override { return add(Json(value)); }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t /*elements*/) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*elements*/) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (refuse_duplicate_keys_ && open_.back()->contains(name)) {
      error_ = fmt::format("duplicate key `{}`", name);
      return false;
    }
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Json::exception& ex) override {
    error_ = without_exception_id(ex.what());
    return false;
  }

 private:
  // Places `value` in the innermost open container (or as the root) and
  // returns where it now lives. Pointers to open containers stay valid:
  // only the innermost one changes, and a container never moves while one
  // of its own elements is open.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // The key is moved in; a key written twice keeps its last value.
    auto& members = parent.get_ref<Json::object_t&>();
    return &members.insert_or_assign(std::move(key_), std::move(value)).first->second;
  }

  bool add(Json value) {
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (open_.size() >= limits_.max_depth) {
      error_ = fmt::format("nesting deeper than {} levels", limits_.max_depth);
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  JsonLimits limits_;
  bool refuse_duplicate_keys_;
  Json root_;
  std::vector<Json*> open_;
  std::string key_;
  std::string error_;
};

std::expected<Json, std::string> parse(std::string_view text, JsonLimits limits, bool refuse_duplicate_keys) {
  // The library's lexer takes a NUL byte for the end of the input and would
  // ignore whatever follows it; JSON text never holds one.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(fmt::format("parse error at byte {}: a NUL byte is not JSON", nul + 1));
  }
  try {
    DomBuilder builder(limits, refuse_duplicate_keys);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
      return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    }
    return builder.take_root();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory while reading JSON"));
  } catch (const std::exception& e) {
    return std::unexpected(without_exception_id(e.what()));
  }
}

// The value of `key`, or nullptr when `obj` has no such key.
std::expected<const Json*, std::string> lookup(const Json& obj, std::string_view key) {
  if (!obj.is_object()) {
    return std::unexpected(std::string("expected an object"));
  }
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string invalid_type(std::string_view key, std::string_view expected) {
  return fmt::format("invalid type for `{}`: expected {}", key, expected);
}

// The value of `key` when it is present and `accept` takes it; `expected`
// names the type for the error text.
template <class Accept>
std::expected<const Json*, std::string> typed_field(const Json& obj, std::string_view key, Accept accept,
                                                    std::string_view expected) {
  const auto value = lookup(obj, key);
  if (!value) {
    return value;
  }
  if (*value == nullptr) {
    return std::unexpected(fmt::format("missing field `{}`", key));
  }
  if (!std::invoke(accept, **value)) {
    return std::unexpected(invalid_type(key, expected));
  }
  return value;
}

// std::expected::transform, which this standard library does not have yet.
template <class Convert>
auto transform(const std::expected<const Json*, std::string>& value, Convert convert)
    -> std::expected<decltype(convert(**value)), std::string> {
  if (!value) {
    return std::unexpected(value.error());
  }
  return convert(**value);
}

}  // namespace

std::string json_write(const Json& value) { return write_compact(value); }

std::string json_write(const OrderedJson& value) { return write_compact(value); }

std::expected<Json, std::string> json_parse(std::string_view text, JsonLimits limits) {
  return parse(text, limits, false);
}

std::expected<Json, std::string> json_parse_strict(std::string_view text, JsonLimits limits) {
  return parse(text, limits, true);
}

std::expected<std::string, std::string> json_get_string(const Json& obj, std::string_view key) {
  return transform(typed_field(obj, key, &Json::is_string, "a string"),
                   [](const Json& v) { return v.get<std::string>(); });
}

std::expected<bool, std::string> json_get_bool(const Json& obj, std::string_view key) {
  return transform(typed_field(obj, key, &Json::is_boolean, "a boolean"),
                   [](const Json& v) { return v.get<bool>(); });
}

std::expected<std::uint64_t, std::string> json_get_u64(const Json& obj, std::string_view key) {
  const auto value = typed_field(obj, key, &Json::is_number_integer, "an unsigned integer");
  if (!value) {
    return std::unexpected(value.error());
  }
  // The reader stores every non-negative whole number as unsigned.
  if (!(*value)->is_number_unsigned()) {
    return std::unexpected(fmt::format("invalid value for `{}`: expected a non-negative integer", key));
  }
  return (*value)->get<std::uint64_t>();
}

std::expected<std::int64_t, std::string> json_get_i64(const Json& obj, std::string_view key) {
  const auto value = typed_field(obj, key, &Json::is_number_integer, "an integer");
  if (!value) {
    return std::unexpected(value.error());
  }
  if ((*value)->is_number_unsigned() &&
      (*value)->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(fmt::format("invalid value for `{}`: out of range for a 64-bit integer", key));
  }
  return (*value)->get<std::int64_t>();
}

std::expected<double, std::string> json_get_f64(const Json& obj, std::string_view key) {
  return transform(typed_field(obj, key, &Json::is_number, "a number"),
                   [](const Json& v) { return v.get<double>(); });
}

std::expected<std::reference_wrapper<const Json>, std::string> json_get_object(const Json& obj,
                                                                               std::string_view key) {
  return transform(typed_field(obj, key, &Json::is_object, "an object"),
                   [](const Json& v) { return std::cref(v); });
}

std::expected<std::reference_wrapper<const Json>, std::string> json_get_array(const Json& obj,
                                                                              std::string_view key) {
  return transform(typed_field(obj, key, &Json::is_array, "an array"),
                   [](const Json& v) { return std::cref(v); });
}

std::expected<std::optional<std::string>, std::string> json_get_optional_string(const Json& obj,
                                                                                std::string_view key) {
  const auto value = lookup(obj, key);
  if (!value) {
    return std::unexpected(value.error());
  }
  if (*value == nullptr || (*value)->is_null()) {
    return std::nullopt;
  }
  if (!(*value)->is_string()) {
    return std::unexpected(invalid_type(key, "a string"));
  }
  return (*value)->get<std::string>();
}

}  // namespace plexa::common
