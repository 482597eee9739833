#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/threads.hpp"
#include "core/carryover.hpp"
#include "core/core.hpp"
#include "content/plasset.hpp"
#include "ingame/overlay/state.hpp"
#include "league/lcu/mod.hpp"
#include "league/lcu/tls.hpp"
#include "league/live.hpp"
#include "league/lcu/watch.hpp"
#include "lib/lib.hpp"
#include "lib/main_window.hpp"
#include "platform/credentials.hpp"
#include "online/ads.hpp"
#include "ingame/perf.hpp"
#include "ingame/perf_stall.hpp"
#include "core/web_client.hpp"
#include "online/plhttp/cache.hpp"
#include "online/plhttp/mod.hpp"
#include "online/devicekey.hpp"
#include "ingame/fullscreen.hpp"
#include "ingame/overlay/panels.hpp"
#include "ingame/overlay/placement.hpp"
#include "ingame/overlay/track.hpp"
#include "platform/desktop.hpp"
#include "platform/processes.hpp"
#include "platform/known_folders.hpp"
#include "league/settingswatch.hpp"
#include "core/status.hpp"
#include "core/tray.hpp"
#include "ingame/shown.hpp"
#include "lib/quit.hpp"
#include "online/updater.hpp"
#include "core/wake.hpp"
#include "core/vfs.hpp"
#include "core/watchdog.hpp"
#include "content/webbundle/runtime.hpp"

namespace plexa {

Core::Core(std::filesystem::path store_dir_, std::optional<std::filesystem::path> log_path,
           std::shared_ptr<common::Clock> clock_)
    : clock(std::move(clock_)),
      store_dir(std::move(store_dir_)),
      status(std::move(log_path), clock),
      lcu(std::make_shared<LcuState>()),
      live(std::make_shared<LiveState>()),
      plasset(std::make_shared<PlassetState>()),
      overlay(std::make_shared<OverlayPanels>()) {}

void lib_panic_hook(const fw::App& app, const common::PanicHook& previous, const common::PanicInfo& info) {
  if (auto core = app.try_state<Core>()) status_log_line(core->status, "panic", common::panic_text(info));
  if (previous) previous(info);
}

std::expected<void, std::string> lib_start_detached(std::string name, std::move_only_function<void()> body) {
  auto thread = common::spawn_named(std::move(name), std::move(body));
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread->detach();
  return {};
}

std::expected<void, std::string> lib_setup(const fw::App& app) {
  return lib_setup_with(app, lib_start_detached);
}

std::expected<void, std::string> lib_setup_with(const fw::App& app,
                                                const DetachedThreadStarter& start_device_key) {
  auto roaming = app.roaming_data_dir();
  if (!roaming) return std::unexpected(roaming.error());

  // The page file store must be kept: a folder that cannot hold it ends the
  // start, named, before any window or line.
  std::filesystem::path store_dir = *roaming / "userData";
  if (auto made = common::create_private_dirs(store_dir); !made) {
    return std::unexpected(fmt::format("{} cannot be made: {}", store_dir.string(), made.error()));
  }
  vfs_remove_stale(store_dir);
  fullscreen_remove_stale(store_dir);

  // The predecessor's folder sits in the same roaming folder as the app's own
  // (the framework's, which a test or a launcher may have chosen).
  CarryOutcome carry = migrate_files(roaming->parent_path(), store_dir);

  auto clock = std::make_shared<common::SystemClock>();
  // Without a local data folder the program still runs: the pages come from
  // the baked-in bundle and nothing that would be kept there is kept.
  std::optional<std::filesystem::path> local;
  std::string no_local;
  if (auto found = app.local_data_dir()) {
    local = std::move(*found);
  } else {
    no_local = std::move(found.error());
  }
  auto core = std::make_shared<Core>(store_dir, *roaming / "vorta.log", clock);
  // The proxy each web origin goes through, told once on its first use.
  web_proxy_report_to([weak = std::weak_ptr<Core>(core)](std::string_view line) {
    if (auto known = weak.lock()) status_log_line(known->status, "app", line);
  });
  if (app.web_proxy().mode == fw::WebProxy::Mode::refused) {
    status_log_line(core->status, "app", "the web views reach nothing: " + app.web_proxy().refusal);
  }
  if (auto plasset = plasset_state(app, local); !plasset) {
    return std::unexpected(plasset.error());
  } else {
    core->plasset = std::move(*plasset);
  }
  // The League connection record with its pinned client, then the second
  // pinned local client, for the game's live data API.
  core->lcu->verifier = lcu_tls_root();
  core->lcu->client = lcu_tls_local_client(core->lcu->verifier);
  core->live->client = lcu_tls_local_client(lcu_tls_root());
  // The page proxy: its client, the credential store of this session (kept
  // beside, not inside, the data folders) and its disk cache. Without a local
  // data folder the store that keeps the device's identity cannot be told,
  // so no store is used rather than a second identity started.
  auto plhttp = plhttp_state_new(
      local ? platform::credential_store_for_session(std::string(devicekey_service), plhttp_credentials_folder(*local))
            : platform::credential_store_unavailable("no credential store",
                                                     fmt::format("no local data folder ({})", no_local)));
  if (!plhttp) return std::unexpected(plhttp.error());
  core->plhttp = std::move(*plhttp);
  if (local) plhttp_set_cache_folder(*core->plhttp, *local / "plhttp-cache");
  plhttp_set_shell_version(app.context().version);

  status_log_line(core->status, "app", fmt::format("Plexa native test {} starting", app.context().version));
  if (const std::string& note = app.single_instance_note(); !note.empty()) status_log_line(core->status, "app", note);
  if (!local) {
    status_log_line(core->status, "app",
                    fmt::format("no local data folder ({}): the web views keep their data in memory for this run; "
                                "the asset cache, the proxy's disk cache and the credential store are off",
                                no_local));
  }
  migrate_report(core->status, carry, app.try_state<platform::AutostartEntries>().get(), app.services().autostart);

  common::set_panic_hook([app, previous = common::take_panic_hook()](const common::PanicInfo& info) {
    lib_panic_hook(app, previous, info);
  });

  app.manage(core);
  app.manage(std::make_shared<Watchdog>(clock, system_renderer_processes()));
  perf_global().seams.ad_rail_hidden = [weak = std::weak_ptr<fw::AppCore>(app.core())]() -> std::optional<bool> {
    auto core = weak.lock();
    if (!core) return std::nullopt;
    return ads_perf_hidden(fw::App(core));
  };
  perf_start(app);

  webbundle_provider_start(app);

  // Both ask the credential store, whose Secret Service may be slow to
  // start or hang: never on the main thread. Without the thread the key is
  // made when a page first needs it, and the cache keeps what it holds.
  auto device_key = start_device_key("device-key", [context = plhttp_context(app, core)] {
    plhttp_cache_clear_leftovers(*context.state);
    devicekey_key_thread(context);
  });
  if (!device_key) {
    status_log_line(core->status, "device",
                    fmt::format("the device-key thread could not start: {}", device_key.error()));
  }

  if (auto wake = wakewatch_start(app, core->clock); !wake) return std::unexpected(wake.error());

  app.manage(updater_start(app, app.process_args(), app.context().version));

  if (auto window = lib_build_main_window(app); !window) return std::unexpected(window.error());
  webbundle_start_ready_timer(app);

  if (auto tray = tray_build(app, lib_tray_actions()); !tray) status_log_app(app, fmt::format("no tray icon: {}", tray.error()));

  perf_stall_start(app);
  watchdog_start_threads(app);

  settingswatch_start(app, core->clock, perf_in_game);

  // The League watcher looks for the client in the program's process table
  // (none where the program is given no table to watch).
  if (auto processes = app.try_state<platform::ProcessTable>()) {
    auto watcher = common::spawn_named("lcu-watcher", [app, processes] { lcu_watcher_run(app, processes); });
    if (!watcher) common::panic("lcu watcher thread");
    watcher->detach();
  }

  // The overlay's threads: the foreground hook and poll, the topmost keeper
  // (none where there is no desktop to watch).
  overlay_app_fill(app);
  if (!app.try_state<platform::Desktop>()) return {};
  for (auto body : {overlay_foreground_hook_loop, overlay_foreground_poll_loop, overlay_topmost_keeper}) {
    auto thread = common::spawn_named("", [app, body] { body(app); });
    if (!thread) common::panic("overlay thread");
    thread->detach();
  }
  return {};
}

TrayActions lib_tray_actions() {
  return {.main_shown =
              [](const fw::App& app) {
                shown_update(app, ShownReason::shown);
                shown_check_now(app);
              },
          .quit = lib_quit};
}

}  // namespace plexa
