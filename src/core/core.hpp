// `Core`: the one application state record, built by setup and reached by
// every command and worker through the framework's state registry. It holds
// what the whole program shares (clock, status log and snapshot, the page
// file store's folder) and the application core's own state (the core
// bridge, the keyed bundle store); every other area's state is a record of
// that area, declared in its own header and only named here.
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
#include "core/status.hpp"

namespace plexa {

// The areas' own state records.
struct LcuState;
struct LiveState;
struct OverlayPanels;
struct PlassetState;
struct PlHttpState;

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
  std::shared_ptr<LcuState> lcu;
  // The game's live data API: its pinned local client and where it is served.
  std::shared_ptr<LiveState> live;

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
  std::shared_ptr<PlassetState> plasset;
  // The page proxy to the product's web API (set by setup).
  std::shared_ptr<PlHttpState> plhttp;
  // The overlay panels, the panel being dragged and the hold-Tab flags.
  std::shared_ptr<OverlayPanels> overlay;
};

// `Core` from the state registry, or the rejection of a command that runs
// before setup registered it.
inline std::expected<std::shared_ptr<Core>, std::string> core_state(const fw::App& app) {
  if (auto core = app.try_state<Core>()) return core;
  return std::unexpected(std::string("the application core is not set up"));
}

}  // namespace plexa
