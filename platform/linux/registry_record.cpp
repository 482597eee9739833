// The record of one key: names, the case-blind comparison and the file
// format of docs/registry.md.
#include <unicode/uchar.h>

#include <cstring>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "platform/registry.hpp"

namespace plexa::platform {
namespace {

struct TypeName {
  RegType type;
  std::string_view name;
};

// Read in both directions: records store the name, memory the type. A type missing here gets an
// empty name from type_name, and registry_check_value refuses it, so a checked value has a type
// that can be read back.
constexpr TypeName kTypeNames[] = {
    {RegType::none, "REG_NONE"},         {RegType::sz, "REG_SZ"},       {RegType::expand_sz, "REG_EXPAND_SZ"},
    {RegType::binary, "REG_BINARY"},     {RegType::dword, "REG_DWORD"}, {RegType::multi_sz, "REG_MULTI_SZ"},
    {RegType::qword, "REG_QWORD"},
};

std::optional<RegType> type_from_name(std::string_view name) {
  for (const auto& entry : kTypeNames) {
    if (entry.name == name) return entry.type;
  }
  return std::nullopt;
}

std::string_view type_name(RegType type) {
  for (const auto& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return {};
}

bool is_text(RegType type) { return type == RegType::sz || type == RegType::expand_sz; }

// Goes from the last byte to the first, so the first ends up lowest: 01 02 00 00 gives 0x0201 =
// 513. No bytes give 0.
std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t number = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) number = (number << 8) | static_cast<unsigned char>(bytes[i]);
  return number;
}

// The inverse of little_endian: 513 at width 4 becomes 01 02 00 00. Bits above the width are
// dropped silently, so the caller checks the range first. The width must not pass 8, as a shift by
// 64 bits is undefined.
std::string little_endian_bytes(std::uint64_t number, std::size_t width) {
  std::string bytes(width, '\0');
  for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>((number >> (8 * i)) & 0xff);
  return bytes;
}

// 0 means "not a number type"; callers use the result as both test and width.
std::size_t number_width(RegType type) { return type == RegType::dword ? 4 : type == RegType::qword ? 8 : 0; }

std::string base64_of(std::string_view data) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  return common::base64_encode({bytes, data.size()});
}

std::expected<std::string, std::string> bytes_of_base64(const common::Json& data) {
  if (!data.is_string()) return std::unexpected(std::string("binary data must be a Base64 string"));
  auto bytes = common::base64_decode(data.get<std::string>());
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

// A text that is UTF-8 is a JSON string; any other (a file name of a system
// that names files by bytes) is {"bytes": Base64}, read back to the same bytes.
common::OrderedJson text_data(const std::string& text) {
  if (common::utf8_valid(text)) return text;
  return common::OrderedJson{{"bytes", base64_of(text)}};
}

std::expected<std::string, std::string> text_from_json(const common::Json& data) {
  if (data.is_string()) return data.get<std::string>();
  // A further member is refused too; it would otherwise be lost without notice at the next write
  // of the record.
  if (!data.is_object() || data.size() != 1 || !data.contains("bytes")) {
    return std::unexpected(std::string("a text value's data must be a string or {\"bytes\": Base64}"));
  }
  return bytes_of_base64(data["bytes"]);
}

common::OrderedJson value_data(const RegValue& value) {
  if (is_text(value.type)) return text_data(value.data);
  // Data shorter than the width reads as if filled up with zero bytes, and would come back from
  // the file at full width; registry_check_value keeps such values out beforehand.
  if (const std::size_t width = number_width(value.type)) return little_endian(value.data.substr(0, width));
  return base64_of(value.data);
}

// Undoes value_data, so both must choose the form by type in the same way: text, then number, then
// Base64 for the rest.
std::expected<std::string, std::string> data_from_json(RegType type, const common::Json& data) {
  if (is_text(type)) return text_from_json(data);
  if (const std::size_t width = number_width(type)) {
    if (!data.is_number_unsigned()) return std::unexpected(std::string("a number value's data must be a whole number"));
    const std::uint64_t number = data.get<std::uint64_t>();
    // Without this check 2^32 + 1 would be cut to four bytes and stored as 1.
    if (width == 4 && number > 0xffffffffULL) return std::unexpected(std::string("a dword above 2^32 - 1"));
    return little_endian_bytes(number, width);
  }
  return bytes_of_base64(data);
}

}  // namespace

// No terminating zero is added; registry_read_text gives the same text with or without one.
RegValue RegValue::text(std::string_view text) { return {RegType::sz, std::string(text)}; }
RegValue RegValue::dword(std::uint32_t number) { return {RegType::dword, little_endian_bytes(number, 4)}; }
RegValue RegValue::binary(std::string_view bytes) { return {RegType::binary, std::string(bytes)}; }

// The form in which names are compared and from which key folders are named, so a change here
// would make existing folders unreachable. Each code point maps to exactly one other: "é" becomes
// "É", but "ß" stays and does not become "SS".
std::optional<std::string> registry_name_key(std::string_view name) {
  // Must come first: on malformed bytes U8_NEXT yields a negative code point, which
  // U8_APPEND_UNSAFE does not check for.
  if (!common::utf8_valid(name)) return std::nullopt;
  std::string folded;
  folded.reserve(name.size());
  const auto name_length = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < name_length;) {
    UChar32 c = 0;
    // Moves i past the whole sequence, which is why the loop header has no increment.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(name.data()), i, name_length, c);
    c = u_toupper(c);
    char buffer[4];
    std::size_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, c);
    folded.append(buffer, length);
  }
  return folded;
}

// Splits at backslashes and keeps the case as given: "A\b" gives "A" and "b". The empty key is the
// hive itself and gives an empty list, not a failure. A leading, trailing or doubled backslash
// makes an empty name, which is refused.
std::optional<std::vector<std::string>> registry_key_names(std::string_view key) {
  std::vector<std::string> names;
  if (key.empty()) return names;
  for (std::size_t start = 0;;) {
    const std::size_t end = key.find('\\', start);
    const std::string_view name = key.substr(start, end == std::string_view::npos ? key.npos : end - start);
    if (name.empty() || !common::utf8_valid(name)) return std::nullopt;
    names.emplace_back(name);
    if (end == std::string_view::npos) return names;
    start = end + 1;
  }
}

// The pointer leads into `values` and holds only until that vector changes.
const RegNamedValue* RegKeyRecord::find(std::string_view name) const {
  const auto wanted = registry_name_key(name);
  if (!wanted) return nullptr;
  for (const auto& value : values) {
    if (registry_name_key(value.name) == wanted) return &value;
  }
  return nullptr;
}

// An existing value keeps its place and its spelling: setting "PATH" where "Path" is stored
// changes only type and data. The name is not checked here; FileRegistry calls
// registry_check_value before.
void RegKeyRecord::set(std::string_view name, const RegValue& value) {
  if (const RegNamedValue* existing = find(name)) {
    const_cast<RegNamedValue*>(existing)->value = value;
    return;
  }
  values.push_back({std::string(name), value});
}

bool RegKeyRecord::erase(std::string_view name) {
  const RegNamedValue* existing = find(name);
  if (existing == nullptr) return false;
  // The vector is contiguous, so the pointer's distance from the first element is the index.
  values.erase(values.begin() + (existing - values.data()));
  return true;
}

RegResult<void> registry_check_value(std::string_view name, const RegValue& value) {
  if (!common::utf8_valid(name) || type_name(value.type).empty()) {
    return std::unexpected(reg_error::invalid_parameter);
  }
  if (const std::size_t width = number_width(value.type); width != 0 && value.data.size() != width) {
    return std::unexpected(reg_error::invalid_parameter);
  }
  return {};
}

std::string registry_write_record(const RegKeyRecord& record) {
  common::OrderedJson values = common::OrderedJson::array();
  for (const auto& [name, value] : record.values) {
    values.push_back({{"name", name}, {"type", type_name(value.type)}, {"data", value_data(value)}});
  }
  return common::json_write(common::OrderedJson{{"name", record.name}, {"values", std::move(values)}}) + "\n";
}

// The first error refuses the whole record, and FileRegistry reports that as corrupt; no value is
// skipped or repaired.
std::expected<RegKeyRecord, std::string> registry_parse_record(std::string_view text) {
  auto json = common::json_parse_strict(text);
  if (!json) return std::unexpected(json.error());
  RegKeyRecord record;
  auto name = common::json_get_string(*json, "name");
  if (!name) return std::unexpected(name.error());
  record.name = std::move(*name);
  auto values = common::json_get_array(*json, "values");
  if (!values) return std::unexpected(values.error());
  for (const common::Json& entry : values->get()) {
    auto value_name = common::json_get_string(entry, "name");
    if (!value_name) return std::unexpected(value_name.error());
    auto type_text = common::json_get_string(entry, "type");
    if (!type_text) return std::unexpected(type_text.error());
    const auto type = type_from_name(*type_text);
    if (!type) return std::unexpected("unknown value type `" + *type_text + "`");
    const auto data = entry.find("data");
    if (data == entry.end()) return std::unexpected(std::string("missing field `data`"));
    auto bytes = data_from_json(*type, *data);
    if (!bytes) return std::unexpected(bytes.error());
    // The comparison ignores case, so "Path" beside "PATH" is refused: find would only ever reach
    // the first.
    if (record.find(*value_name) != nullptr) return std::unexpected("two values named `" + *value_name + "`");
    record.values.push_back({std::move(*value_name), RegValue{*type, std::move(*bytes)}});
  }
  return record;
}

// A missing key, a failed read and a value of another type all give nothing. An expand_sz text
// comes back with its variables unexpanded.
std::optional<std::string> registry_read_text(Registry& registry, RegHive hive, std::string_view key,
                                              std::string_view name) {
  auto value = registry.get_value(hive, key, name);
  if (!value || !is_text(value->type)) return std::nullopt;
  // Only zeros at the end are cut; one inside the text stays.
  std::string text = std::move(value->data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::optional<std::uint32_t> registry_read_dword(Registry& registry, RegHive hive, std::string_view key,
                                                 std::string_view name) {
  auto value = registry.get_value(hive, key, name);
  // little_endian would accept any length, so the size is checked here; four bytes always fit the
  // cast below.
  if (!value || value->type != RegType::dword || value->data.size() != 4) return std::nullopt;
  return static_cast<std::uint32_t>(little_endian(value->data));
}

}  // namespace plexa::platform
