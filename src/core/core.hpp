// `Core`: the one application state record, built by setup and reached by
// every command and worker through the framework's state registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/bundles.hpp"
#include "common/clock.hpp"
#include "framework/app.hpp"
#include "core/ipc.hpp"
#include "league/lcu/mod.hpp"
#include "content/plasset.hpp"
#include "online/plhttp/state.hpp"
#include "league/live.hpp"
#include "ingame/overlay/state.hpp"
#include "core/status.hpp"

namespace plexa {

struct Core {
  Core(std::filesystem::path store_dir, std::optional<std::filesystem::path> log_path,
       std::shared_ptr<common::Clock> clock);

  std::shared_ptr<common::Clock> clock;
  // The page file store folder (roaming data folder / userData).
  std::filesystem::path store_dir;
  StatusLog status;
  mutable std::mutex snapshot_mutex;
  StatusSnapshot snapshot;
  // The League client connection record and its pinned client.
  LcuState lcu;
  // The second pinned local client, for the game's live data API, and where
  // that API is served.
  std::shared_ptr<LocalHttpClient> live_client;
  std::string live_base = std::string(live_base_url);

  // The core bridge: waiting `core_forward` calls, the next request id, and
  // the timer of their time limit.
  PendingCoreRequests core_requests;
  std::atomic<std::uint64_t> core_request_id{0};
  std::shared_ptr<Deadlines> deadlines = ipc_system_deadlines();

  // The keyed bundle store and its stamp counter (advanced under the
  // store's lock).
  BundleStore bundles;
  std::atomic<std::uint64_t> bundle_counter{0};

  // The asset scheme's cache, client and Data Dragon data (set up by setup).
  std::shared_ptr<PlassetState> plasset = std::make_shared<PlassetState>();
  // The page proxy to the product's web API (set by setup).
  std::shared_ptr<PlHttpState> plhttp;
  // The overlay panels, the panel being dragged and the hold-Tab flags.
  OverlayPanels overlay;
};

// `Core` from the state registry, or the rejection of a command that runs
// before setup registered it.
inline std::expected<std::shared_ptr<Core>, std::string> core_state(const fw::App& app) {
  if (auto core = app.try_state<Core>()) return core;
  return std::unexpected(std::string("the application core is not set up"));
}

}  // namespace plexa
