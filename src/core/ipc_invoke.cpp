// The channels of `ipc_invoke`: diagnostics (status snapshot, log, start at
// sign-in, renderer log and facts, demo mode) and the window controls of the
// calling page's own window, and where closing the main window puts it.
#include <fmt/format.h>

#include <array>

#include "core/ipc.hpp"
#include "core/core.hpp"
#include "core/status.hpp"
#include "core/tray.hpp"

namespace plexa {

namespace {

using Answer = std::expected<common::Json, std::string>;
using Channel = Answer (*)(const fw::App& app, Core& core, std::string_view caller, const common::Json& payload);

// The prefix stays in the text that renderer_log forwards: "report:abc" reaches the main window
// whole.
constexpr std::string_view report_prefix = "report:";

// Start at sign-in as the framework's service reports it; false when it
// cannot say.
bool start_on_login(const fw::App& app) {
  fw::Autostart* service = app.services().autostart;
  if (!service) return false;
  return service->is_enabled().value_or(false);
}

// The label is looked up anew on each call, so nothing here keeps a window between calls. A label
// with no window becomes an error text, which on_calling_window passes on and is_maximized turns
// into false.
std::expected<fw::Window, std::string> calling_window(const fw::App& app, std::string_view caller) {
  if (auto window = app.get_window(std::string(caller))) return *window;
  return std::unexpected(std::string("window not found"));
}

// Success has no value of its own, so the page gets JSON null; an error text passes through
// unchanged.
Answer null_or_error(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(done.error());
  return common::Json(nullptr);
}

// The snapshot is copied under its lock and converted after the lock is released, so the JSON
// shows one consistent state without holding up writers.
Answer get_status(const fw::App&, Core& core, std::string_view, const common::Json&) {
  return status_snapshot_json(status_snapshot(core));
}

Answer get_log(const fw::App&, Core& core, std::string_view, const common::Json&) {
  return common::Json(status_log_copy(core.status));
}

Answer get_demo_mode(const fw::App&, Core&, std::string_view, const common::Json&) { return common::Json(false); }

// Refuses whatever the payload is, so the constant false from get_demo_mode stays true.
Answer set_demo_mode(const fw::App&, Core&, std::string_view, const common::Json&) {
  return std::unexpected(std::string("demo mode is not part of this test build"));
}

Answer get_start_on_login(const fw::App& app, Core&, std::string_view, const common::Json&) {
  return common::Json(start_on_login(app));
}

// A failed change is logged, not reported: the page sees the state as it is.
Answer set_start_on_login(const fw::App& app, Core& core, std::string_view, const common::Json& payload) {
  // Only a JSON boolean gets past this point; 1, "true" and null are refused before the service is
  // touched.
  if (!payload.is_boolean()) return std::unexpected(std::string("setStartOnLogin needs true or false"));
  // Starting out as an error lets a missing service take the same path to the log as a failed
  // enable or disable.
  std::expected<void, std::string> changed = std::unexpected(std::string("the start-at-sign-in service is not available"));
  if (fw::Autostart* service = app.services().autostart) {
    changed = payload.get<bool>() ? service->enable() : service->disable();
  }
  if (!changed) {
    status_log_line(core.status, "startup", fmt::format("could not change start at sign-in: {}", changed.error()));
  }
  // The answer is read back from the service instead of echoing the payload. If enabling fails
  // while the setting is off, the page asks for true and gets false.
  return common::Json(start_on_login(app));
}

Answer renderer_log(const fw::App& app, Core& core, std::string_view, const common::Json& payload) {
  const std::string text = ipc_payload_text(payload);
  status_log_line(core.status, "renderer", text);
  // The event carries the text uncut, while the log line above is escaped and limited to 600
  // bytes. It goes to the main window whichever window logged the text, and a failed emit is
  // dropped.
  if (text.starts_with(report_prefix)) (void)app.emit_to("main", "diag:report", common::Json(text));
  return common::Json(nullptr);
}

Answer get_renderer(const fw::App&, Core&, std::string_view, const common::Json&) {
  return common::Json{{"softwareGl", false}};
}

// Shared frame of the window channels that change something: find the caller's window, run `op` on
// it, and answer null or the error. `op` must return std::expected<void, std::string>, as
// null_or_error takes it.
template <class Op>
Answer on_calling_window(const fw::App& app, std::string_view caller, Op op) {
  auto window = calling_window(app, caller);
  if (!window) return std::unexpected(window.error());
  return null_or_error(op(*window));
}

Answer minimize_window(const fw::App& app, Core&, std::string_view caller, const common::Json&) {
  return on_calling_window(app, caller, [](const fw::Window& w) { return w.minimize(); });
}

Answer toggle_maximize(const fw::App& app, Core&, std::string_view caller, const common::Json&) {
  return on_calling_window(app, caller, window_toggle_maximize);
}

// For the main window the close request becomes hiding it to the tray.
Answer close_window(const fw::App& app, Core&, std::string_view caller, const common::Json&) {
  return on_calling_window(app, caller, [](const fw::Window& w) { return w.close(); });
}

// Unlike the other channels on the caller's window, this one never answers an error: a missing
// window and a failed query both count as not maximised.
Answer is_maximized(const fw::App& app, Core&, std::string_view caller, const common::Json&) {
  auto window = calling_window(app, caller);
  if (!window) return common::Json(false);
  return common::Json(window->is_maximized().value_or(false));
}

// True while a tray shows the icon: closing the main window hides it there;
// false when closing minimises it.
Answer closes_to_tray(const fw::App& app, Core&, std::string_view, const common::Json&) {
  return common::Json(tray_shown(app));
}

struct ChannelRow {
  std::string_view name;
  Channel run;
};

// The size is written out. A fourteenth row does not compile until it is raised, while a size
// above the number of rows leaves an empty row with a null function, which an empty channel name
// would match and call.
constexpr std::array<ChannelRow, 13> channels = {{
    {"vorta-diag:getStatus", get_status},
    {"vorta-diag:getLog", get_log},
    {"vorta-diag:getDemoMode", get_demo_mode},
    {"vorta-diag:setDemoMode", set_demo_mode},
    {"vorta-diag:getStartOnLogin", get_start_on_login},
    {"vorta-diag:setStartOnLogin", set_start_on_login},
    {"vorta-diag:rendererLog", renderer_log},
    {"vorta-diag:getRenderer", get_renderer},
    {"window-controls:minimize", minimize_window},
    {"window-controls:maximize", toggle_maximize},
    {"window-controls:close", close_window},
    {"window-controls:isMaximized", is_maximized},
    {"window-controls:closesToTray", closes_to_tray},
}};

}  // namespace

// A JSON string is taken as its bare characters, without quotes or escapes; renderer_log needs
// that, because a leading quote would defeat its prefix test. Other values are written out as
// JSON.
std::string ipc_payload_text(const common::Json& payload) {
  if (payload.is_string()) return payload.get<std::string>();
  return common::json_write(payload);
}

// A window that cannot tell its state is treated as not maximised, so the toggle then maximises
// it.
std::expected<void, std::string> window_toggle_maximize(const fw::Window& window) {
  if (window.is_maximized().value_or(false)) return window.unmaximize();
  return window.maximize();
}

// Looks the channel up by exact, case-sensitive name and runs its function directly on the calling
// thread. `caller_label` decides which window the window controls act on. An unknown name is an
// error that repeats the name, so the page can tell which call was refused.
std::expected<common::Json, std::string> ipc_invoke(const fw::App& app, Core& core, std::string_view caller_label,
                                                    const std::string& channel, const common::Json& payload) {
  for (const ChannelRow& row : channels) {
    if (row.name == channel) return row.run(app, core, caller_label, payload);
  }
  return std::unexpected(fmt::format("{} is not part of this test build yet", channel));
}

}  // namespace plexa
