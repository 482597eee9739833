// The settings hive that `plexa`, `pl-setup` and the classic installer share:
// keys that hold typed values, addressed as on Windows ("Software\A\B" under
// the current user's or the machine's hive), with Windows' error codes.
//
// On this desktop the hive is a folder tree (docs/registry.md): one folder a
// key, one record file of values in each, written atomically under one lock
// that every process using the hive takes. Key and value names compare
// without regard to case and keep the case they were created with.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::platform {

enum class RegHive { current_user, local_machine };

// The value types, numbered as on Windows.
enum class RegType : std::uint32_t {
  none = 0,
  sz = 1,
  expand_sz = 2,
  binary = 3,
  dword = 4,
  multi_sz = 7,
  qword = 11,
};

// A value's type and bytes. Texts (sz, expand_sz) are UTF-8 without a
// terminator (a NUL at the end is kept as written); a dword is 4 bytes and a
// qword 8 bytes, little-endian.
struct RegValue {
  RegType type = RegType::none;
  std::string data;

  static RegValue text(std::string_view text);
  static RegValue dword(std::uint32_t number);
  static RegValue binary(std::string_view bytes);
  bool operator==(const RegValue&) const = default;
};

struct RegNamedValue {
  std::string name;
  RegValue value;
};

// Windows system error codes, as the callers compare them.
namespace reg_error {
inline constexpr std::uint32_t not_found = 2;          // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t access_denied = 5;      // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t invalid_parameter = 87; // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t disk_full = 112;        // ERROR_DISK_FULL
inline constexpr std::uint32_t corrupt = 1015;         // ERROR_REGISTRY_CORRUPT
inline constexpr std::uint32_t io_failed = 1016;       // ERROR_REGISTRY_IO_FAILED
}  // namespace reg_error

template <typename T>
using RegResult = std::expected<T, std::uint32_t>;

// Key paths are names joined by "\" ("Software\Microsoft\Windows"); the empty
// path is the hive itself. An empty name inside a path ("a\\b", a trailing
// "\") and text that is not UTF-8 are refused with invalid_parameter. Value
// names are any UTF-8 text; "" is the key's default value.
class Registry {
 public:
  virtual ~Registry() = default;

  // Succeeds when the key exists (not_found otherwise).
  virtual RegResult<void> open_key(RegHive hive, std::string_view key) = 0;
  // Creates the key and its missing parents; an existing key is success.
  virtual RegResult<void> create_key(RegHive hive, std::string_view key) = 0;
  // not_found when the key or the value is missing.
  virtual RegResult<RegValue> get_value(RegHive hive, std::string_view key, std::string_view name) = 0;
  // The values in the order they were first set.
  virtual RegResult<std::vector<RegNamedValue>> list_values(RegHive hive, std::string_view key) = 0;
  // Sets one value, creating the key (and its parents) when `create_key`,
  // else failing with not_found when it is missing. A text that is not UTF-8,
  // or a dword or qword of the wrong size, is refused with invalid_parameter.
  virtual RegResult<void> set_value(RegHive hive, std::string_view key, std::string_view name,
                                    const RegValue& value, bool create_key) = 0;
  // Removes one value; a missing key or value counts as success.
  virtual RegResult<void> delete_value(RegHive hive, std::string_view key, std::string_view name) = 0;
  // Removes the key with all its subkeys and values; a missing key counts as
  // success. The hive itself (empty path) cannot be removed.
  virtual RegResult<void> delete_tree(RegHive hive, std::string_view key) = 0;
  // Removes the key when it holds neither a value nor a subkey, then each of
  // its parents that is left so, up to the hive: what a writer made only to
  // hold its own values goes with them. A missing key counts as success; the
  // hive itself (empty path) cannot be removed.
  virtual RegResult<void> prune_key(RegHive hive, std::string_view key) = 0;
};

// A text value (sz or expand_sz, variables not expanded) with trailing NUL
// characters dropped; nothing when missing, unreadable or of another type.
std::optional<std::string> registry_read_text(Registry& registry, RegHive hive, std::string_view key,
                                              std::string_view name);
// A dword value; nothing when missing, unreadable, of another type or size.
std::optional<std::uint32_t> registry_read_dword(Registry& registry, RegHive hive, std::string_view key,
                                                 std::string_view name);

// The folder of the shared hive: $PLEXA_REGISTRY_ROOT when set (absolute),
// else the local data home joined with "plexa-registry".
std::expected<std::filesystem::path, std::string> registry_default_root();

// The hive in `root` (created 0700 by the first write; reads and removals
// leave a missing hive missing).
std::shared_ptr<Registry> make_file_registry(std::filesystem::path root);

// The form in which names are compared: each character in its upper case.
// Fails for text that is not UTF-8.
std::optional<std::string> registry_name_key(std::string_view name);

// The names of a key path from the hive down; nothing for a path that
// names no key (an empty name inside it, text that is not UTF-8). The empty
// path is the hive itself: no names.
std::optional<std::vector<std::string>> registry_key_names(std::string_view key);

// One key's record: its name as created and its values in order. The file
// format's reader and writer (docs/registry.md), shared by the hive and its
// in-memory fake.
struct RegKeyRecord {
  std::string name;
  std::vector<RegNamedValue> values;

  // The value whose name compares equal to `name`, or null.
  const RegNamedValue* find(std::string_view name) const;
  // Replaces a value of that name in place (keeping the stored name's case)
  // or appends it.
  void set(std::string_view name, const RegValue& value);
  // True when a value was removed.
  bool erase(std::string_view name);
};

// Checks a value before it is stored: invalid_parameter for a text that is
// not UTF-8 or a dword or qword of the wrong size.
RegResult<void> registry_check_value(std::string_view name, const RegValue& value);

std::string registry_write_record(const RegKeyRecord& record);
// Refuses (with the reason) anything that registry_write_record would not
// write: unknown types, wrong sizes, two values of one name, bytes after the
// record.
std::expected<RegKeyRecord, std::string> registry_parse_record(std::string_view text);

}  // namespace plexa::platform
