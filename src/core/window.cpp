/*
 * Prepares webview windows: it fills in their browser arguments, limits navigation to the
 * application's own pages, filters lone Alt and F10 keys, and keeps icons matched to the scale.
 * Most of the work runs later, in hooks that hold weak pointers and do little or nothing once the
 * app or window is gone. The key guard is installed through the main thread, while its decision is
 * a separate function working on per-window state. Process-wide state is held in atomics and in an
 * icon cache behind a mutex.
 */
#include "core/window.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "manifest/context/app_icon.hpp"
#include "manifest/context/asset_index.hpp"
#include "core/status.hpp"

namespace plexa {

std::atomic<std::uint64_t> main_guard_handle{0};
std::atomic<std::uint32_t> main_ui_thread_id{0};

namespace {

// One flag for the whole process, so the line is logged once however many windows are guarded.
std::atomic<bool> lone_alt_logged{false};

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_alt_key(std::string_view key) { return key == "Alt_L" || key == "Alt_R"; }

// Alt itself is left out, since Alt's own events are judged with this; the F10 rule tests
// event.alt separately.
bool other_modifiers_than_alt(const fw::KeyEvent& event) { return event.shift || event.control || event.super; }

// The program's own icons, by edge, loaded once each and kept for the rest
// of the process; shared by every window.
std::mutex icon_cache_mutex;
std::map<std::uint32_t, std::string> icon_cache;

std::optional<std::string> icon_png(std::uint32_t edge) {
  // Held during the load as well, so two threads asking for the same edge do not both load it.
  // Callers get a copy, and a failed load is not remembered.
  std::lock_guard lock(icon_cache_mutex);
  if (auto found = icon_cache.find(edge); found != icon_cache.end()) return found->second;
  auto png = builtin_asset_index().asset_index_get(fmt::format("/icons/app/{}.png", edge));
  if (!png) return std::nullopt;
  return icon_cache.emplace(edge, std::move(*png)).first->second;
}

void window_apply_icons(const fw::Window& window, double scale) {
  const IconEdges edges = window_icon_edges_for_scale(scale);
  std::vector<std::string> images;
  for (const std::uint32_t edge : {edges.small, edges.big}) {
    // An icon that cannot be had is left out; the next call tries again.
    if (auto png = icon_png(edge)) images.push_back(std::move(*png));
  }
  // With no image at hand the window's present icons are left alone.
  if (!images.empty()) (void)window.set_icons(std::move(images));
}

}  // namespace

void window_browser_args(fw::WindowSettings& settings) {
  settings.browser_args.clear();
  std::string_view rest = window_browser_args_text;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    settings.browser_args.emplace_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
}

bool window_is_app_url(std::string_view url) {
  constexpr std::string_view scheme = "native://";
  if (url.size() < scheme.size() || !equals_ascii_ci(url.substr(0, scheme.size()), scheme)) return false;
  const std::string_view rest = url.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return equals_ascii_ci(authority, "localhost");
}

void window_keep_to_app_pages(const fw::App& app, fw::WindowSettings& settings) {
  // The hook does not keep the app alive. Once the app is gone, navigation is refused, app pages
  // included.
  settings.on_navigation = [weak_app = std::weak_ptr(app.core())](const std::string& url) {
    auto core = weak_app.lock();
    if (!core) return false;
    if (window_is_app_url(url)) return true;
    status_log_to(fw::App(core), "security", fmt::format("blocked navigation to {}", url));
    return false;
  };
}

LoneAltDecision window_lone_alt_decide(LoneAltState& state, const fw::KeyEvent& event) {
  const bool pressed = event.phase == fw::KeyEvent::Phase::pressed;
  if (is_alt_key(event.key)) {
    const bool alone = !other_modifiers_than_alt(event);
    if (pressed) {
      state.alt_alone = alone;
      return {alone, false};
    }
    // Pressing and releasing Alt alone gives {true, true}. With F pressed in between, alt_alone is
    // already false, so the release gives {false, false} and reaches the window. Another modifier
    // held at the release also spoils it.
    const bool lone = state.alt_alone && alone;
    state.alt_alone = false;
    return {lone, lone};
  }
  // Releasing another key leaves the state as it is, so a key held since before Alt and let go
  // during it does not break a lone Alt.
  if (!pressed) return {};
  state.alt_alone = false;
  if (event.key == "F10" && !other_modifiers_than_alt(event) && !event.alt) return {true, true};
  return {};
}

void window_guard_lone_alt(const fw::App& app, const fw::Window& window) {
  const std::string label = window.label();
  const bool is_main = label == "main";
  // Everything is captured by value, because the task may run after this function has returned.
  auto install = [weak_app = std::weak_ptr(app.core()), window, is_main] {
    const auto handle = window.native_handle();
    if (!handle || *handle == 0) return;
    // The state sits behind a shared pointer so that copies of the callback share it, and so that
    // a const call can change it.
    window.on_key([weak_app, state = std::make_shared<LoneAltState>()](const fw::KeyEvent& event) {
      const LoneAltDecision decision = window_lone_alt_decide(*state, event);
      // The flag is exchanged only after the key test, so ordinary keys do not use up the single
      // log line.
      if (decision.lone_menu_key && !lone_alt_logged.exchange(true)) {
        // Keys come from the display connection, which the main thread
        // reads: always this thread.
        if (auto core = weak_app.lock()) {
          status_log_to(fw::App(core), "window",
                        "a lone Alt or F10 reached the window (sent from this thread): no menu mode, the page "
                        "keeps answering");
        }
      }
      return decision.page_only;
    });
    // Every guarded window notices the end of the session; the announcement
    // itself happens once.
    window.on_session_end([weak_app] {
      if (auto core = weak_app.lock()) window_announce_session_end(fw::App(core));
    });
    if (is_main) {
      main_guard_handle.exchange(*handle);
      // Has to be read inside the task: outside it, gettid would give the calling thread's id.
      main_ui_thread_id.exchange(static_cast<std::uint32_t>(::gettid()));
    }
  };
  if (auto sent = app.run_on_main(std::move(install)); !sent) {
    status_log_to(app, "window", fmt::format("could not guard the {} window against a lone Alt: {}", label, sent.error()));
  }
}

IconEdges window_icon_edges_for_scale(double scale) {
  // Written as a negation so that NaN also counts as 1. A scale of 1.5 asks for edges of 24 and
  // 48.
  if (!(scale > 0)) scale = 1;
  return {app_icon_source_edge(static_cast<std::uint32_t>(std::round(window_small_icon_edge * scale))),
          app_icon_source_edge(static_cast<std::uint32_t>(std::round(window_big_icon_edge * scale)))};
}

void window_icon_for_dpi(const fw::Window& window) {
  window_apply_icons(window, window.scale_factor().value_or(0));
  // The window holds this handler, so a strong pointer in it would keep the window alive through
  // itself.
  window.on_window_event([weak = std::weak_ptr(window.impl())](const fw::WindowEvent& event) {
    const auto* changed = std::get_if<fw::window_event::ScaleFactorChanged>(&event);
    auto impl = weak.lock();
    if (changed && impl) window_apply_icons(fw::Window(impl), changed->scale_factor);
  });
}

std::atomic<std::uint64_t> main_window_handle{0};

bool window_emit_to_main(const fw::App& app, const std::string& event) {
  return app.emit_to("main", event, common::Json(nullptr)).has_value();
}

void window_announce_session_end(const fw::App& app) {
  static std::atomic<bool> announced{false};
  // Each guarded window's hook calls this; the exchange lets exactly one caller through, even when
  // several arrive at once.
  if (announced.exchange(true)) return;
  status_log_app(app, "Windows is ending the session: the page writes its usage statistics down");
  (void)window_emit_to_main(app, "app:session-ending");
}

std::optional<std::string> gui_thread_modal_state() { return std::nullopt; }

}  // namespace plexa
