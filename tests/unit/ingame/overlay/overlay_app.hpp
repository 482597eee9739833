// A headless application for the overlay's tests: the dispatcher, a `Core`
// on the fake clock, the fake desktop and hot keys, and a main window whose
// page listens to the overlay's events.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "framework/headless.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "ingame/overlay/holdtab.hpp"
#include "ingame/overlay/shortcuts.hpp"
#include "page_host_app.hpp"
#include "platform/fake_desktop.hpp"
#include "platform/fake_hotkeys.hpp"
#include "core/status.hpp"
#include "temp_dir.hpp"

namespace plexa::test {

inline constexpr const char* overlay_events[] = {
    "keys:tab",      "overlay:drag", "overlay:title", "overlay:cycle", "overlay:hotkey",
    "game:area",     "fg:change",    "main:shown",    "native:visible", "native-overlay:hand"};

class OverlayApp {
 public:
  OverlayApp() {
    fw::AppBuilder builder;
    builder.invoke_handler(lib_invoke_handler);
    builder.global_shortcut(shortcut_on_press, hotkeys.maker());
    core = std::make_shared<Core>(dir.path() / "userData", dir.path() / "vorta.log", clock);
    builder.manage(core);
    builder.manage(std::shared_ptr<platform::Desktop>(desktop));
    driver = test::start_headless(std::move(builder));
    if (!driver) return;
    add_window("main");
  }
  // The panel tracker lives as long as the program: it ends here as it does
  // at the program's quit, so the next test's holds get a tracker of their own.
  ~OverlayApp() {
    if (driver) serving_main([] { (void)overlay_end_panel_tracker(std::chrono::seconds(30)); });
  }
  OverlayApp(const OverlayApp&) = delete;
  OverlayApp& operator=(const OverlayApp&) = delete;

  // Runs `fn` on another thread while this one serves the main thread's
  // queue, as the program's event loop goes on doing while a worker waits.
  void serving_main(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      fn();
      done = true;
    });
    EXPECT_TRUE(driver->run_until([&] { return done.load(); }, std::chrono::seconds(60)));
    worker.join();
  }

  // A window whose page listens to every overlay event.
  void add_window(const std::string& label) {
    fw::WindowSettings settings;
    settings.label = label;
    EXPECT_TRUE(fw::create_window(app(), settings));
    listen(label);
  }
  void listen(const std::string& label) {
    for (const char* event : overlay_events) EXPECT_TRUE(driver->listen(label, event));
  }

  const fw::App& app() const { return driver->app(); }

  // The payloads of one event that reached a window, in order.
  std::vector<common::Json> events(const std::string& label, const std::string& event) {
    driver->pump();
    std::vector<common::Json> out;
    for (const auto& received : driver->events(label)) {
      if (received.event == event) out.push_back(received.payload);
    }
    return out;
  }

  fw::headless::Answer invoke(const std::string& label, const std::string& command,
                              const common::Json& args = common::Json::object()) {
    return driver->invoke(label, command, args);
  }

  std::uint64_t handle(const std::string& label) { return app().get_window(label)->native_handle().value_or(0); }

  // Opens a panel from the main page and gives it a place on the desktop.
  void open_panel(const std::string& surface, platform::ScreenRect rect = {100, 100, 300, 200}) {
    const std::string route = surface == "skill-hud"       ? "/overlay/hud"
                              : surface == "plan-reminder" ? "/overlay/reminder"
                                                           : "/overlay/main";
    const auto answer =
        invoke("main", "overlay_open",
               {{"surface", surface}, {"route", route}, {"bounds", {rect.x, rect.y, rect.width, rect.height}}});
    ASSERT_EQ(answer.kind, fw::headless::Answer::Kind::json) << answer.error;
    driver->pump();
    platform::WindowFacts facts;
    facts.override_redirect = true;
    facts.argb = true;
    facts.caption = false;
    facts.input_empty = true;
    facts.client = rect;
    desktop->add(handle("overlay-" + surface), {facts, std::nullopt, "plexa", "Plexa " + surface});
    listen("overlay-" + surface);
  }

  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::string log() const {
    std::string out;
    for (const std::string& line : status_log_copy(core->status)) out += line + "\n";
    return out;
  }

  TempDir dir;
  std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
  std::shared_ptr<platform::FakeDesktop> desktop = std::make_shared<platform::FakeDesktop>();
  platform::FakeHotkeys hotkeys;
  std::shared_ptr<Core> core;
  std::optional<fw::headless::Driver> driver;
};

}  // namespace plexa::test
