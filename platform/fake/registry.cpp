/*
 * Keeps registry keys in one flat sorted map, where a path such as "HKCU\A\B" stands for the
 * nesting. Public methods take the mutex, turn the hive and key into that path through place(),
 * then look up or change records. Changes also consult the injected error, after the path has been
 * checked, so a malformed key reports its own error first.
 */
#include "platform/fake_registry.hpp"

namespace plexa::platform {

RegResult<std::string> FakeRegistry::place(RegHive hive, std::string_view key) const {
  auto names = registry_key_names(key);
  if (!names) return std::unexpected(reg_error::invalid_parameter);
  std::string place = hive == RegHive::current_user ? "HKCU" : "HKLM";
  // Each name is normalized separately and joined with a backslash, so spellings that normalize
  // alike reach the same record.
  for (const std::string& name : *names) place += '\\' + *registry_name_key(name);
  return place;
}

// The caller must hold the mutex. Validating the full key first is what lets the loop dereference
// place() for each prefix unchecked.
RegResult<void> FakeRegistry::create_locked(RegHive hive, std::string_view key) {
  auto where = place(hive, key);
  if (!where) return std::unexpected(where.error());
  if (change_error_) return std::unexpected(*change_error_);
  // Every ancestor exists too, as on disk.
  std::size_t end = 0;
  // For "A\B" the first pass takes prefix "A" and name "A"; the second takes prefix "A\B" and name
  // "B", then finds no further separator and ends.
  do {
    end = key.find('\\', end);
    const std::string_view prefix = key.substr(0, end);
    const std::size_t cut = prefix.rfind('\\');
    const std::string_view name = prefix.substr(cut == std::string_view::npos ? 0 : cut + 1);
    // try_emplace leaves an existing record alone, keeping its values and the spelling it was
    // created with.
    keys_.try_emplace(*place(hive, prefix), RegKeyRecord{std::string(name), {}});
    if (end != std::string_view::npos) ++end;
  } while (end != std::string_view::npos);
  return {};
}

RegResult<void> FakeRegistry::open_key(RegHive hive, std::string_view key) {
  std::lock_guard lock(mutex_);
  auto where = place(hive, key);
  if (!where) return std::unexpected(where.error());
  // The hive's root counts as existing even without a record in the map.
  if (key.empty() || keys_.contains(*where)) return {};
  return std::unexpected(reg_error::not_found);
}

RegResult<void> FakeRegistry::create_key(RegHive hive, std::string_view key) {
  std::lock_guard lock(mutex_);
  if (key.empty()) return {};
  return create_locked(hive, key);
}

RegResult<RegValue> FakeRegistry::get_value(RegHive hive, std::string_view key, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto where = place(hive, key);
  if (!where) return std::unexpected(where.error());
  const auto found = keys_.find(*where);
  if (found == keys_.end()) return std::unexpected(reg_error::not_found);
  const RegNamedValue* value = found->second.find(name);
  if (value == nullptr) return std::unexpected(reg_error::not_found);
  return value->value;
}

RegResult<std::vector<RegNamedValue>> FakeRegistry::list_values(RegHive hive, std::string_view key) {
  std::lock_guard lock(mutex_);
  auto where = place(hive, key);
  if (!where) return std::unexpected(where.error());
  const auto found = keys_.find(*where);
  if (found == keys_.end()) {
    // A root without a record is an empty list, while any other absent key is an error.
    if (key.empty()) return std::vector<RegNamedValue>{};
    return std::unexpected(reg_error::not_found);
  }
  return found->second.values;
}

RegResult<void> FakeRegistry::set_value(RegHive hive, std::string_view key, std::string_view name,
                                        const RegValue& value, bool create_key) {
  // Needs no shared state, so it runs before the lock; a rejected value creates no key.
  if (auto checked = registry_check_value(name, value); !checked) return checked;
  std::lock_guard lock(mutex_);
  auto where = place(hive, key);
  if (!where) return std::unexpected(where.error());
  if (change_error_) return std::unexpected(*change_error_);
  if (create_key) {
    if (auto made = create_locked(hive, key); !made) return made;
  }
  const auto found = keys_.find(*where);
  if (found == keys_.end()) return std::unexpected(reg_error::not_found);
  found->second.set(name, value);
  return {};
}

RegResult<void> FakeRegistry::delete_value(RegHive hive, std::string_view key, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto where = place(hive, key);
  if (!where) return std::unexpected(where.error());
  if (change_error_) return std::unexpected(*change_error_);
  // A missing key is not an error here: there is nothing to delete.
  if (const auto found = keys_.find(*where); found != keys_.end()) found->second.erase(name);
  return {};
}

RegResult<void> FakeRegistry::delete_tree(RegHive hive, std::string_view key) {
  std::lock_guard lock(mutex_);
  auto where = place(hive, key);
  if (!where) return std::unexpected(where.error());
  if (key.empty()) return std::unexpected(reg_error::invalid_parameter);
  if (change_error_) return std::unexpected(*change_error_);
  std::erase_if(keys_, [&](const auto& entry) {
    // The added backslash keeps siblings apart: deleting "HKCU\A" takes "HKCU\A\B" but leaves
    // "HKCU\AB".
    return entry.first == *where || entry.first.starts_with(*where + '\\');
  });
  return {};
}

RegResult<void> FakeRegistry::prune_key(RegHive hive, std::string_view key) {
  std::lock_guard lock(mutex_);
  auto where = place(hive, key);
  if (!where) return std::unexpected(where.error());
  if (key.empty()) return std::unexpected(reg_error::invalid_parameter);
  if (change_error_) return std::unexpected(*change_error_);
  const std::string top = hive == RegHive::current_user ? "HKCU" : "HKLM";
  // Climbs from the key towards the hive by cutting the last name each time, and stops at the
  // first key that is missing, has values or has subkeys. With only a value in "A", pruning
  // "A\B\C" erases C, then B, and keeps A.
  for (std::string at = *where; at != top; at.resize(at.rfind('\\'))) {
    const auto found = keys_.find(at);
    if (found == keys_.end() || !found->second.values.empty()) break;
    // In sorted order, descendants share this prefix and sit together, so checking the first entry
    // at or after it is enough.
    const auto below = keys_.lower_bound(at + '\\');
    if (below != keys_.end() && below->first.starts_with(at + '\\')) break;
    keys_.erase(found);
  }
  return {};
}

void FakeRegistry::fail_changes(std::optional<std::uint32_t> code) {
  std::lock_guard lock(mutex_);
  change_error_ = code;
}

}  // namespace plexa::platform
