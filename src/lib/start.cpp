#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/web_client.hpp"
#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "lib/command_line.hpp"
#include "lib/dispatch.hpp"
#include "lib/lib.hpp"
#include "lib/quit.hpp"
#include "ingame/overlay/shortcuts.hpp"
#include "platform/autostart_entries.hpp"
#include "online/updater.hpp"
#include "content/plasset.hpp"
#include "content/webbundle/assets.hpp"
#include "platform/desktop.hpp"
#include "platform/processes.hpp"

namespace plexa {
namespace {

constexpr std::size_t context_thread_stack_bytes = 8 * 1024 * 1024;

// Ends a launch that runs no app.
[[noreturn]] void end_launch(int exit_code) {
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

}  // namespace

fw::Context lib_build_context(const std::function<fw::Context()>& build) {
  std::optional<fw::Context> context;
  auto thread = common::spawn_named_with_stack("generated native context creation", context_thread_stack_bytes,
                                               [&] { context = build(); });
  if (!thread) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  if (!thread->join() || !context) {
    std::fputs("the generated Native `Context` panicked during creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*context);
}

void lib_on_run_event(const fw::App& app, const fw::RunEvent& event) {
  if (event.kind == fw::RunEvent::Kind::exit) lib_release_input_hooks(app, "process exit");
}

void lib_run(const std::vector<std::string>& argv, const BackendMaker& make_backend,
             const TrayHostMaker& make_tray_host) {
  const LaunchRequest request = lib_command_line(argv);
  std::fputs(request.ignored.c_str(), stderr);
  if (request.answer) {
    std::fputs(request.answer->c_str(), stdout);
    end_launch(0);
  }
  fw::AppBuilder builder;
  builder.single_instance(lib_on_second_launch);
  fw::Context context = lib_build_context([] { return app_context_build(builtin_asset_index()); });
  // A second start and `plexa --quit` reach the running instance without a
  // display: the display is opened only by the instance that stays. A quit
  // finds the running instance or says that none runs; it never becomes one.
  if (request.quit) {
    const auto handed = fw::hand_over_to_running_instance(context.identifier, request.handed_over);
    if (!handed) std::fprintf(stderr, "single instance: %s\n", handed.error().c_str());
    if (handed && !*handed) std::printf("%s is not running\n", context.product_name.c_str());
    end_launch(handed ? 0 : 1);
  }
  const auto runs = builder.claim_single_instance(context.identifier, request.handed_over);
  if (!runs) std::fprintf(stderr, "single instance: %s\n", runs.error().c_str());
  if (!runs || !*runs) end_launch(runs ? 0 : 1);
  // From here on a request to end waits for the loop, and the ordered quit,
  // while the display and the pages start.
  builder.end_signals(lib_on_end_signal);
  auto backend = make_backend();
  if (!backend) {
    std::fprintf(stderr, "error while building Plexa: %s\n", backend.error().c_str());
    end_launch(1);
  }

  // The web views go through the proxy the program's own clients take, by
  // the same reading of the desktop's setting.
  builder.web_proxy(web_proxy_setting());
  builder.autostart({});
  builder.opener();
  builder.global_shortcut(shortcut_on_press);
  builder.invoke_handler(lib_invoke_handler);
  builder.register_async_uri_scheme("plasset", plasset_scheme_handler);
  builder.setup(lib_setup);
  builder.manage(make_tray_host());
  builder.manage(std::make_shared<Pending>(updater_transport(), std::make_shared<common::SystemClock>()));
  builder.manage(platform::make_x11_desktop());
  builder.manage(platform::system_process_table());
  if (auto autostart_dir = platform::xdg_autostart_dir()) {
    builder.manage(std::shared_ptr<platform::AutostartEntries>(platform::make_xdg_autostart_entries(*autostart_dir)));
  }

  // Every page file is served through the web bundles' asset source, which
  // serves the built-in files while no live bundle runs.
  webbundle_provider_register(std::make_shared<webbundle::WebBundleProvider>(std::move(context.assets)));
  context.assets = std::make_shared<webbundle::BundleAssets>(webbundle_provider());

  auto app = builder.build(std::move(context), std::move(*backend));
  if (!app) {
    std::fprintf(stderr, "error while building Plexa: %s\n", app.error().c_str());
    std::abort();
  }
  fw::run(*app, lib_on_run_event);
}

}  // namespace plexa
