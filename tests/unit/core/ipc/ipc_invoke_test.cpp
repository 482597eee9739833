// The channels of `ipc_invoke` from the main page and from a panel.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "two_windows.hpp"
#include "core/ipc.hpp"
#include "core/status.hpp"

namespace plexa {
namespace {

using common::Json;
using fw::headless::Answer;

// Plays the start-at-sign-in service with a state the tests can set. The two faults are
// independent: `unreadable` makes only the read fail, `change_error` makes only the changes fail,
// so a test can have one without the other.
class FakeAutostart final : public fw::Autostart {
 public:
  std::expected<void, std::string> enable() override { return change(true); }
  std::expected<void, std::string> disable() override { return change(false); }
  std::expected<bool, std::string> is_enabled() override {
    if (unreadable) return std::unexpected(std::string("no autostart folder"));
    return on;
  }

  bool on = false;
  bool unreadable = false;
  std::optional<std::string> change_error;

 private:
  // Shared by `enable` and `disable`. The error is checked before `on` is written, so a failed
  // change leaves the state as it was.
  std::expected<void, std::string> change(bool want) {
    if (change_error) return std::unexpected(*change_error);
    on = want;
    return {};
  }
};

class IpcInvoke : public ::testing::Test {
 protected:
  // The app gets the address of the fixture's own member, so a test can change the service's state
  // or faults between two calls and the next call sees it.
  void SetUp() override { app.app().services().autostart = &autostart; }

  Answer invoke(const std::string& label, const std::string& channel, const Json& payload = nullptr) {
    return app.driver->invoke(label, "ipc_invoke", Json{{"channel", channel}, {"payload", payload}});
  }

  std::vector<std::string> log() const { return app.log(); }

  // Must stay declared before `app`: members are destroyed in reverse order, so the app that holds
  // this object's address goes first.
  FakeAutostart autostart;
  test::TwoWindowApp app;
};

struct Row {
  const char* label;
  const char* channel;
  Json payload;
  // The answer's JSON text, or the rejection.
  std::string answer;
  // Rows that leave this out expect a JSON answer, with `answer` compared to its written text.
  bool rejected = false;
};

// The rows share one app and run in order, so moving one can break others. Sign-in start goes
// true, false, true through the set calls, and `maximize` works as a toggle: `isMaximized` reads
// false, then true after one call, then false after the second.
TEST_F(IpcInvoke, ChannelsAnswerAsTheTableSays) {
  // Differs from the fake's default of false, so the first read shows that the service was really
  // asked.
  autostart.on = true;
  const Row rows[] = {
      {"main", "vorta-diag:getStatus", nullptr,
       R"({"clientRunning":false,"gameflowPhase":"None","lastUpdate":0,"lcu":"off","lcuError":null,)"
       R"("liveClient":"off","liveClientError":null,"lockfilePath":null})"},
      {"overlay-build", "vorta-diag:getDemoMode", 1, "false"},
      {"main", "vorta-diag:setDemoMode", true, "demo mode is not part of this test build", true},
      {"main", "vorta-diag:getStartOnLogin", nullptr, "true"},
      {"main", "vorta-diag:setStartOnLogin", "true", "setStartOnLogin needs true or false", true},
      {"main", "vorta-diag:setStartOnLogin", 1, "setStartOnLogin needs true or false", true},
      {"main", "vorta-diag:setStartOnLogin", false, "false"},
      {"main", "vorta-diag:getStartOnLogin", nullptr, "false"},
      {"main", "vorta-diag:setStartOnLogin", true, "true"},
      {"overlay-build", "vorta-diag:getRenderer", nullptr, R"({"softwareGl":false})"},
      {"main", "vorta-diag:rendererLog", Json{{"b", 1}, {"a", nullptr}}, "null"},
      {"main", "window-controls:isMaximized", nullptr, "false"},
      {"main", "window-controls:maximize", nullptr, "null"},
      {"main", "window-controls:isMaximized", nullptr, "true"},
      {"main", "window-controls:maximize", nullptr, "null"},
      {"main", "window-controls:isMaximized", nullptr, "false"},
      {"overlay-build", "window-controls:minimize", nullptr, "null"},
      // No tray icon was built: closing the main window would minimise it.
      {"main", "window-controls:closesToTray", nullptr, "false"},
      {"main", "vorta-diag:getlog", nullptr, "vorta-diag:getlog is not part of this test build yet", true},
      {"main", "Window-controls:close", nullptr, "Window-controls:close is not part of this test build yet", true},
      {"main", "", nullptr, " is not part of this test build yet", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} {} {}", row.label, row.channel, common::json_write(row.payload)));
    const Answer answer = invoke(row.label, row.channel, row.payload);
    if (row.rejected) {
      // An assert, not an expect: later rows build on the state left by earlier ones, so going on
      // after a wrong kind of answer would only add noise.
      ASSERT_EQ(answer.kind, Answer::Kind::rejection) << common::json_write(answer.json);
      EXPECT_EQ(answer.error, row.answer);
    } else {
      ASSERT_EQ(answer.kind, Answer::Kind::json) << answer.error;
      // Comparing written text also pins the type and the key order: the string "true" would come
      // out with its quotes and fail against the boolean.
      EXPECT_EQ(common::json_write(answer.json), row.answer);
    }
  }
  // The minimise runs on the main thread after the task's answer.
  EXPECT_TRUE(app.driver->run_until([&] { return app.driver->window("overlay-build")->minimized; }));
  // Shows that `minimize` acts on the window that called, here the panel, and not on the main one.
  EXPECT_FALSE(app.driver->window("main")->minimized);
  // A payload that is not a string is logged as JSON with its keys sorted, though the row gives
  // `b` first. Being the last line also shows that the rows after it logged nothing.
  EXPECT_TRUE(log().back().ends_with(R"( [renderer] {"a":null,"b":1})")) << log().back();
}

TEST_F(IpcInvoke, AFailedStartAtSignInChangeIsLoggedAndAnswersTheStateAsItIs) {
  autostart.on = true;
  autostart.change_error = "the autostart folder is read-only";
  Answer answer = invoke("main", "vorta-diag:setStartOnLogin", false);
  // The answer is the state read back after the attempt, not the value asked for: false was
  // wanted, the change failed, and true is still in force.
  EXPECT_EQ(answer.json, true);
  EXPECT_TRUE(log().back().ends_with(" [startup] could not change start at sign-in: the autostart folder is read-only"))
      << log().back();

  // `change_error` is still set, so from here both changing and reading fail. A state that cannot
  // be read answers false, even though `on` is still true.
  autostart.unreadable = true;
  EXPECT_EQ(invoke("main", "vorta-diag:getStartOnLogin").json, false);
  EXPECT_EQ(invoke("main", "vorta-diag:setStartOnLogin", true).json, false);

  // Without the service at all: the change fails the same way.
  app.app().services().autostart = nullptr;
  EXPECT_EQ(invoke("main", "vorta-diag:setStartOnLogin", true).json, false);
  // Only the start of the line is checked, since the reason after it is not the fake's text in
  // this case.
  EXPECT_TRUE(log().back().find("[startup] could not change start at sign-in: ") != std::string::npos);
}

TEST_F(IpcInvoke, RendererReportsGoToTheMainPageOnly) {
  ASSERT_TRUE(app.driver->listen("main", "diag:report").has_value());
  // This listener must stay silent; it is what gives the empty check on the panel's events its
  // meaning.
  ASSERT_TRUE(app.driver->listen("overlay-build", "diag:report", "overlay-build").has_value());
  struct Case {
    const char* text;
    bool reported;
  };
  // The text has to begin with exactly `report:`. The bare prefix counts, while a capital letter,
  // a missing colon or the prefix further in does not.
  const Case cases[] = {{"report: the page froze for 4 s", true}, {"report:", true}, {"Report: x", false},
                        {"report", false}, {"a report: x", false}};
  std::vector<std::string> reported;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Sent from the panel, so a report has to cross to the other window to be seen.
    EXPECT_TRUE(invoke("overlay-build", "vorta-diag:rendererLog", c.text).json.is_null());
    EXPECT_TRUE(log().back().ends_with(std::string(" [renderer] ") + c.text));
    if (c.reported) reported.push_back(c.text);
  }
  app.driver->pump();
  std::vector<std::string> got;
  for (const auto& e : app.driver->events("main")) got.push_back(e.payload.get<std::string>());
  // Comparing whole vectors checks the order too, and that no other text came through.
  EXPECT_EQ(got, reported);
  EXPECT_TRUE(app.driver->events("overlay-build").empty());

  // The log line is cut to 600 bytes; the report is not.
  const std::string long_report = "report:" + std::string(1000, 'x');
  invoke("main", "vorta-diag:rendererLog", long_report);
  app.driver->pump();
  // The report is 1007 bytes before the stamp is added, and its characters are one byte each, so
  // the cut lands exactly on the limit.
  EXPECT_EQ(log().back().size(), status_log_line_max_bytes);
  EXPECT_EQ(app.driver->events("main").back().payload, long_report);
}

TEST_F(IpcInvoke, TheLogAnswersAtMost2000LinesOfAtMost600Bytes) {
  for (int i = 0; i < 2001; ++i) status_log_line(app.core->status, "core", fmt::format("{} {}", i, std::string(700, 'y')));
  const Answer answer = invoke("overlay-build", "vorta-diag:getLog");
  ASSERT_EQ(answer.kind, Answer::Kind::json) << answer.error;
  ASSERT_EQ(answer.json.size(), 2000u);
  EXPECT_NE(answer.json.front().get<std::string>().find("[core] 1 yyy"), std::string::npos);
  for (const Json& line : answer.json) EXPECT_LE(line.get<std::string>().size(), 600u);
}

TEST_F(IpcInvoke, CloseAsksTheCallingWindowToClose) {
  EXPECT_TRUE(invoke("overlay-build", "window-controls:close").json.is_null());
  // The close is waited for, as the window may still be there when the call has its answer.
  EXPECT_TRUE(app.driver->run_until([&] { return !app.driver->window("overlay-build").has_value(); }));
  EXPECT_TRUE(app.driver->window("main").has_value());
}

}  // namespace
}  // namespace plexa
