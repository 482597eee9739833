// The web bundles' entry points: the start with the program's own keys, the
// in-game window seams, and the page commands that run on the main thread.
#include <fmt/format.h>

#include "commands/commands.hpp"
#include "common/threads.hpp"
#include "ipc.hpp"
#include "lib/core.hpp"
#include "overlay/labels.hpp"
#include "plexa/trust_anchors.hpp"
#include "webbundle/runtime.hpp"

namespace plexa {

namespace {

constexpr webbundle::ChannelKeys program_keys{trust::bundle_release_key_id, trust::bundle_release_key,
                                              trust::bundle_test_key_id, trust::bundle_test_key};

// Until the overlay panels and the coverage watch exist: a panel is the
// window of its label, and the main window counts as on screen (an unset
// coverage reason counts as shown).
webbundle::WindowSeams default_window_seams() {
  return webbundle::WindowSeams{
      [](const fw::App& app, std::string_view surface) {
        if (auto window = app.get_window(*overlay_label(surface))) (void)window->close();
      },
      [](const fw::App&) { return true; },
  };
}

}  // namespace

void webbundle_provider_start(const fw::App& app) {
  auto local = app.local_data_dir();
  if (!local) {
    webbundle_log(app, fmt::format("no local data folder ({}): the baked-in bundle runs", local.error()));
    return;
  }
  auto clock = std::shared_ptr<common::Clock>(std::make_shared<common::SystemClock>());
  if (auto core = app.try_state<Core>()) clock = core->clock;
  WebBundleStart start =
      webbundle_start(*local / "web-bundles", app.context().version, program_keys, webbundle_provider(), clock);
  for (const auto& message : start.messages) webbundle_log(app, message);
  if (!start.runtime) return;
  start.runtime->seams = default_window_seams();
  start.runtime->provider->set_failure_hook([app](const std::string& version, const std::string& error) {
    if (auto thread = common::spawn_named("", [app, version, error] { webbundle_on_file_failure(app, version, error); })) {
      thread->detach();
    }
  });
  app.manage(start.runtime);
}

}  // namespace plexa

namespace plexa::commands {

namespace {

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
  if (args.why != "idle" && args.why != "player") {
    return std::unexpected(fmt::format("web_bundle_switch_now: {} is neither idle nor player", args.why));
  }
  return text_answer(webbundle_switch(call.app, args.why));
}

CommandResult cmd_web_bundle_info(const CommandCall& call, const WebBundleInfoArgs&) {
  return webbundle_info(call.app);
}

}  // namespace plexa::commands
