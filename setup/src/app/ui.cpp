// The host side of the setup window: page messages in, host messages out,
// and the flows started from it.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "app/app.hpp"
#include "common/threads.hpp"
#include "common/utf8.hpp"
#include "platform/known_folders.hpp"
#include "platform/launcher.hpp"
#include "platform/locale.hpp"

namespace plexa::setup {
namespace {

namespace fs = std::filesystem;

// The result refers into `mode` itself, so it is valid only while that variant keeps its current
// value. A variant that holds neither install nor uninstall data makes `std::get` throw.
const std::string& exe_of(const SetupMode& mode) {
  if (const auto* install = std::get_if<InstallMode>(&mode)) return install->manifest.exe;
  return std::get<UninstallMode>(mode).exe;
}

// A path as the page sees it: its bytes as UTF-8, each bad sequence
// replaced by U+FFFD. The host keeps the path itself.
std::string page_text(const fs::path& path) { return common::utf8_sanitize(path.string()); }

// Builds the answer to "hello" afresh from the disk and registry, so a page that asks again gets
// the present state. An absent language or installation is sent as JSON null, not left out.
common::Json init_message(const UiState& state) {
  const fs::path program = state.chosen / exe_of(state.mode);
  common::Json init = {
      {"t", "init"},
      {"os", platform::preferred_ui_language()},
      {"lang", state.options.lang ? common::Json(*state.options.lang) : common::Json()},
      {"dir", page_text(state.chosen)},
      {"appOpen", win_app_running(program)},
      {"trace", state.trace.has_value()},
  };
  if (const auto* uninstall = std::get_if<UninstallMode>(&state.mode)) {
    init["mode"] = "uninstall";
    init["dir"] = page_text(uninstall->dir);
    return init;
  }
  const auto& install = std::get<InstallMode>(state.mode);
  bool desktop = true;
  bool startup = false;
  if (!install.installed) {
    // On a first install, sign-in start is preset to off in one case only: the predecessor's
    // uninstall key exists and its run entry is not enabled. No predecessor gives true, and so
    // does one whose entry is enabled.
    startup = !win_uninstall_key_exists(state.env.win, kPredecessorUninstallKey) ||
              win_run_enabled(state.env.win, kPredecessorRunName);
  } else {
    // Over an existing installation both presets mirror what is there. A missing Desktop folder, a
    // missing launcher or one that starts another program all give `desktop` false.
    const auto desktop_dir = win_desktop_dir();
    const auto target = desktop_dir ? win_link_target(*desktop_dir / (install.manifest.product + ".desktop"))
                                    : std::nullopt;
    desktop = target && win_path_eq(*target, program);
    startup = win_run_enabled(state.env.win, install.manifest.product);
  }
  init["mode"] = "install";
  init["version"] = install.manifest.version;
  init["installed"] = install.installed ? common::Json{{"version", install.installed->version},
                                                       {"dir", page_text(install.installed->dir)}}
                                        : common::Json();
  init["desktop"] = desktop;
  init["startup"] = startup;
  init["bytes"] = {{"payload", install.length}, {"app", install.manifest.app_bytes}};
  return init;
}

// Starts a flow on its own thread; a thread that cannot start, or a flow
// that dies, still ends with "failed" so that busy clears.
void start_flow(UiState& state, std::move_only_function<void(FlowEnv&)> body,
                std::function<void()> on_death) {
  // The thread gets its own copy of the environment and no reference to `state`; it reports back
  // only through messages. `on_death` is copied, not moved, because the branch for a failed spawn
  // below still needs it.
  auto started = common::spawn_named("setup-flow", [env = state.env, body = std::move(body), on_death]() mutable {
    try {
      body(env);
    } catch (...) {
      on_death();
    }
  });
  if (started) {
    // Nothing joins the thread, so its end is known only from the "done" or "failed" it posts.
    started->detach();
  } else {
    on_death();
  }
}

void handle_install(UiState& state, const common::Json& message) {
  auto& install = std::get<InstallMode>(state.mode);
  // Testing and setting in one atomic step lets just one request through; a second is dropped
  // without an answer. From here on every path must post "done" or "failed", since only those
  // clear `busy` in app_handle_event.
  if (state.busy->exchange(true)) return;
  const FlowEmitter emit = app_emitter(*state.shell);
  // The page names the chosen folder by the text it was shown, which maps
  // to the folder kept here (its name need not be UTF-8); any other text is
  // a folder of its own.
  fs::path target = state.chosen;
  if (const auto dir = message.find("dir"); dir != message.end() && dir->is_string()) {
    if (dir->get<std::string>() != page_text(state.chosen)) target = dir->get<std::string>();
  }
  // A missing key and a value of another type both take the fallback: {"desktop": 1} counts as
  // true because the fallback is true, not because of the 1.
  const auto flag = [&](const char* key, bool fallback) {
    const auto found = message.find(key);
    return found != message.end() && found->is_boolean() ? found->get<bool>() : fallback;
  };
  // A plain return would leave `busy` set for good, so the refusal is posted as a failure. An
  // empty `chosen`, left when no local data folder was found, ends here too.
  if (!target.is_absolute()) return flows_failed(emit, "folder", std::nullopt);
  // The values follow the field order of InstallJob. The two flags are neighbours of the same
  // type, so swapping them would still compile.
  InstallJob job{emit,
                 install.manifest,
                 target,
                 flag("desktop", true),
                 flag("startup", false),
                 {install.source, install.offset, install.length, install.manifest.sha256},
                 state.work};
  start_flow(
      state, [job = std::move(job)](FlowEnv& env) mutable { flows_install(std::move(job), env); },
      [emit] { flows_failed(emit, "code", -1); });
}

void handle_uninstall(UiState& state, const common::Json& message) {
  const auto& mode = std::get<UninstallMode>(state.mode);
  if (state.busy->exchange(true)) return;
  const FlowEmitter emit = app_emitter(*state.shell);
  const auto data = message.find("data");
  // Everything but the last field comes from the mode, so the page cannot redirect the removal to
  // another folder. `data` needs a literal JSON true; a missing key, null or the string "true"
  // gives false.
  UninstallJob job{emit,           mode.dir,      mode.product, mode.identifier, mode.publisher, mode.exe,
                   data != message.end() && data->is_boolean() && data->get<bool>()};
  const fs::path dir = mode.dir;
  start_flow(
      state, [job = std::move(job)](FlowEnv& env) mutable { flows_uninstall(std::move(job), env); },
      [emit, dir] {
        emit(common::Json{{"t", "failed"}, {"reason", "code"}, {"code", -1}, {"dir", dir.string()}});
      });
}

void handle_pick(UiState& state) {
  const auto& install = std::get<InstallMode>(state.mode);
  // The nearest folder that can be seen; one that cannot be searched counts
  // as missing.
  fs::path start = state.chosen;
  // With "/home/u/Apps/X" chosen and only "/home/u" present, the loop steps up twice. It stops at
  // the root, which has no relative part, and at an empty path.
  std::error_code unseen;
  while (!start.empty() && !fs::exists(start, unseen) && start.has_relative_path()) start = start.parent_path();
  auto picked = state.shell->pick_folder(start);
  if (!picked) return;
  std::string last = picked->filename().string();
  // A path with a trailing slash has an empty filename: "/opt/apps/" yields "apps" through its
  // parent. For "/" the name stays empty.
  if (last.empty()) last = picked->parent_path().filename().string();
  std::string lower_last = last, lower_product = install.manifest.product;
  for (auto* text : {&lower_last, &lower_product}) {
    // The cast matters for names beyond ASCII, because std::tolower is undefined for negative
    // values other than EOF.
    for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // For a product named "App", picking "/opt/app" keeps that folder, while picking "/opt" gives
  // "/opt/App", so the product name is not nested twice.
  const fs::path folder = lower_last == lower_product ? *picked : *picked / install.manifest.product;
  std::error_code error;
  fs::create_directories(folder, error);
  bool ok = !error;
  if (ok) {
    const fs::path probe = folder / ".pl-setup-probe";
    // Opening a real file also catches what permission bits do not show, such as a read-only
    // mount. A probe left from an earlier run is reused, but a symbolic link of that name makes
    // the test fail.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    ok = fd >= 0;
    if (ok) {
      ::close(fd);
      ::unlink(probe.c_str());
    }
  }
  // The folder is kept even when the probe failed; `ok` only tells the page, and a later install
  // proves the target again.
  state.chosen = folder;
  app_emitter(*state.shell)(common::Json{{"t", "folder"}, {"dir", page_text(folder)}, {"ok", ok}});
}

void handle_basic(UiState& state) {
  const auto& install = std::get<InstallMode>(state.mode);
  bool started = false;
  if (install.external) {
    started = app_shell_open(install.source, {"/PLCLASSIC"});
  } else {
    auto work = state.work->get();
    if (!work) return;
    // This runs on the caller's thread and without an emitter, so no progress is posted. The
    // "basic" subfolder keeps this copy apart from the one flows_install extracts directly into
    // the work folder.
    auto installer = flows_extract_payload({state.own_path, install.offset, install.length, install.manifest.sha256},
                                           *work / "basic" / install.manifest.setup_name, nullptr, *state.env.clock);
    if (!installer) return;
    started = platform::launch_detached_fd(installer->get(), install.manifest.setup_name, {"/PLCLASSIC"}).has_value();
  }
  // The window closes only once the classic installer has started; after a failure it stays, so
  // the user can still choose another way.
  if (started) state.shell->exit();
}

void handle_trace(const UiState& state, const common::Json& message) {
  // An empty path writes nothing. Otherwise each message is appended as one line of JSON, and the
  // file is opened anew each time.
  if (!state.trace || state.trace->empty()) return;
  std::ofstream file(*state.trace, std::ios::app);
  file << common::json_write(message) << "\n";
}

// Text that is not a JSON object with a string "t" is dropped, and so is a kind that does not fit
// the mode or the busy state. The mode tests also protect the handlers, whose `std::get` would
// throw in the wrong mode.
void handle_page_message(UiState& state, const std::string& text) {
  auto message = common::json_parse(text);
  if (!message || !message->is_object()) return;
  const auto t = message->find("t");
  if (t == message->end() || !t->is_string()) return;
  const std::string kind = t->get<std::string>();
  const bool install_mode = std::holds_alternative<InstallMode>(state.mode);
  const bool busy = state.busy->load();
  if (kind == "hello") {
    // Even direct answers go through the event queue, which keeps them in order with the messages
    // a flow posts.
    app_emitter(*state.shell)(init_message(state));
  } else if (kind == "shown") {
    state.shell->show();
    app_emitter(*state.shell)(common::Json{{"t", "visible"}});
  } else if (kind == "drag") {
    state.shell->drag();
  } else if (kind == "min") {
    state.shell->minimise();
  } else if (kind == "close") {
    if (!busy) state.shell->exit();
  } else if (kind == "pick" && install_mode) {
    handle_pick(state);
  } else if (kind == "install" && install_mode) {
    handle_install(state, *message);
  } else if (kind == "uninstall" && !install_mode) {
    handle_uninstall(state, *message);
  } else if (kind == "open" && !busy) {
    // The folder reported by "done" comes first, because the page may have named an install folder
    // that differs from `chosen`.
    app_shell_open(state.done_dir.value_or(state.chosen) / exe_of(state.mode), {});
    state.shell->exit();
  } else if (kind == "download" && !busy) {
    (void)platform::open_url(state.download_url);
    state.shell->exit();
  } else if (kind == "basic" && install_mode && !busy) {
    handle_basic(state);
  } else if (kind == "trace") {
    handle_trace(state, *message);
  }
}

}  // namespace

// The emitter holds the shell by reference, so the shell must outlive every copy, including those
// held by flow threads. A message is only queued here; app_handle_event sees it before the page
// does.
FlowEmitter app_emitter(Shell& shell) {
  return [&shell](common::Json message) {
    shell.post({ShellEvent::Kind::host_message, {}, std::move(message)});
  };
}

UiState app_ui_state(Shell& shell, SetupMode mode, SetupOptions options, fs::path own_path,
                     std::shared_ptr<WorkFolder> work, FlowEnv env) {
  UiState state;
  state.shell = &shell;
  if (const auto* install = std::get_if<InstallMode>(&mode)) {
    // A recorded folder that is not absolute is ignored in favour of the default under local app
    // data. If that is unavailable too, `chosen` stays empty.
    if (install->installed && install->installed->dir.is_absolute()) {
      state.chosen = install->installed->dir;
    } else if (auto local = platform::local_app_data()) {
      state.chosen = *local / install->manifest.product;
    }
    if (install->external) state.self_delete = own_path;
  } else {
    state.chosen = std::get<UninstallMode>(mode).dir;
    state.self_delete = own_path;
  }
  if (const char* trace = std::getenv("PL_SETUP_TRACE")) state.trace = trace;
  // The moves come last because the code above still reads `mode` and copies `own_path` into
  // `self_delete`.
  state.mode = std::move(mode);
  state.options = std::move(options);
  state.own_path = std::move(own_path);
  state.work = std::move(work);
  state.env = std::move(env);
  state.download_url = PLEXA_SETUP_DOWNLOAD_URL;
  return state;
}

void app_handle_event(UiState& state, ShellEvent event) {
  switch (event.kind) {
    case ShellEvent::Kind::close_request:
      if (!state.busy->load()) state.shell->exit();
      return;
    case ShellEvent::Kind::host_message: {
      const auto t = event.message.find("t");
      if (t != event.message.end() && *t == "done") {
        // `busy` is cleared before the page hears of the end, so its next request is not refused
        // as busy.
        state.busy->store(false);
        if (const auto dir = event.message.find("dir"); dir != event.message.end() && dir->is_string()) {
          state.done_dir = fs::path(dir->get<std::string>());
        }
      } else if (t != event.message.end() && *t == "failed") {
        state.busy->store(false);
      }
      state.shell->to_page(event.message);
      return;
    }
    case ShellEvent::Kind::page_message:
      handle_page_message(state, event.text);
      return;
  }
}

void app_run(Shell& shell, UiState& state) {
  shell.run([&](ShellEvent event) { app_handle_event(state, std::move(event)); });
  // Cleanup waits until the event loop has returned, since handlers may use the work folder until
  // then.
  app_cleanup(*state.work, state.self_delete);
}

}  // namespace plexa::setup
