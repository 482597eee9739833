#include "core/tray.hpp"

#include <array>

#include "manifest/commands/commands.hpp"
#include "manifest/context/app_icon.hpp"
#include "manifest/context/asset_index.hpp"
#include "core/status.hpp"
#include "core/window.hpp"

namespace plexa {
namespace {

// The desktop's small icon size: X11 names none, so the tray takes 16 pixels.
constexpr int system_small_icon_metric = 0;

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
  return [core = std::weak_ptr<fw::AppCore>(app.core()), handler](const Event& event) {
    if (auto alive = core.lock()) handler(fw::App(std::move(alive)), event);
  };
}

void on_menu_item(const fw::App& app, const std::string& item_id) { tray_on_menu_event(app, item_id); }


}  // namespace

std::expected<void, std::string> tray_build(const fw::App& app, TrayActions actions) {
  auto host = app.try_state<platform::TrayHost>();
  if (!host) return std::unexpected(std::string("this desktop has no tray host"));
  platform::TrayIconSettings settings;
  settings.id = "main";
  settings.tooltip = "Plexa";
  for (const MenuRow& row : menu_rows)
    settings.menu.push_back({std::string(row.id), std::string(row.text), true});
  settings.image = tray_image(AssetIndexSource(builtin_asset_index()), app.context().default_window_icon);
  settings.on_menu = weak_handler<std::string>(app, on_menu_item);
  settings.on_icon = weak_handler<platform::TrayIconEvent>(app, tray_on_icon_click);
  settings.on_shown = [core = std::weak_ptr<fw::AppCore>(app.core())](platform::TrayShownBy by) {
    if (auto alive = core.lock()) tray_on_shown(fw::App(std::move(alive)), by);
  };
  auto icon = host->build(std::move(settings));
  if (!icon) return std::unexpected(std::move(icon.error()));
  auto state = std::make_shared<TrayState>();
  state->shown = (*icon)->shown_by() != platform::TrayShownBy::none;
  state->icon = std::move(*icon);
  state->actions = std::move(actions);
  app.manage(std::move(state));
  return {};
}

std::optional<platform::TrayImage> tray_image(const fw::AssetSource& resources,
                                              const std::optional<fw::Icon>& default_window_icon) {
  std::optional<fw::Icon> icon = app_icon(resources, app_icon_edge(system_small_icon_metric, 16));
  if (!icon) icon = default_window_icon;
  if (!icon) return std::nullopt;
  return platform::TrayImage{std::move(icon->rgba), icon->width, icon->height};
}

bool tray_shown(const fw::App& app) {
  auto tray = app.try_state<TrayState>();
  return tray && tray->shown;
}

void tray_on_shown(const fw::App& app, platform::TrayShownBy by) {
  const bool shown = by != platform::TrayShownBy::none;
  if (auto tray = app.try_state<TrayState>()) tray->shown = shown;
  switch (by) {
    case platform::TrayShownBy::status_notifier_host:
      status_log_app(app, "the tray icon is shown by a StatusNotifierItem host");
      break;
    case platform::TrayShownBy::system_tray:
      status_log_app(app, "the tray icon is shown by the X11 system tray");
      break;
    case platform::TrayShownBy::none:
      status_log_app(app, "no tray shows the icon any more: closing the main window minimises it");
      break;
  }
  (void)app.emit_to("main", "tray:state", common::Json{{"shown", shown}});
}

void tray_on_menu_event(const fw::App& app, std::string_view item_id) {
  if (item_id == "open") {
    tray_show_main(app);
  } else if (item_id == "update") {
    tray_show_main(app);
    (void)window_emit_to_main(app, "tray:check-update");
  } else if (item_id == "quit") {
    if (auto tray = app.try_state<TrayState>(); tray && tray->actions.quit) tray->actions.quit(app, "tray menu");
  }
}

void tray_on_icon_click(const fw::App& app, const platform::TrayIconEvent& event) {
  using Event = platform::TrayIconEvent;
  if (event.kind == Event::Kind::click && event.button == Event::Button::left &&
      event.state == Event::State::up) {
    tray_show_main(app);
  }
}

void tray_show_main(const fw::App& app) {
  auto main = app.get_window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
  if (auto tray = app.try_state<TrayState>(); tray && tray->actions.main_shown) tray->actions.main_shown(app);
}

std::string_view tray_label_cut(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == tray_label_max_chars) return text.substr(0, i);
  }
  return text;
}

}  // namespace plexa

namespace plexa::commands {

CommandResult cmd_tray_labels(const CommandCall& call, const TrayLabelsArgs& args) {
  auto tray = call.app.try_state<TrayState>();
  if (!tray) return std::unexpected(std::string("tray_labels: there is no tray icon"));
  std::lock_guard lock(tray->mutex);
  const std::array<std::pair<const char*, const std::string*>, 3> labels = {
      {{"open", &args.open}, {"update", &args.update}, {"quit", &args.quit}}};
  for (auto [id, text] : labels) {
    if (auto set = tray->icon->set_item_text(id, std::string(tray_label_cut(*text))); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return Answer(common::Json(nullptr));
}

}  // namespace plexa::commands
