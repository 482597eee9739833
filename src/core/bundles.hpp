// The keyed bundle store: texts that the main page puts under a key for the
// overlay panels to read back. At most four keys; a text counts as gone 30
// minutes after it was put, time asleep included. Memory only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"

namespace plexa {

struct Core;

inline constexpr std::size_t bundle_key_max_bytes = 512;
inline constexpr std::size_t bundle_max_entries = 4;
inline constexpr std::chrono::seconds bundle_fresh_for{1800};

struct BundleEntry {
  std::shared_ptr<const std::string> text;
  common::BootTime stored_at;
  std::uint64_t stamp = 0;
};

// `Core`'s member `bundles`.
struct BundleStore {
  std::mutex mutex;
  std::unordered_map<std::string, BundleEntry> entries;
};

// Fresh while fewer than 1800 whole seconds have passed since `stored_at`; a
// clock reading before `stored_at` counts as no time at all.
bool bundle_fresh(const BundleEntry& entry, common::BootTime now);

// Puts `text` under `key` for the window labelled `caller_label` (only
// `main` may), evicting the entry put longest ago when a fifth key arrives.
std::expected<void, std::string> bundles_put(Core& core, std::string_view caller_label, const std::string& key,
                                             const std::string& text);
// The fresh text's bytes; empty when the key is missing or stale.
std::vector<std::uint8_t> bundles_get(Core& core, const std::string& key);
// The fresh entry's stamp; 0 when the key is missing or stale.
std::uint64_t bundles_stamp(Core& core, const std::string& key);

}  // namespace plexa
