// The web bundles' entry points: the start with the program's own keys, the
// in-game window seams, and the page commands that run on the main thread.
#include <fmt/format.h>

#include "manifest/commands/commands.hpp"
#include "common/threads.hpp"
#include "core/ipc.hpp"
#include "core/core.hpp"
#include "ingame/overlay/panels.hpp"
#include "core/web_client.hpp"
#include "plexa/trust_anchors.hpp"
#include "ingame/shown.hpp"
#include "content/webbundle/fetch.hpp"
#include "content/webbundle/runtime.hpp"

namespace plexa {

namespace {

// Ties the bundle runtime to the application. The start obtains one runtime and hands it to the
// app, and the commands later find it there with try_state or pass the app on to helpers that do
// the work. A command either answers at once or returns Deferred, and then a pool task answers
// through a copy of the page's responder. The check and the download share the way they derive the
// feed base and its client, and they hold runtime->mutex only for the work on the runtime's state,
// not while they reply. A new download is registered first and starts writing only once the one it
// replaces has stopped.
constexpr webbundle::ChannelKeys program_keys{trust::bundle_release_key_id, trust::bundle_release_key,
                                              trust::bundle_test_key_id, trust::bundle_test_key};

// The overlay closes its panels; the main window is on screen while the
// coverage watch's last reason is "shown" (unset counts as shown).
webbundle::WindowSeams default_window_seams() {
  return webbundle::WindowSeams{
      [](const fw::App& app, std::string_view surface) { overlay_close_panel(app, surface); },
      [](const fw::App&) { return shown_last_reason() == ShownReason::shown; },
  };
}

}  // namespace

void webbundle_provider_start(const fw::App& app) {
  auto local = app.local_data_dir();
  if (!local) {
    // Without this folder there is no place for bundles, so no runtime is managed; the check and
    // download commands then answer "no web bundle state" and the pause answers false.
    webbundle_log(app, fmt::format("no local data folder ({}): the baked-in bundle runs", local.error()));
    return;
  }
  auto clock = std::shared_ptr<common::Clock>(std::make_shared<common::SystemClock>());
  // The Core's clock replaces the system clock only if Core is already managed at this point, so
  // the order of the two starts decides which clock the runtime gets.
  if (auto core = app.try_state<Core>()) clock = core->clock;
  WebBundleStart start =
      webbundle_start(*local / "web-bundles", app.context().version, program_keys, webbundle_provider(), clock);
  // Logged before the runtime test, so that a start which yields no runtime still leaves its
  // reasons in the log.
  for (const auto& message : start.messages) webbundle_log(app, message);
  if (!start.runtime) return;
  start.runtime->seams = default_window_seams();
  start.runtime->api_host = std::string(trust::api_host);
  start.runtime->web_trust = web_client_trust();
  // The hook hands the work to a detached thread, so whoever reports a failed file does not wait
  // for the handling. The app and both texts are captured by value because the thread can outlive
  // the hook's arguments.
  start.runtime->provider->set_failure_hook([app](const std::string& version, const std::string& error) {
    if (auto thread = common::spawn_named("", [app, version, error] { webbundle_on_file_failure(app, version, error); })) {
      thread->detach();
    }
  });
  // Managed last, so a command that finds the runtime also finds its seams, host and trust filled
  // in.
  app.manage(start.runtime);
}

}  // namespace plexa

namespace plexa::commands {

namespace {

// Turns a plain text answer into a JSON string and passes a refusal on unchanged.
CommandResult text_answer(std::expected<std::string, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return common::Json(std::move(*answer));
}

}  // namespace

CommandResult cmd_web_bundle_ready(const CommandCall& call, const WebBundleReadyArgs& args) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  auto answer = webbundle_ready(call.app, args.version);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(*answer);
}

CommandResult cmd_web_bundle_apply(const CommandCall& call, const WebBundleApplyArgs&) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  return text_answer(webbundle_switch(call.app, std::nullopt));
}

CommandResult cmd_web_bundle_switch_now(const CommandCall& call, const WebBundleSwitchNowArgs& args) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  // The match is exact: "idle" passes, while "Idle" or an empty text is refused before any switch
  // is tried. A switch without a reason goes through cmd_web_bundle_apply, which passes nullopt.
  if (args.why != "idle" && args.why != "player") {
    return std::unexpected(fmt::format("web_bundle_switch_now: {} is neither idle nor player", args.why));
  }
  return text_answer(webbundle_switch(call.app, args.why));
}

CommandResult cmd_web_bundle_check(const CommandCall& call, const WebBundleCheckArgs&) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  auto runtime = call.app.try_state<webbundle::WebBundleRuntime>();
  if (!runtime) return std::unexpected(std::string("no web bundle state"));
  auto base = webbundle_feed_base(webbundle_channel_base(runtime->api_host, runtime->shell.channel), runtime->api_host,
                                  runtime->web_trust);
  if (!base) return std::unexpected(std::move(base.error()));
  // Tested before the fetch starts, because the result arrives after this function has returned
  // and the responder is then the only way to answer.
  if (!call.responder) return std::unexpected(std::string("web_bundle_check: no page call to answer"));
  const fw::App app = call.app;
  auto client = std::move(base->second);
  webbundle_fetch_bounded(
      client, base->first + "/latest.json", webbundle::feed_cap_bytes, nullptr,
      [app, runtime, client, responder = *call.responder](auto fetched) mutable {
        // The rest runs on the pool; the client is released there too, never
        // on its own thread.
        app.spawn_task([app, runtime, client = std::move(client), responder, fetched = std::move(fetched)]() mutable {
          client.reset();
          if (!fetched) return responder.reject(std::move(fetched.error()));
          // The mutex covers only the check against the runtime's state; it is released before
          // logging and before the page is answered.
          std::unique_lock lock(runtime->mutex);
          CheckVerdict verdict = webbundle_check_feed(*runtime, *fetched);
          lock.unlock();
          if (!verdict.answer) {
            if (verdict.refused) webbundle_log(app, fmt::format("feed refused: {}", verdict.answer.error()));
            return responder.reject(std::move(verdict.answer.error()));
          }
          responder.resolve_ordered(*verdict.answer);
        });
      });
  return Deferred{};
}

CommandResult cmd_web_bundle_download(const CommandCall& call, const WebBundleDownloadArgs&) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  auto runtime = call.app.try_state<webbundle::WebBundleRuntime>();
  if (!runtime) return std::unexpected(std::string("no web bundle state"));
  if (!call.responder) return std::unexpected(std::string("web_bundle_download: no page call to answer"));
  const fw::App app = call.app;

  webbundle::DownloadInputs inputs;
  {
    // The target is a reference into the guarded state, so version and entry are copied out while
    // the lock is held and the rest works on the copies.
    std::lock_guard lock(runtime->mutex);
    const auto& target = runtime->run.switch_target;
    if (!target || !target->want || !target->entry) return std::unexpected(std::string("nothing to download"));
    inputs.version = *target->want;
    inputs.entry = *target->entry;
    for (const auto* member : {&runtime->run.state.current, &runtime->run.state.staged}) {
      // Only a text that parses as a version is joined to the folder. With current "1.4.0" and
      // staged unset, the list holds just the "1.4.0" folder; with both set to "1.4.0" it holds
      // that folder twice.
      if (*member && webbundle_parse_version(**member)) inputs.installed.push_back(runtime->folder / **member);
    }
  }
  auto base = webbundle_feed_base(webbundle_channel_base(runtime->api_host, runtime->shell.channel), runtime->api_host,
                                  runtime->web_trust);
  // The last refusal comes before the registration below, so a call that fails here leaves a
  // running download untouched.
  if (!base) return std::unexpected(std::move(base.error()));
  inputs.folder = runtime->folder;
  inputs.shell = runtime->shell;
  inputs.keys = runtime->keys;
  inputs.base = std::move(base->first);
  inputs.client = std::move(base->second);
  inputs.abort = std::make_shared<webbundle::DownloadAbort>();
  inputs.provider = runtime->provider;
  inputs.post = [app](std::function<void()> work) { app.spawn_task(std::move(work)); };
  inputs.progress = [app](std::uint64_t done, std::uint64_t total) {
    (void)app.emit_to("main", "bundle:progress", common::OrderedJson{{"done", done}, {"total", total}});
  };

  auto stopped = std::make_shared<webbundle::DownloadStopped>();
  const std::uint64_t id = webbundle_next_download_id(*runtime);
  // The stored closure shares the abort object with the task's inputs, so calling it reaches the
  // download even after the inputs have moved away.
  auto earlier = webbundle_register_download(
      *runtime, webbundle::RunningDownload{inputs.version, id, [abort = inputs.abort] { abort->abort(); }, stopped});
  // Copied before inputs is moved into the task, since the finishing callback still needs the
  // version.
  const std::string version = inputs.version;
  auto start = [app, runtime, id, version, stopped, responder = *call.responder,
                inputs = std::move(inputs)]() mutable {
    webbundle_download_task(std::move(inputs), [app, runtime, id, version, stopped, responder](webbundle::DownloadReply reply) mutable {
      // The client goes with the task, released here on the pool.
      stopped->mark_stopped();
      // A waiting download may already be starting here, since the stop was marked first, and it
      // may be for the same version; the id tells the two apart.
      auto answer = webbundle_download_finished(app, *runtime, id, version, std::move(reply));
      if (answer) {
        responder.resolve(common::Json(*answer));
      } else {
        responder.reject(std::move(answer.error()));
      }
    });
  };
  // An earlier download has stopped before this one writes.
  if (earlier) {
    // The start is posted to the pool instead of running inside the earlier download's stop
    // notice.
    earlier->when_stopped([app, start = std::move(start)]() mutable { app.spawn_task(std::move(start)); });
  } else {
    app.spawn_task(std::move(start));
  }
  return Deferred{};
}

CommandResult cmd_web_bundle_pause(const CommandCall& call, const WebBundlePauseArgs&) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  auto runtime = call.app.try_state<webbundle::WebBundleRuntime>();
  // With no runtime there is nothing to pause, so the answer is false and not an error.
  if (!runtime) return common::Json(false);
  return common::Json(webbundle_pause_download(*runtime));
}

CommandResult cmd_web_bundle_info(const CommandCall& call, const WebBundleInfoArgs&) {
  return webbundle_info(call.app);
}

}  // namespace plexa::commands
