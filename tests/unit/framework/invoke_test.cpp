/*
 * Sends commands from headless windows to an app's invoke handler and checks what comes back: the
 * answer, its HTTP form, and the caller the handler is told about. A call passes the context's
 * authority first, then the handler, which answers through the call's responder, at once or later.
 * Some tests keep the calls in app state and answer by hand, so they control when and on which
 * thread the answer is given. The others let the handler answer, throw, or be absent.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"

namespace plexa::fw {
namespace {

using headless::Answer;
using test::started;
using test::window_named;

// A started app with window "main" whose handler keeps every call (as the
// state std::vector<Invoke>) for the test to answer.
headless::Driver with_held_calls() {
  // The lambda captures this pointer by value, so the vector outlives the function. The builder
  // gets the same pointer as state, which is how calls_of finds the calls later.
  auto calls = std::make_shared<std::vector<Invoke>>();
  AppBuilder builder;
  builder.manage(calls);
  builder.invoke_handler([calls](const App&, Invoke call) { calls->push_back(std::move(call)); });
  auto driver = started(std::move(builder));
  EXPECT_TRUE(create_window(driver.app(), window_named("main")));
  return driver;
}

// The state is looked up by its type and dereferenced unchecked, so the driver must come from
// with_held_calls.
std::vector<Invoke>& calls_of(const headless::Driver& driver) {
  return *driver.app().try_state<std::vector<Invoke>>();
}

TEST(Invoke, AnsweredExactlyOnceWhateverTheResponderDoes) {
  auto driver = with_held_calls();
  auto first = driver.call("main", "greet", {{"name", "Ada"}});
  ASSERT_EQ(calls_of(driver).size(), 1u);
  // A copy: the vector goes on holding a responder for the same call, and answering through either
  // one settles it.
  Invoke call = calls_of(driver).back();
  EXPECT_EQ(call.command, "greet");
  EXPECT_EQ(call.args, (common::Json{{"name", "Ada"}}));
  EXPECT_EQ(call.caller.window_label, "main");
  // The first answer wins. The rejection and the bytes that follow are ignored, so the page sees
  // one answer, of kind json.
  call.responder.resolve("hello");
  call.responder.reject("late");
  call.responder.resolve_bytes({1});
  EXPECT_TRUE(driver.run_until([&] { return first->done(); }));
  EXPECT_EQ(first->answers(), 1);
  EXPECT_EQ(first->answer()->kind, Answer::Kind::json);
  EXPECT_EQ(first->answer()->json, "hello");
  EXPECT_TRUE(call.responder.answered());
}

TEST(Invoke, AnswerFromAnotherThread) {
  auto driver = with_held_calls();
  auto pending = driver.call("main", "blob");
  // The responder must be copied before the clear. Without another copy the clear would reject the
  // call, as DroppedResponderRejects shows.
  InvokeResponder responder = calls_of(driver).back().responder;
  calls_of(driver).clear();
  // The join means the answer has been given before the loop runs. run_until then brings it to the
  // page's side on the test's own thread.
  std::thread([responder] { responder.resolve_bytes({0, 255, 7}); }).join();
  ASSERT_TRUE(driver.run_until([&] { return pending->done(); }));
  const Answer answer = *pending->answer();
  EXPECT_EQ(answer.kind, Answer::Kind::bytes);
  EXPECT_EQ(answer.bytes, (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_EQ(answer.http.status, 200);
  EXPECT_EQ(answer.http.headers.front().second, "application/octet-stream");
}

TEST(Invoke, DroppedResponderRejects) {
  auto driver = with_held_calls();
  auto pending = driver.call("main", "forgotten");
  EXPECT_FALSE(pending->done());
  calls_of(driver).clear();  // the last copy of the responder goes away
  // No run_until here: the rejection has arrived by the time clear returns.
  ASSERT_TRUE(pending->done());
  EXPECT_EQ(pending->answer()->kind, Answer::Kind::rejection);
  EXPECT_EQ(pending->answer()->error, "the command was dropped unanswered");
  EXPECT_EQ(pending->answer()->http.status, 400);
}

TEST(Invoke, HandlerThatThrowsStillAnswers) {
  AppBuilder builder;
  // The call is taken by value, so unwinding destroys its responder unanswered. The page therefore
  // gets the error for a dropped command, not "boom".
  builder.invoke_handler([](const App&, Invoke) { throw std::runtime_error("boom"); });
  auto driver = started(std::move(builder));
  ASSERT_TRUE(create_window(driver.app(), window_named("main")));
  // Keeps what is written to stderr during the call out of the test's output. The captured text is
  // not checked.
  testing::internal::CaptureStderr();
  const Answer answer = driver.invoke("main", "explode");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.error, "the command was dropped unanswered");
}

TEST(Invoke, AuthorityRunsFirstWithTheCallerFromTheRequest) {
  // This, handled and builder_probe are captured by reference, so they are declared before the
  // driver and outlive it.
  std::vector<InvokeCaller> asked;
  Context context = test::test_context();
  // A returned string refuses the command and becomes the page's error; nullopt lets it through.
  // Listening to an event is asked about too, as the command "plugin:event|listen".
  context.authority = [&](const InvokeCaller& caller, std::string_view command) -> std::optional<std::string> {
    asked.push_back(caller);
    if (command == "secret" || command == "plugin:event|listen") return "not allowed: " + std::string(command);
    return std::nullopt;
  };
  int handled = 0;
  std::function<void(const Invoke&)> builder_probe;
  AppBuilder builder;
  builder.invoke_handler([&](const App&, Invoke call) {
    ++handled;
    if (builder_probe) builder_probe(call);
    call.responder.resolve(call.caller.local);
  });
  auto driver = started(std::move(builder), std::move(context));
  ASSERT_TRUE(create_window(driver.app(), window_named("main")));

  EXPECT_EQ(driver.invoke("main", "secret").error, "not allowed: secret");
  EXPECT_EQ(driver.listen("main", "tick").error(), "not allowed: plugin:event|listen");
  EXPECT_EQ(handled, 0);
  // A body that is not an object reaches the handler as bytes, only after the
  // authority has spoken.
  bool bytes = false;
  // Assigned after the builder was moved away, which still works because the handler holds a
  // reference to the variable. While it was empty the handler skipped it.
  builder_probe = [&](const Invoke& call) { bytes = call.bytes_payload && call.args.is_null(); };
  EXPECT_EQ(driver.invoke("main", "open", common::Json::array()).kind, Answer::Kind::json);
  EXPECT_TRUE(bytes);
  EXPECT_EQ(handled, 1);
  // Three requests were asked about: secret, listen and open. Only open reached the handler, so
  // handled is 1.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].window_label, "main");
  EXPECT_EQ(asked[0].webview_label, "main");
  EXPECT_EQ(asked[0].origin, "native://localhost");
}

TEST(Invoke, LocalNeedsTheAppOriginAndAnAppPage) {
  struct Case {
    std::optional<std::string> origin;
    std::string page;
    bool local;
  };
  const std::vector<Case> cases = {
      {"native://localhost", "index.html", true},
      {"native://localhost", "native://localhost/deep/page.html?x=1", true},
      {"native://localhost.evil", "index.html", false},
      {"native://localhost:1", "index.html", false},
      {"https://example.com", "index.html", false},
      {std::nullopt, "index.html", false},
      {"null", "index.html", false},
      {"native://localhost", "https://example.com/", false},
      {"native://localhost", "native://localhost.evil/index.html", false},
  };
  AppBuilder builder;
  builder.invoke_handler([](const App&, Invoke call) { call.responder.resolve(call.caller.local); });
  auto driver = started(std::move(builder));
  int n = 0;
  for (const Case& c : cases) {
    // Each case has a window of its own, w0 to w8, because the page is fixed by the settings the
    // window is created with.
    const std::string label = "w" + std::to_string(n++);
    WindowSettings settings = window_named(label);
    settings.url = c.page;
    ASSERT_TRUE(create_window(driver.app(), settings));
    const Answer answer = driver.invoke(label, "whoami", common::Json::object(), c.origin);
    EXPECT_EQ(answer.json, c.local) << c.origin.value_or("(none)") << " " << c.page;
  }
}

TEST(Invoke, UnknownCommandsAndWireFormat) {
  // No invoke handler is set, so the answers below come from the framework itself.
  auto driver = started(AppBuilder());
  ASSERT_TRUE(create_window(driver.app(), window_named("main")));
  const Answer missing = driver.invoke("main", "nothing");
  EXPECT_EQ(missing.error, "command nothing not found");
  EXPECT_EQ(missing.http.status, 400);
  // A known plugin prefix does not help an unknown command: the error names the full command, as
  // for any other.
  EXPECT_EQ(driver.invoke("main", "plugin:event|bogus", {{"event", "x"}}).error,
            "command plugin:event|bogus not found");
  // A built-in command works without a handler. Success with nothing to return is sent as the JSON
  // text null, not as an empty body.
  const Answer listened = driver.invoke("main", "plugin:event|listen", {{"event", "x"}, {"handler", 1}});
  EXPECT_EQ(listened.kind, Answer::Kind::json);
  EXPECT_EQ(listened.http.status, 200);
  EXPECT_EQ(listened.http.headers.front().second, "application/json");
  EXPECT_EQ(listened.http.body, "null");
}

}  // namespace
}  // namespace plexa::fw
