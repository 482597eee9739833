// The main window on the headless framework: its size and placement rules,
// the first-run screen, the page hooks and the window event table.
#include "lib/main_window.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "manual_deadlines.hpp"
#include "window_app.hpp"
#include "lib/quit.hpp"
#include "core/tray.hpp"
#include "core/window.hpp"
#include "platform/fake_tray.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;
using Kind = fw::headless::Answer::Kind;

fw::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, double scale,
                    std::uint32_t work_width = 0, std::uint32_t work_height = 0) {
  fw::Monitor m;
  m.position = {x, y};
  m.size = {width, height};
  m.work_area_position = {x, y};
  m.work_area_size = {work_width ? work_width : width, work_height ? work_height : height};
  m.scale_factor = scale;
  return m;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(MainWindowSizeRule, FitsTheDefaultOrKeepsAMarginOnBothSides) {
  struct Case {
    std::uint32_t work_width, work_height;
    double scale;
    double want_width, want_height;
  };
  const Case cases[] = {
      {1920, 1040, 1, 1440, 900},
      {1366, 728, 1, 1318, 680},
      {1920, 1020, 1.25, 1440, 768},  // 1536 x 816 logical: the height alone is too small
      {600, 500, 1, 640, 560},
      {1488, 948, 1, 1440, 900},
      {1487, 2000, 1, 1439, 900},
      {3840, 2160, 2, 1440, 900},
      {2560, 1400, 2, 1232, 652},
  };
  for (const Case& c : cases) {
    const auto size = main_window_size_rule(monitor(0, 0, c.work_width, c.work_height, c.scale));
    EXPECT_EQ(size.width, c.want_width) << c.work_width << "x" << c.work_height << " @" << c.scale;
    EXPECT_EQ(size.height, c.want_height) << c.work_width << "x" << c.work_height << " @" << c.scale;
  }
  for (const auto& unknown : {std::optional<fw::Monitor>(), std::optional(monitor(0, 0, 800, 600, 0))}) {
    const auto size = main_window_size_rule(unknown);
    EXPECT_EQ(size.width, 1440);
    EXPECT_EQ(size.height, 900);
  }
}

TEST(MainWindowPlan, UsesASavedPlacementOnlyWhenItsCentreIsOnAMonitor) {
  using Monitors = std::expected<std::vector<fw::Monitor>, std::string>;
  // The second monitor spans 2000..3920 x 0..1080 logical.
  const Monitors desk = std::vector{monitor(0, 0, 1920, 1080, 1), monitor(4000, 0, 3840, 2160, 2)};
  const WindowPlace left{100, 50, 1200, 800, true, false, true, false};
  struct Case {
    const char* name;
    std::optional<WindowPlace> place;
    Monitors monitors;
    bool used;
  };
  const Case cases[] = {
      {"no placement", std::nullopt, desk, false},
      {"on the first monitor", left, desk, true},
      {"on the scaled monitor", WindowPlace{2100, 100, 800, 600}, desk, true},
      {"centre exactly on a right edge", WindowPlace{1420, 100, 1000, 600}, desk, false},
      {"centre exactly on a left edge", WindowPlace{1500, 100, 1000, 600}, desk, true},
      {"centre exactly on a bottom edge", WindowPlace{100, 780, 1000, 600}, desk, false},
      {"centre in the gap between the monitors", WindowPlace{1450, 100, 1000, 600}, desk, false},
      {"monitor unplugged", WindowPlace{5000, 100, 800, 600}, Monitors(std::vector{monitor(0, 0, 1920, 1080, 1)}),
       false},
      {"no monitor list", left, Monitors(std::unexpected(std::string("no display"))), false},
  };
  const std::optional<fw::Monitor> small = monitor(0, 0, 1366, 768, 1, 1366, 728);
  for (const Case& c : cases) {
    const MainWindowPlan plan = main_window_plan(small, c.place, c.monitors);
    EXPECT_EQ(plan.position.has_value(), c.used) << c.name;
    if (c.used) {
      EXPECT_EQ(plan.position->x, c.place->x) << c.name;
      EXPECT_EQ(plan.position->y, c.place->y) << c.name;
      EXPECT_EQ(plan.inner_size.width, c.place->w) << c.name;
      EXPECT_EQ(plan.inner_size.height, c.place->h) << c.name;
      EXPECT_EQ(plan.maximized, c.place->maximized) << c.name;
      EXPECT_EQ(plan.focused, c.place->focused) << c.name;
    } else {
      EXPECT_EQ(plan.inner_size.width, 1318) << c.name;
      EXPECT_EQ(plan.inner_size.height, 680) << c.name;
      EXPECT_TRUE(plan.visible && plan.focused && !plan.maximized && !plan.minimize_after_build) << c.name;
    }
  }
  const auto unknown_primary = main_window_plan(std::unexpected(std::string("no display")), std::nullopt, desk);
  EXPECT_EQ(unknown_primary.inner_size.width, 1440);
  EXPECT_EQ(unknown_primary.inner_size.height, 900);
}

TEST(MainWindowFirstRun, TheScriptSendsAPageWithoutAHashToTheRoute) {
  EXPECT_EQ(main_first_run_script("/start"), R"(if(!location.hash)location.hash="#/start";)");
  EXPECT_EQ(main_first_run_script(R"(/a"b\c)"), R"(if(!location.hash)location.hash="#/a\"b\\c";)");
}

class MainWindow : public ::testing::Test {
 protected:
  void TearDown() override { quit_started = false; }

  fw::Window build() {
    auto window = lib_build_main_window(app_.app());
    EXPECT_TRUE(window.has_value()) << window.error();
    return *window;
  }
  fw::headless::WindowState main() { return *app_.driver().window("main"); }

  // A tray icon, shown by a tray unless the test says otherwise.
  void build_tray() {
    app_.core().deadlines = tray_deadlines_;
    ASSERT_TRUE(app_.app().manage(std::shared_ptr<platform::TrayHost>(&tray_host_, [](auto*) {})));
    ASSERT_TRUE(tray_build(app_.app(), TrayActions{}));
  }
  // Time goes on until the log has said what shows the icon.
  void settle_tray() {
    tray_deadlines_->advance(std::chrono::minutes(1));
    app_.driver().pump();
  }

  test::WindowApp app_;
  platform::FakeTrayHost tray_host_;
  std::shared_ptr<test::ManualDeadlines> tray_deadlines_ = std::make_shared<test::ManualDeadlines>();
};

TEST_F(MainWindow, IsBuiltFramelessWithItsColoursGuardsAndHooks) {
  app_.driver().set_monitors(std::vector{monitor(0, 0, 1366, 768, 1, 1366, 728)});
  const fw::Window window = build();
  const auto state = main();
  const fw::WindowSettings& settings = state.settings;
  EXPECT_EQ(settings.url, "index.html");
  EXPECT_EQ(state.url, "native://localhost/index.html");
  EXPECT_EQ(settings.title, "Plexa");
  EXPECT_FALSE(settings.decorations);
  ASSERT_TRUE(settings.background_color.has_value());
  EXPECT_EQ(settings.background_color->r, 10);
  EXPECT_EQ(settings.background_color->g, 11);
  EXPECT_EQ(settings.background_color->b, 13);
  EXPECT_EQ(settings.background_color->a, 255);
  EXPECT_EQ(settings.inner_size->width, 1318);
  EXPECT_EQ(settings.inner_size->height, 680);
  EXPECT_EQ(settings.min_inner_size->width, 640);
  EXPECT_EQ(settings.min_inner_size->height, 560);
  EXPECT_TRUE(settings.center);
  EXPECT_FALSE(settings.position.has_value());
  EXPECT_TRUE(state.visible && state.focused && !state.maximized);
  EXPECT_EQ(window.browser_args().size(), 4u);
  EXPECT_EQ(state.icons.size(), 2u);
  EXPECT_EQ(main_window_handle.load(), window.native_handle().value());
  EXPECT_EQ(main_guard_handle.load(), window.native_handle().value());
  EXPECT_EQ(app_.logged("window", "main page loaded"), 1u);
}

TEST_F(MainWindow, FirstLaunchWritesTheMarkerAndOpensTheFirstRunScreenOnce) {
  build();
  EXPECT_EQ(read_all(app_.store() / "account-invite.json"), R"({"invited":true})");
  EXPECT_EQ(main().settings.initialization_script, R"(if(!location.hash)location.hash="#/start";)");
  EXPECT_EQ(app_.logged("app", "first launch: opening the first-run screen"), 1u);

  // A later start finds the marker: no screen, no line, no write.
  test::WindowApp later;
  fs::create_directories(later.store());
  fs::create_directory(later.store() / "account-invite.json");  // anything under the name counts
  ASSERT_TRUE(lib_build_main_window(later.app()));
  EXPECT_EQ(later.driver().window("main")->settings.initialization_script, "");
  EXPECT_EQ(later.logged("app", "first launch: opening the first-run screen"), 0u);
  EXPECT_TRUE(fs::is_directory(later.store() / "account-invite.json"));
}

TEST_F(MainWindow, AMarkerThatCannotBeWrittenMeansNoFirstRunScreen) {
  fs::create_directories(app_.store().parent_path());
  std::ofstream(app_.store()) << "a file where the store folder should be";
  build();
  EXPECT_EQ(main().settings.initialization_script, "");
  EXPECT_EQ(app_.logged("app", "first launch: opening the first-run screen"), 0u);
}

// Hidden, the window could come back by no tray icon: it is minimised.
TEST_F(MainWindow, WhereNoTrayShowsTheIconTheCloseButtonMinimises) {
  build();
  build_tray();
  settle_tray();
  ASSERT_TRUE(app_.driver().listen("main", "window:to-tray"));
  ASSERT_TRUE(app_.driver().listen("main", "tray:state"));
  ASSERT_TRUE(tray_host_.show_by(platform::TrayShownBy::none));
  settle_tray();
  EXPECT_EQ(app_.logged("app", "no tray shows the icon any more: closing the main window minimises it"), 1u);
  app_.driver().user_close("main");
  app_.driver().pump();
  ASSERT_TRUE(app_.driver().window("main").has_value()) << "the window lives on";
  EXPECT_TRUE(main().visible);
  EXPECT_TRUE(main().minimized);
  ASSERT_EQ(main().events.size(), 1u);
  EXPECT_EQ(main().events[0].event, "tray:state");
  EXPECT_EQ(main().events[0].payload, common::Json({{"shown", false}}));
  EXPECT_EQ(app_.logged("app", "main window minimised: no tray shows the icon to bring it back"), 1u);
  EXPECT_EQ(app_.logged("app", "main window closed to the tray (the app keeps running)"), 0u);
  EXPECT_FALSE(app_.driver().exit_code().has_value());
}

TEST_F(MainWindow, RestoresASavedPlacementOnceAndMinimisesAfterBuilding) {
  app_.driver().set_monitors(std::vector{monitor(0, 0, 1920, 1080, 1)});
  auto resume = std::make_shared<UpdateResumeState>();
  resume->place = WindowPlace{200, 120, 1000, 700, true, true, false, false};
  ASSERT_TRUE(app_.app().manage(resume));
  fw::Window window = build();
  auto state = main();
  EXPECT_FALSE(state.settings.center);
  EXPECT_EQ(state.settings.position->x, 200);
  EXPECT_EQ(state.settings.position->y, 120);
  EXPECT_EQ(state.settings.inner_size->width, 1000);
  EXPECT_EQ(state.settings.inner_size->height, 700);
  EXPECT_TRUE(state.visible);
  EXPECT_TRUE(state.minimized);
  EXPECT_FALSE(resume->place.has_value());

  // Built again (as after a second launch): the placement is gone.
  ASSERT_TRUE(window.destroy());
  app_.driver().pump();
  build();
  EXPECT_TRUE(main().settings.center);
  EXPECT_EQ(main().settings.inner_size->width, 1440);
}

TEST_F(MainWindow, TheCloseButtonHidesToTheTrayUnlessAQuitRuns) {
  build();
  build_tray();
  ASSERT_TRUE(app_.driver().listen("main", "window:to-tray"));
  app_.driver().user_close("main");
  app_.driver().pump();
  ASSERT_TRUE(app_.driver().window("main").has_value()) << "the window lives on";
  EXPECT_FALSE(main().visible);
  ASSERT_EQ(main().events.size(), 1u);
  EXPECT_EQ(main().events[0].event, "window:to-tray");
  EXPECT_TRUE(main().events[0].payload.is_null());
  EXPECT_EQ(app_.logged("app", "main window closed to the tray (the app keeps running)"), 1u);
  EXPECT_FALSE(app_.driver().exit_code().has_value());

  quit_started = true;
  app_.driver().user_close("main");
  app_.driver().pump();
  EXPECT_FALSE(app_.driver().window("main").has_value());
  // The quit released the hooks and said so as it began: the close it leads
  // to adds no line of its own.
  EXPECT_EQ(std::ranges::count_if(app_.log(), [](const std::string& line) {
              return line.find("global input hooks released") != std::string::npos;
            }),
            0);
  EXPECT_EQ(app_.driver().exit_code(), 0);
}

// A close request for a window that can no longer be hidden or minimised
// (here: it is already gone): the close stays prevented, the failure is
// logged, and neither the pages nor the log hear that it went to the tray.
TEST_F(MainWindow, ACloseThatCannotPutTheWindowAwayIsLoggedAndNotReportedAsGoneToTheTray) {
  build();  // here only to hear the pages' events
  build_tray();
  ASSERT_TRUE(app_.driver().listen("main", "window:to-tray"));
  std::size_t failures = 0;
  for (const bool tray_shows_the_icon : {true, false}) {
    SCOPED_TRACE(tray_shows_the_icon ? "to be hidden to the tray" : "to be minimised");
    if (!tray_shows_the_icon) {
      ASSERT_TRUE(tray_host_.show_by(platform::TrayShownBy::none));
    }
    fw::WindowSettings gone_settings;
    gone_settings.label = tray_shows_the_icon ? "gone-hidden" : "gone-minimised";
    auto gone = fw::create_window(app_.app(), gone_settings);
    ASSERT_TRUE(gone);
    ASSERT_TRUE(gone->destroy());
    app_.driver().pump();

    const fw::window_event::CloseRequested request;
    lib_on_main_window_event(app_.app(), *gone, request);
    app_.driver().pump();
    EXPECT_TRUE(*request.prevented);
    EXPECT_EQ(app_.logged("app", "the main window could not be put away: window not found"), ++failures);
  }
  const auto events = app_.driver().events("main");
  EXPECT_TRUE(std::ranges::none_of(events, [](const auto& each) { return each.event == "window:to-tray"; }));
  EXPECT_EQ(app_.logged("app", "main window closed to the tray (the app keeps running)"), 0u);
  EXPECT_EQ(app_.logged("app", "main window minimised: no tray shows the icon to bring it back"), 0u);
  EXPECT_FALSE(app_.driver().exit_code().has_value());
}

TEST_F(MainWindow, DestroyingItClosesTheOpenPanelsAndExitsWithZero) {
  fw::Window window = build();
  for (const char* label : {"overlay-build", "overlay-skill-hud", "notes"}) {
    fw::WindowSettings settings;
    settings.label = label;
    ASSERT_TRUE(fw::create_window(app_.app(), settings));
  }
  ASSERT_TRUE(window.destroy());
  app_.driver().pump();
  EXPECT_FALSE(app_.driver().window("overlay-build").has_value());
  EXPECT_FALSE(app_.driver().window("overlay-skill-hud").has_value());
  EXPECT_TRUE(app_.driver().window("notes").has_value()) << "not a panel";
  EXPECT_EQ(app_.logged("app", "main window closed: panels closed, quitting"), 1u);
  EXPECT_EQ(app_.driver().exit_code(), 0);
}

TEST_F(MainWindow, MinimiseAndRestoreTellThePagesTheWindowControlsState) {
  fw::Window window = build();
  ASSERT_TRUE(app_.driver().listen("main", "window-controls:state"));
  app_.driver().user_minimize("main");
  ASSERT_TRUE(window.maximize());
  ASSERT_TRUE(window.unminimize());
  app_.driver().pump();
  const auto events = main().events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(common::json_write(events[0].payload), R"({"fullScreen":false,"maximized":false})");
  EXPECT_EQ(common::json_write(events[1].payload), R"({"fullScreen":false,"maximized":true})");
}

TEST_F(MainWindow, NavigationLeavesTheAppOriginOnlyByBeingRefused) {
  build();
  app_.driver().user_navigate("main", "https://example.com/");
  EXPECT_EQ(main().url, "native://localhost/index.html");
  EXPECT_EQ(app_.logged("security", "blocked navigation to https://example.com/"), 1u);
  app_.driver().user_navigate("main", "native://localhost/index.html#/start");
  EXPECT_EQ(main().url, "native://localhost/index.html#/start");
  EXPECT_EQ(app_.logged("window", "main page loaded"), 2u);
}

TEST_F(MainWindow, ReopeningWhileAMainWindowExistsLogsTheFrameworksError) {
  build();
  lib_reopen_main_window(app_.app());
  EXPECT_EQ(app_.logged("app", "could not open the main window again: a window labelled main already exists"), 1u);
}

}  // namespace
}  // namespace plexa
