/*
 * Holds a handful of texts in memory and hands them back for as long as they are fresh. The
 * functions in the first part work on the store in `Core` under its one mutex; the commands in the
 * second part look `Core` up, call them and turn the result into a command answer. A put sets the
 * text, its time and its stamp together, so a reader can compare stamps before asking for the
 * bytes. Stale entries are not removed by reads; they stay until their key is put again or they
 * are evicted.
 */
#include "core/bundles.hpp"

#include <algorithm>

#include "manifest/commands/commands.hpp"
#include "core/ipc.hpp"
#include "core/core.hpp"

namespace plexa {

namespace {

// The entry under `key` when it is fresh; copied out under the lock by the
// caller.
const BundleEntry* fresh_entry(const BundleStore& store, const std::string& key, common::BootTime now) {
  auto found = store.entries.find(key);
  // Missing and stale give the same null. The pointer leads into the map, so it holds only until
  // the caller releases the mutex.
  if (found == store.entries.end() || !bundle_fresh(found->second, now)) return nullptr;
  return &found->second;
}

}  // namespace

bool bundle_fresh(const BundleEntry& entry, common::BootTime now) {
  // Can happen because readers take `now` before they wait for the lock, and a put may finish in
  // between.
  if (now <= entry.stored_at) return true;
  // The cast drops fractions: 1799.9 s counts as 1799 and is fresh, 1800.0 s is stale.
  return std::chrono::duration_cast<std::chrono::seconds>(now - entry.stored_at) < bundle_fresh_for;
}

std::expected<void, std::string> bundles_put(Core& core, std::string_view caller_label, const std::string& key,
                                             const std::string& text) {
  if (auto guard = require_main_window(caller_label); !guard) return guard;
  const auto stored_at = core.clock->boot_now();
  if (key.size() > bundle_key_max_bytes) return std::unexpected(std::string("bundle key too long"));
  auto shared_text = std::make_shared<const std::string>(text);

  std::lock_guard lock(core.bundles.mutex);
  auto& entries = core.bundles.entries;
  // Putting an existing key again replaces it in place and evicts nothing, even when the store is
  // full.
  if (!entries.contains(key) && entries.size() >= bundle_max_entries) {
    auto oldest = std::ranges::min_element(
        entries, [](const auto& a, const auto& b) { return a.second.stored_at < b.second.stored_at; });
    entries.erase(oldest);
  }
  // `fetch_add` returns the old value, so the first stamp is 1 and 0 stays free to mean "no fresh
  // entry".
  const std::uint64_t stamp = core.bundle_counter.fetch_add(1) + 1;
  entries.insert_or_assign(key, BundleEntry{std::move(shared_text), stored_at, stamp});
  return {};
}

std::vector<std::uint8_t> bundles_get(Core& core, const std::string& key) {
  const auto now = core.clock->boot_now();
  std::lock_guard lock(core.bundles.mutex);
  const BundleEntry* entry = fresh_entry(core.bundles, key, now);
  if (!entry) return {};
  // Copied while the lock is held. An empty stored text looks like a missing key here; only the
  // stamp tells them apart.
  return std::vector<std::uint8_t>(entry->text->begin(), entry->text->end());
}

std::uint64_t bundles_stamp(Core& core, const std::string& key) {
  const auto now = core.clock->boot_now();
  std::lock_guard lock(core.bundles.mutex);
  const BundleEntry* entry = fresh_entry(core.bundles, key, now);
  return entry ? entry->stamp : 0;
}

}  // namespace plexa

namespace plexa::commands {

CommandResult cmd_bundle_put(const CommandCall& call, const BundlePutArgs& args) {
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  if (auto put = bundles_put(**core, call.caller.window_label, args.key, args.text); !put) {
    return std::unexpected(put.error());
  }
  return common::Json(nullptr);
}

CommandResult cmd_bundle_get(const CommandCall& call, const BundleGetArgs& args) {
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  return bundles_get(**core, args.key);
}

CommandResult cmd_bundle_stamp(const CommandCall& call, const BundleStampArgs& args) {
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  return common::Json(bundles_stamp(**core, args.key));
}

}  // namespace plexa::commands
