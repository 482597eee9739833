// The tray through the fake host: what is built, what the menu and the icon
// do, the labels, and setup going on without a tray.
#include "core/tray.hpp"

#include <gtest/gtest.h>

#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "env_guard.hpp"
#include "lib/lib.hpp"
#include "lib/quit.hpp"
#include "manual_deadlines.hpp"
#include "page_host_app.hpp"
#include "platform/fake_tray.hpp"
#include "core/status.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
using common::Json;
using fw::headless::Answer;
using platform::TrayIconEvent;
using platform::TrayShownBy;

// Drives the tray through a fake host and a headless application: a test picks a menu item, sends
// an icon event or changes what shows the icon, pumps the driver, then reads the main window's
// state, its events and the status log. The fixture puts manual deadlines in place before it
// builds the tray, since the log line about what shows the icon is written only once that time has
// moved on. The main page hears of such a change after a pump alone, so the tests check events
// first and settle before they read the log. Further tests build without the fixture, to cover the
// start state, a missing host and a failing one.
constexpr const char* by_host = "the tray icon is shown by a StatusNotifierItem host";
constexpr const char* by_system_tray = "the tray icon is shown by the X11 system tray";

// The status log's lines that say what shows the icon, without their stamp
// and category.
std::vector<std::string> tray_said(const test::PageHostApp& app) {
  std::vector<std::string> said;
  for (const std::string& line : status_log_copy(app.core->status)) {
    const auto text = line.find("[app] ");
    if (text == std::string::npos) continue;
    // The marker "[app] " is 6 characters long, so the message begins at text + 6; lines of other
    // categories have no marker and are skipped above.
    const std::string message = line.substr(text + 6);
    // The second prefix stops before the colon, so it takes both wordings: "no tray shows the
    // icon: ..." at start and "no tray shows the icon any more: ..." after a change.
    if (message.starts_with("the tray icon is shown by ") || message.starts_with("no tray shows the icon")) {
      said.push_back(message);
    }
  }
  return said;
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the build, so that the tray's delayed logging runs on the time that settle()
    // advances and not on the real clock.
    app.core->deadlines = deadlines;
    // The host is a member of the fixture, so the shared pointer gets a deleter that does nothing;
    // the default one would delete an object that was never allocated with new.
    app.app().manage(std::shared_ptr<platform::TrayHost>(&host, [](auto*) {}));
    ASSERT_TRUE(tray_build(app.app(), lib_tray_actions())) << "the fake host builds";
  }

  // Time goes on long enough for what shows the icon to be logged.
  void settle() {
    deadlines->advance(1min);
    app.driver->pump();
  }

  // Dereferences the driver's answer, so the main window must still exist; the quit test, which
  // closes it, asks the driver itself.
  fw::headless::WindowState main() { return *app.driver->window("main"); }
  // Hides, minimises and unfocuses the window, the three things main_is_back() wants undone, so an
  // action that restores only some of them fails the test. It returns void because the ASSERT
  // macros need that.
  void send_main_away() {
    auto window = app.app().get_window("main");
    ASSERT_TRUE(window->hide());
    ASSERT_TRUE(window->minimize());
    app.driver->user_focus("main", false);
    app.driver->pump();
    ASSERT_FALSE(main().visible);
  }
  // Pumps first, so that whatever a menu pick or icon event has queued takes effect before the
  // window is read.
  bool main_is_back() {
    app.driver->pump();
    return main().visible && !main().minimized && main().focused;
  }
  std::vector<std::string> events_of_main() {
    app.driver->pump();
    std::vector<std::string> names;
    for (const auto& e : app.driver->events("main")) names.push_back(e.event);
    return names;
  }
  // Goes through the page's command and not a direct call, so the reading of the arguments and the
  // form of a refusal are tested too.
  Answer labels(const Json& args) { return app.driver->invoke("main", "tray_labels", args); }

  // Declared before the application so that it is destroyed after it: the application holds a
  // plain, non-owning pointer to this host until its own end.
  platform::FakeTrayHost host;
  test::PageHostApp app;
  // Shared with the application's core; the fixture keeps its own handle to move the time on.
  std::shared_ptr<test::ManualDeadlines> deadlines = std::make_shared<test::ManualDeadlines>();
};

TEST_F(Tray, BuildsOneIconWithTheThreeItemsInOrder) {
  const auto& built = *host.state->built;
  EXPECT_EQ(built.id, "main");
  EXPECT_EQ(built.tooltip, "Plexa");
  // The program's own icon at each size panels draw it, the small icon
  // size (which the X11 system tray takes) first; none of them blank.
  std::vector<std::uint32_t> edges;
  for (const platform::TrayImage& image : built.images) {
    edges.push_back(image.width);
    EXPECT_EQ(image.height, image.width);
    ASSERT_EQ(image.rgba.size(), std::size_t{image.width} * image.height * 4);
    std::size_t drawn = 0;
    // Alpha is the fourth byte of each RGBA pixel, hence the start at 3 and the step of 4.
    for (std::size_t alpha = 3; alpha < image.rgba.size(); alpha += 4) drawn += image.rgba[alpha] != 0;
    // More than half of the pixels must be drawn: a 16 by 16 image has 1024 bytes, so 1024 / 4 / 2
    // = 128 and at least 129 pixels need some alpha.
    EXPECT_GT(drawn, image.rgba.size() / 4 / 2) << image.width;
  }
  EXPECT_EQ(edges, (std::vector<std::uint32_t>{16, 22, 24, 32, 48, 64}));
  // Fatal on a mismatch, because the loop below indexes three items.
  ASSERT_EQ(built.menu.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"open", "Open Plexa"}, {"update", "Check for updates"}, {"quit", "Quit Plexa"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(built.menu[i].id, expected[i].first);
    EXPECT_EQ(built.menu[i].text, expected[i].second);
    EXPECT_TRUE(built.menu[i].enabled);
  }
  EXPECT_TRUE(app.app().try_state<TrayState>());
}

// Resources without the program's icon.
class NoResources final : public fw::AssetSource {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> list() const override { return {}; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

// With no icon in the resources, the window icon comes through alone, at its own 32 by 32 size and
// with its bytes unchanged; without that one too, the list is empty and not an error.
TEST(TrayImage, FallsBackToTheDefaultWindowIconThenToNone) {
  const fw::Icon fallback{std::vector<std::uint8_t>(32 * 32 * 4, 7), 32, 32};
  auto images = tray_images(NoResources(), fallback);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].width, 32u);
  EXPECT_EQ(images[0].rgba, fallback.rgba);
  EXPECT_TRUE(tray_images(NoResources(), std::nullopt).empty());
}

TEST_F(Tray, OpenAndUpdateBringTheMainWindowBack) {
  ASSERT_TRUE(app.driver->listen("main", "tray:check-update"));
  send_main_away();
  ASSERT_TRUE(host.pick("open"));
  EXPECT_TRUE(main_is_back());
  // Opening alone must not ask the page for an update check, which is why the page listens before
  // the first pick.
  EXPECT_TRUE(events_of_main().empty());

  send_main_away();
  ASSERT_TRUE(host.pick("update"));
  EXPECT_TRUE(main_is_back());
  auto events = app.driver->events("main");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "tray:check-update");
  EXPECT_TRUE(events[0].payload.is_null());

  send_main_away();
  // The fake host delivers ids that no menu item has, so both picks succeed; a capital letter or a
  // trailing space is enough for the action to be ignored.
  ASSERT_TRUE(host.pick("Open"));
  ASSERT_TRUE(host.pick("open "));
  EXPECT_FALSE(main_is_back()) << "ids compare as exact bytes";
}

TEST_F(Tray, QuitStartsTheOrderedQuitWithItsReason) {
  // This flag is shared by the whole process and outlives the application of one test, so it is
  // cleared before the quit and again at the end; otherwise one test's quit would still count as
  // started in the next.
  quit_started = false;
  ASSERT_TRUE(app.driver->listen("main", "app:before-quit"));
  ASSERT_TRUE(host.pick("quit"));
  EXPECT_EQ(events_of_main(), std::vector<std::string>{"app:before-quit"});
  auto log = status_log_copy(app.core->status);
  ASSERT_FALSE(log.empty());
  // The stamp fills the first 20 characters. The quit line is the first in the log because this
  // test never settles, so the line about what shows the icon has not been written.
  EXPECT_EQ(log.front().substr(20), " [app] quit (tray menu)");

  // The page answers; the quit goes on and closes the main window.
  EXPECT_EQ(app.driver->invoke("main", "quit_ready", Json::object()).json, Json(true));
  // The window closes some time after the page's answer, so the driver runs until it is gone.
  EXPECT_TRUE(app.driver->run_until([&] { return !app.driver->window("main").has_value(); }));
  quit_started = false;
}

TEST_F(Tray, OnlyALeftButtonReleaseShowsTheWindow) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::State;
  // Each event misses the accepted one, a left click with the button going up, in at least one
  // field; the last three have the right button and state, so only their kind rules them out.
  const std::vector<TrayIconEvent> nothing = {
      {K::click, B::left, S::down}, {K::click, B::right, S::up},         {K::click, B::right, S::down},
      {K::click, B::middle, S::up}, {K::double_click, B::left, S::down}, {K::enter, B::left, S::up},
      {K::move, B::left, S::up},    {K::leave, B::left, S::up},
  };
  send_main_away();
  for (const TrayIconEvent& event : nothing) ASSERT_TRUE(host.act(event));
  EXPECT_FALSE(main_is_back());
  // Sent to the same window that ignored the events above, which shows that they were turned down
  // and not lost on the way.
  ASSERT_TRUE(host.act({K::click, B::left, S::up}));
  EXPECT_TRUE(main_is_back());
}

TEST_F(Tray, EachChangeOfWhatShowsTheIconIsLoggedAndToldToTheMainPage) {
  ASSERT_TRUE(app.driver->listen("main", "tray:state"));
  EXPECT_TRUE(tray_shown(app.app()));
  // Gets the start line into the log first, so that the last line read in the loop belongs to the
  // change just made.
  settle();
  // The order matters: the fake starts with the system tray, so each entry differs from the state
  // before it and counts as a change.
  const struct {
    TrayShownBy by;
    const char* line;
    bool shown;
  } changes[] = {
      {TrayShownBy::none, "no tray shows the icon any more: closing the main window minimises it", false},
      {TrayShownBy::status_notifier_host, "the tray icon is shown by a StatusNotifierItem host", true},
      {TrayShownBy::system_tray, "the tray icon is shown by the X11 system tray", true},
  };
  for (const auto& change : changes) {
    ASSERT_TRUE(host.show_by(change.by));
    app.driver->pump();
    const auto events = app.driver->events("main");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "tray:state");
    EXPECT_EQ(events.back().payload, Json({{"shown", change.shown}})) << change.line;
    EXPECT_EQ(tray_shown(app.app()), change.shown) << change.line;
    // A page that asks gets the same answer as one that listens: closing goes to the tray only
    // while something shows the icon.
    EXPECT_EQ(app.driver->invoke("main", "ipc_invoke", Json{{"channel", "window-controls:closesToTray"}, {"payload", nullptr}})
                  .json,
              Json(change.shown));
    settle();
    const auto log = status_log_copy(app.core->status);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().ends_with(std::string("[app] ") + change.line)) << log.back();
  }
}

// Once at start the log says what shows the icon, or that nothing does and
// what closing the main window does then.
TEST(TrayLog, SaysOnceAtStartWhatShowsTheIcon) {
  const struct {
    TrayShownBy by;
    const char* line;
  } starts[] = {
      {TrayShownBy::system_tray, by_system_tray},
      {TrayShownBy::status_notifier_host, by_host},
      {TrayShownBy::none, "no tray shows the icon: closing the main window minimises it"},
  };
  for (const auto& start : starts) {
    test::PageHostApp app;
    auto deadlines = std::make_shared<test::ManualDeadlines>();
    app.core->deadlines = deadlines;
    platform::FakeTrayHost host;
    // Set before the build, so it is the state found at start and not a change; the fixture cannot
    // be used here, as it builds at once.
    host.state->shown_by = start.by;
    app.app().manage(std::shared_ptr<platform::TrayHost>(&host, [](auto*) {}));
    ASSERT_TRUE(tray_build(app.app(), lib_tray_actions()));
    // The second minute shows that the line is not repeated when nothing has changed.
    for (int twice = 0; twice < 2; ++twice) {
      deadlines->advance(1min);
      app.driver->pump();
    }
    EXPECT_EQ(tray_said(app), std::vector<std::string>{start.line});
  }
}

// Trays that hand the icon on at once (the XEmbed icon docking again when a
// host ends, a host taking over from the system tray) change what shows it
// twice in a moment: the main page hears each change, the log says once
// where it ended, and nothing when it ended where it was.
TEST_F(Tray, AQuickRunOfChangesIsLoggedOnceWhereItEnds) {
  ASSERT_TRUE(app.driver->listen("main", "tray:state"));
  settle();
  ASSERT_EQ(tray_said(app), std::vector<std::string>{by_system_tray});

  // No time is advanced between the two changes, so both fall within one wait of the log, while
  // each still sends its own event.
  ASSERT_TRUE(host.show_by(TrayShownBy::none));
  ASSERT_TRUE(host.show_by(TrayShownBy::status_notifier_host));
  app.driver->pump();
  const auto events = app.driver->events("main");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, Json({{"shown", false}}));
  EXPECT_EQ(events[1].payload, Json({{"shown", true}}));
  settle();
  EXPECT_EQ(tray_said(app), (std::vector<std::string>{by_system_tray, by_host}));

  // Away from the host and back to it: the run ends where the last logged line left it, so nothing
  // is added.
  ASSERT_TRUE(host.show_by(TrayShownBy::none));
  ASSERT_TRUE(host.show_by(TrayShownBy::status_notifier_host));
  settle();
  EXPECT_EQ(tray_said(app), (std::vector<std::string>{by_system_tray, by_host}));
  EXPECT_TRUE(tray_shown(app.app()));
}

TEST_F(Tray, LabelsAreCutToSixtyCharacters) {
  // Sixty characters of four UTF-8 bytes each, 240 bytes in all: a limit counted in bytes would
  // cut this label, one counted in characters keeps it whole.
  const std::string emoji60 = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "\xf0\x9f\x98\x80";
    return s;
  }();
  Answer set = labels({{"open", std::string(61, 'o')}, {"update", emoji60}, {"quit", ""}});
  ASSERT_EQ(set.kind, Answer::Kind::json) << set.error;
  EXPECT_TRUE(set.json.is_null());
  EXPECT_EQ(host.state->texts["open"], std::string(60, 'o'));
  EXPECT_EQ(host.state->texts["update"], emoji60);
  EXPECT_EQ(host.state->texts["quit"], "");
  // The "x" is character 61, so it goes, and the cut falls between characters and not inside a
  // four-byte one.
  EXPECT_EQ(tray_label_cut(emoji60 + "x"), emoji60);
}

TEST_F(Tray, LabelsStopAtTheFirstFailure) {
  // The "quit" label is missing, and the command is refused before the first label is set.
  Answer missing = labels({{"open", "Öffnen"}, {"update", "Suchen"}});
  ASSERT_EQ(missing.kind, Answer::Kind::rejection);
  EXPECT_EQ(host.state->texts["open"], "Open Plexa") << "refused before any change";

  // Makes the second of the three changes fail. The first stays as set, with no way back to the
  // old text, and the third is never tried.
  host.state->text_errors["update"] = "the menu item is gone";
  Answer failed = labels({{"open", "Öffnen"}, {"update", "Suchen"}, {"quit", "Beenden"}});
  ASSERT_EQ(failed.kind, Answer::Kind::rejection);
  EXPECT_EQ(failed.error, "the menu item is gone");
  EXPECT_EQ(host.state->texts["open"], "Öffnen");
  EXPECT_EQ(host.state->texts["quit"], "Quit Plexa");
}

TEST(TrayWithoutHost, BuildFailsAndLabelsAreRefused) {
  test::PageHostApp app;
  auto built = tray_build(app.app(), lib_tray_actions());
  ASSERT_FALSE(built);
  // With no host registered the build returns an error that its caller can log, and the labels
  // command refuses on its own account.
  EXPECT_EQ(built.error(), "this desktop has no tray host");
  Answer answer = app.driver->invoke("main", "tray_labels", {{"open", "a"}, {"update", "b"}, {"quit", "c"}});
  ASSERT_EQ(answer.kind, Answer::Kind::rejection);
  EXPECT_EQ(answer.error, "tray_labels: there is no tray icon");

  platform::FakeTrayHost failing;
  failing.state->build_error = "the icon could not be created";
  test::PageHostApp with_failing;
  with_failing.app().manage(std::shared_ptr<platform::TrayHost>(&failing, [](auto*) {}));
  EXPECT_EQ(tray_build(with_failing.app(), lib_tray_actions()).error(), "the icon could not be created");
  // A failed build leaves no TrayState behind, unlike the successful one in the fixture.
  EXPECT_FALSE(with_failing.app().try_state<TrayState>());
}

TEST(TrayInSetup, ATrayThatCannotBeBuiltIsLoggedAndSetupGoesOn) {
  test::TempDir dir;
  fw::AppBuilder builder;
  // Runs the program's whole setup with no fake host registered, so the tray step fails inside it;
  // start() must still succeed and the main window must exist.
  builder.setup(lib_setup);
  auto driver = fw::headless::Driver::create(std::move(builder), app_context_build(builtin_asset_index()),
                                             fw::UserFolders{dir.path() / "roaming", dir.path() / "local"});
  ASSERT_TRUE(driver);
  EXPECT_TRUE(driver->start());

  EXPECT_TRUE(driver->window("main").has_value());
  auto log = status_log_copy(driver->app().try_state<Core>()->status);
  // Counts exact matches after the 20-character stamp, so a missing line and a repeated one both
  // fail.
  EXPECT_EQ(std::ranges::count(log, true,
                               [](const std::string& line) {
                                 return line.substr(20) ==
                                        " [app] no tray icon: this desktop has no tray host";
                               }),
            1);
}

}  // namespace
}  // namespace plexa
