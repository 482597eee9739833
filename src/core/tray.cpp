/*
 * Builds the tray icon, turns its menu and click events into work on the main window or the quit
 * action, and follows what shows the icon. tray_build registers TrayState once the host has made
 * the icon, and the other functions look that state up and manage without it when it is absent. A
 * change of what shows the icon updates the state and tells the main page at once. Its log line
 * waits: a deadline fires, hands over to the main thread, and a change number there tells whether
 * the news is still current.
 */
#include "core/tray.hpp"

#include <array>

#include "manifest/commands/commands.hpp"
#include "manifest/context/app_icon.hpp"
#include "manifest/context/asset_index.hpp"
#include "core/core.hpp"
#include "core/status.hpp"
#include "core/window.hpp"

namespace plexa {
namespace {

// The ids must match those tested in tray_on_menu_event and named in cmd_tray_labels. The texts
// are what the menu shows until that command replaces them.
struct MenuRow {
  std::string_view id;
  std::string_view text;
};
constexpr std::array<MenuRow, 3> menu_rows = {{
    {"open", "Open Plexa"},
    {"update", "Check for updates"},
    {"quit", "Quit Plexa"},
}};


// The handlers hold the application weakly: the icon lives in the
// application's own state registry.
template <class Event>
std::function<void(const Event&)> weak_handler(const fw::App& app,
                                               void (*handler)(const fw::App&, const Event&)) {
  // A strong reference here would form a cycle, application to icon to handler and back, that
  // keeps the application alive. Once it is gone, an event does nothing; while a handler runs, the
  // locked pointer keeps it alive.
  return [core = std::weak_ptr<fw::AppCore>(app.core()), handler](const Event& event) {
    if (auto alive = core.lock()) handler(fw::App(std::move(alive)), event);
  };
}

// Gives tray_on_menu_event, which takes a string view, the exact signature weak_handler expects.
void on_menu_item(const fw::App& app, const std::string& item_id) { tray_on_menu_event(app, item_id); }

// `at_start` matters only when no tray shows the icon: the first such line must not claim that one
// did before.
std::string_view shown_by_line(platform::TrayShownBy by, bool at_start) {
  switch (by) {
    case platform::TrayShownBy::status_notifier_host:
      return "the tray icon is shown by a StatusNotifierItem host";
    case platform::TrayShownBy::system_tray:
      return "the tray icon is shown by the X11 system tray";
    case platform::TrayShownBy::none:
      break;
  }
  return at_start ? "no tray shows the icon: closing the main window minimises it"
                  : "no tray shows the icon any more: closing the main window minimises it";
}

// The wait after change number `change` is over: the log says what shows
// the icon, unless another change came meanwhile (its own wait goes on) or
// the log said it already.
void log_when_settled(const fw::App& app, std::uint64_t change) {
  auto tray = app.try_state<TrayState>();
  // If change 4 loses the tray and change 5 finds a host within the second, the wait of 4 sees the
  // number 5 and stops, and the wait of 5 decides. It stays silent too if the log already named
  // that host.
  if (!tray || tray->changes != change || tray->logged == tray->shown_by) return;
  // Must be read before the next line fills `logged`, or the first line would never count as the
  // one at start.
  const bool at_start = !tray->logged.has_value();
  tray->logged = tray->shown_by;
  status_log_app(app, shown_by_line(tray->shown_by, at_start));
}

// What shows the icon is (again) new: the log waits for it to hold.
void wait_to_log(const fw::App& app, TrayState& tray) {
  // The count is not atomic, so this must run on the main thread. Each call makes the waits before
  // it stale.
  const std::uint64_t change = ++tray.changes;
  auto core = app.try_state<Core>();
  if (!core) return;
  (void)core->deadlines->after(tray_log_settle, [weak = std::weak_ptr<fw::AppCore>(app.core()), change] {
    auto alive = weak.lock();
    if (!alive) return;
    // The tray's fields for the log belong to the main thread, so the check is handed over there
    // whatever thread the deadline fires on. The handed-over task is weak again, since the
    // application may end before its turn.
    const fw::App app(std::move(alive));
    (void)app.run_on_main([weak, change] {
      if (auto alive = weak.lock()) log_when_settled(fw::App(std::move(alive)), change);
    });
  });
}


}  // namespace

std::expected<void, std::string> tray_build(const fw::App& app, TrayActions actions) {
  auto host = app.try_state<platform::TrayHost>();
  if (!host) return std::unexpected(std::string("this desktop has no tray host"));
  platform::TrayIconSettings settings;
  settings.id = "main";
  settings.tooltip = "Plexa";
  for (const MenuRow& row : menu_rows)
    settings.menu.push_back({std::string(row.id), std::string(row.text), true});
  settings.images = tray_images(AssetIndexSource(builtin_asset_index()), app.context().default_window_icon);
  settings.on_menu = weak_handler<std::string>(app, on_menu_item);
  settings.on_icon = weak_handler<platform::TrayIconEvent>(app, tray_on_icon_click);
  // Written out because tray_on_shown takes its value directly and not by reference, which
  // weak_handler does not accept.
  settings.on_shown = [core = std::weak_ptr<fw::AppCore>(app.core())](platform::TrayShownBy by) {
    if (auto alive = core.lock()) tray_on_shown(fw::App(std::move(alive)), by);
  };
  auto icon = host->build(std::move(settings));
  if (!icon) return std::unexpected(std::move(icon.error()));
  auto state = std::make_shared<TrayState>();
  // A report arriving before the state is registered below would find nothing to update, so the
  // starting value is read from the icon itself.
  state->shown_by = (*icon)->shown_by();
  state->shown = state->shown_by != platform::TrayShownBy::none;
  state->icon = std::move(*icon);
  state->actions = std::move(actions);
  app.manage(state);
  // Counts as change 1 and leads to the first log line, even if nothing changes afterwards.
  wait_to_log(app, *state);
  return {};
}

std::vector<platform::TrayImage> tray_images(const fw::AssetSource& resources,
                                             const std::optional<fw::Icon>& default_window_icon) {
  std::vector<platform::TrayImage> images;
  for (const std::uint32_t edge : tray_icon_edges) {
    // A size that is not available is skipped, so the result may hold fewer than six images, still
    // in the order of the edges.
    if (auto icon = app_icon(resources, edge)) images.push_back({std::move(icon->rgba), icon->width, icon->height});
  }
  // The fallback is used only when no size at all was found; with two of six found, those two are
  // the whole result.
  if (images.empty() && default_window_icon) {
    images.push_back({default_window_icon->rgba, default_window_icon->width, default_window_icon->height});
  }
  return images;
}

bool tray_shown(const fw::App& app) {
  auto tray = app.try_state<TrayState>();
  return tray && tray->shown;
}

// Runs on the main thread, as it writes fields kept for it. The page is told even without a
// registered state, and also when one tray takes over from another, in which case it hears `shown`
// true again.
void tray_on_shown(const fw::App& app, platform::TrayShownBy by) {
  const bool shown = by != platform::TrayShownBy::none;
  if (auto tray = app.try_state<TrayState>()) {
    tray->shown = shown;
    tray->shown_by = by;
    wait_to_log(app, *tray);
  }
  (void)app.emit_to("main", "tray:state", common::Json{{"shown", shown}});
}

void tray_on_menu_event(const fw::App& app, std::string_view item_id) {
  if (item_id == "open") {
    tray_show_main(app);
  } else if (item_id == "update") {
    // The window comes up before the event is sent, so what the page shows in answer can be seen.
    tray_show_main(app);
    (void)window_emit_to_main(app, "tray:check-update");
  } else if (item_id == "quit") {
    // Calling an empty std::function throws, so an action that was not given is skipped.
    if (auto tray = app.try_state<TrayState>(); tray && tray->actions.quit) tray->actions.quit(app, "tray menu");
  }
}

void tray_on_icon_click(const fw::App& app, const platform::TrayIconEvent& event) {
  using Event = platform::TrayIconEvent;
  // Press and release are separate events; acting on the release alone shows the window once for a
  // click.
  if (event.kind == Event::Kind::click && event.button == Event::Button::left &&
      event.state == Event::State::up) {
    tray_show_main(app);
  }
}

void tray_show_main(const fw::App& app) {
  auto main = app.get_window("main");
  // Without a main window main_shown is not called either. With one, it is called last, even if a
  // step before it failed, since those results are dropped.
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
  if (auto tray = app.try_state<TrayState>(); tray && tray->actions.main_shown) tray->actions.main_shown(app);
}

// Cuts by characters, not bytes, and returns a view into `text`, which must outlive the result.
std::string_view tray_label_cut(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx. In the two bytes C3 A9 only C3 counts, so
    // the pair is one character.
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // The count before the increment is 60 at the start of the 61st character, so the cut falls
    // just before it; a text of exactly 60 is returned whole.
    if (starts_char && chars++ == tray_label_max_chars) return text.substr(0, i);
  }
  return text;
}

}  // namespace plexa

namespace plexa::commands {

CommandResult cmd_tray_labels(const CommandCall& call, const TrayLabelsArgs& args) {
  auto tray = call.app.try_state<TrayState>();
  if (!tray) return std::unexpected(std::string("tray_labels: there is no tray icon"));
  // Holds off a second call until all three texts are set, so the labels of two calls do not mix.
  std::lock_guard lock(tray->mutex);
  const std::array<std::pair<const char*, const std::string*>, 3> labels = {
      {{"open", &args.open}, {"update", &args.update}, {"quit", &args.quit}}};
  for (auto [id, text] : labels) {
    // The first failure ends the loop without undoing anything: if "update" fails, "open" has its
    // new text and "quit" keeps the old one.
    if (auto set = tray->icon->set_item_text(id, std::string(tray_label_cut(*text))); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return Answer(common::Json(nullptr));
}

}  // namespace plexa::commands
