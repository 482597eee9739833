// An in-memory hive for tests, with the same names, comparisons and error
// codes as the file-backed one, and failures on demand.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "platform/registry.hpp"

namespace plexa::platform {

class FakeRegistry final : public Registry {
 public:
  RegResult<void> open_key(RegHive hive, std::string_view key) override;
  RegResult<void> create_key(RegHive hive, std::string_view key) override;
  RegResult<RegValue> get_value(RegHive hive, std::string_view key, std::string_view name) override;
  RegResult<std::vector<RegNamedValue>> list_values(RegHive hive, std::string_view key) override;
  RegResult<void> set_value(RegHive hive, std::string_view key, std::string_view name, const RegValue& value,
                            bool create_key) override;
  RegResult<void> delete_value(RegHive hive, std::string_view key, std::string_view name) override;
  RegResult<void> delete_tree(RegHive hive, std::string_view key) override;
  RegResult<void> prune_key(RegHive hive, std::string_view key) override;

  // When set, every change fails with this code and changes nothing.
  void fail_changes(std::optional<std::uint32_t> code);

 private:
  // The key's place in the map: the hive and the upper-cased names.
  RegResult<std::string> place(RegHive hive, std::string_view key) const;
  RegResult<void> create_locked(RegHive hive, std::string_view key);

  std::mutex mutex_;
  std::map<std::string, RegKeyRecord> keys_;
  std::optional<std::uint32_t> change_error_;
};

}  // namespace plexa::platform
