// The dispatcher through the headless framework: a page calls, the host
// answers exactly once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "manifest/commands/commands.hpp"
#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "manifest/context/authority.hpp"
#include "framework/headless.hpp"
#include "lib/dispatch.hpp"

namespace plexa {
namespace {

using common::Json;
using fw::headless::Answer;
using fw::headless::Driver;

// An application with the dispatcher, no command authority (every call
// reaches the dispatcher) and the windows `main` and `overlay-build`.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fw::AppBuilder builder;
    builder.invoke_handler(lib_invoke_handler);
    fw::Context context;
    context.product_name = "Plexa";
    context.version = "0.99.0";
    context.identifier = "plexa-app";
    auto made = Driver::create(std::move(builder), std::move(context));
    ASSERT_TRUE(made) << made.error();
    driver.emplace(std::move(*made));
    ASSERT_TRUE(driver->start());
    for (const char* label : {"main", "overlay-build"}) {
      fw::WindowSettings settings;
      settings.label = label;
      ASSERT_TRUE(fw::create_window(driver->app(), settings));
    }
  }

  Answer invoke(const std::string& command, const char* args_json = "{}", const std::string& label = "main") {
    return driver->invoke(label, command, *common::json_parse(args_json));
  }

  std::optional<Driver> driver;
};

void expect_rejected(const Answer& answer, const std::string& text) {
  ASSERT_EQ(answer.kind, Answer::Kind::rejection) << common::json_write(answer.json);
  EXPECT_EQ(answer.error, text);
}

TEST_F(DispatchTest, NamesMatchExactly) {
  for (const char* name : {"LCU_GET", "lcu_get ", " lcu_get", "lcu_ge", "lcu_gets", ""}) {
    SCOPED_TRACE(name);
    expect_rejected(invoke(name), fmt::format("Command {} not found", name));
  }
  // The framework's own keys name a module it has, or not.
  expect_rejected(invoke("plugin:nothing|x"), "plugin nothing not found");
  expect_rejected(invoke("plugin:window|close"), "command plugin:window|close not found");
}

// Every framework command the program's authority grants is there to call:
// none answers "not found", and the resize drag reaches the calling window.
TEST(FrameworkCommands, EveryGrantedOneIsAnswered) {
  fw::AppBuilder builder;
  builder.invoke_handler(lib_invoke_handler);
  auto driver = Driver::create(std::move(builder), app_context_build(builtin_asset_index()));
  ASSERT_TRUE(driver) << driver.error();
  ASSERT_TRUE(driver->start());
  fw::WindowSettings settings;
  settings.label = "main";
  ASSERT_TRUE(fw::create_window(driver->app(), settings));

  const std::map<std::string, Json> args = {
      {"plugin:event|listen", {{"event", "tick"}, {"handler", 1}}},
      {"plugin:event|unlisten", {{"event", "tick"}, {"eventId", 1}}},
      {"plugin:window|start_resize_dragging", {{"value", "SouthEast"}}},
  };
  auto authority = authority_build();
  ASSERT_TRUE(authority) << authority.error();
  std::vector<std::string> granted;
  for (const auto& [key, grants] : authority->allowed) {
    if (key.starts_with("plugin:")) granted.push_back(key);
  }
  EXPECT_EQ(granted.size(), args.size());
  for (const std::string& key : granted) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(args.contains(key)) << "a granted framework command without a case here";
    const Answer answer = driver->invoke("main", key, args.at(key));
    EXPECT_EQ(answer.kind, Answer::Kind::json) << answer.error;
  }
  EXPECT_EQ(driver->window("main")->resize_drags, std::vector<fw::ResizeDirection>{fw::ResizeDirection::south_east});
  EXPECT_EQ(driver->invoke("main", "plugin:window|start_resize_dragging", {{"value", "Up"}}).error,
            "unknown resize direction Up");
}

TEST_F(DispatchTest, EveryCommandIsKnownAndAnsweredOnce) {
  for (const commands::CommandInfo& c : commands::command_table) {
    SCOPED_TRACE(c.name);
    auto pending = driver->call("main", std::string(c.name), Json::object());
    ASSERT_TRUE(driver->run_until([&] { return pending->done(); }));
    // Settle anything a task might still send, then count.
    driver->pump();
    EXPECT_EQ(pending->answers(), 1);
    const Answer answer = *pending->answer();
    if (answer.kind == Answer::Kind::rejection) {
      EXPECT_EQ(answer.error.find("not found"), std::string::npos) << answer.error;
    }
  }
}

TEST_F(DispatchTest, ArgumentErrorsInTableOrder) {
  // The example of the dispatcher's rules, word for word.
  expect_rejected(invoke("lcu_get"),
                  "invalid args `path` for command `lcu_get`: command lcu_get missing required key path");
  // Neither key: the first in table order is reported.
  expect_rejected(invoke("vfs_write"),
                  "invalid args `name` for command `vfs_write`: command vfs_write missing required key name");
  expect_rejected(invoke("vfs_write", R"({"text":"t"})"),
                  "invalid args `name` for command `vfs_write`: command vfs_write missing required key name");
  expect_rejected(invoke("vfs_write", R"({"name":"n"})"),
                  "invalid args `text` for command `vfs_write`: command vfs_write missing required key text");
  // The first bad argument ends decoding even when a later one is bad too.
  expect_rejected(invoke("overlay_apply", R"({"surface":"build","visible":1,"takeMouse":"x"})"),
                  "invalid args `visible` for command `overlay_apply`: invalid type: integer `1`, expected a boolean");
}

TEST_F(DispatchTest, OptionalAndJsonArguments) {
  // Absent or null optional arguments are none: the body runs (no quit runs,
  // so quit_ready answers false).
  for (const char* args : {"{}", R"({"update":null})"}) {
    const Answer answer = invoke("quit_ready", args);
    ASSERT_EQ(answer.kind, Answer::Kind::json) << args << ": " << answer.error;
    EXPECT_EQ(answer.json, false) << args;
  }
  expect_rejected(invoke("quit_ready", R"({"update":5})"),
                  "invalid args `update` for command `quit_ready`: invalid type: integer `5`, expected a boolean");
  // A JSON argument must be present; null is a value.
  expect_rejected(invoke("broadcast", R"({"channel":"c"})"),
                  "invalid args `payload` for command `broadcast`: command broadcast missing required key payload");
  expect_rejected(invoke("broadcast", R"({"channel":"c","payload":null})"), "broadcast: c is not a broadcast channel");
  // Extra keys are ignored.
  const Answer extra = invoke("log_line", R"({"line":"x","foo":1})");
  ASSERT_EQ(extra.kind, Answer::Kind::json) << extra.error;
  EXPECT_TRUE(extra.json.is_null());
}

// The page's own text reaches the decoder: a record refuses a field written
// twice, while a key written twice among the arguments keeps its last value.
TEST_F(DispatchTest, RecordsRefuseARepeatedFieldArgumentsKeepTheLastKey) {
  const auto as_sent = [&](const std::string& command, const char* body) {
    return driver->invoke_text("main", command, body);
  };
  expect_rejected(
      as_sent("overlay_open", R"({"surface":"build","route":"r","bounds":{"x":1,"y":2,"x":3,"width":4,"height":5}})"),
      "invalid args `bounds` for command `overlay_open`: duplicate field `x`");
  expect_rejected(as_sent("overlay_apply", R"({"surface":"build","visible":true,"takeMouse":false,"grabWidth":0,)"
                                           R"("grabHeight":0,"zoom":1,"bounds":null,"plate":{"width":1,"width":1}})"),
                  "invalid args `plate` for command `overlay_apply`: duplicate field `width`");
  expect_rejected(as_sent("pl_http", R"({"req":{"url":"https://h/a","method":"GET","url":"https://h/b",)"
                                     R"("headers":{},"content_type":""}})"),
                  "invalid args `req` for command `pl_http`: duplicate field `url`");
  // Decoded: whatever the body answers, it is not an argument error.
  const Answer last = as_sent("overlay_open", R"({"surface":"build","route":"r","bounds":{"x":1,"x":1},)"
                                              R"("bounds":{"x":1,"y":2,"width":3,"height":4}})");
  EXPECT_FALSE(last.kind == Answer::Kind::rejection && last.error.starts_with("invalid args")) << last.error;
}

TEST_F(DispatchTest, ABodyThatIsNotAnObjectIsABytesPayloadAnsweredByTheCommand) {
  const auto as_sent = [&](const std::string& command, const std::string& body) {
    return driver->invoke_text("main", command, body);
  };
  const std::string too_deep = std::string(200, '[') + std::string(200, ']');
  for (const std::string& body : {std::string("not json"), std::string("[1,2]"), std::string("\"text\""),
                                  std::string("null"), too_deep}) {
    SCOPED_TRACE(body.substr(0, 20));
    expect_rejected(as_sent("log_line", body),
                    "invalid args `line` for command `log_line`: command log_line expected a value for key line but "
                    "the IPC call used a bytes payload");
    // A key that may be absent is refused the same way: there are no keys.
    expect_rejected(as_sent("quit_ready", body),
                    "invalid args `update` for command `quit_ready`: command quit_ready expected a value for key "
                    "update but the IPC call used a bytes payload");
  }
  // A command without arguments takes an empty object, no body, or bytes.
  for (const std::string& body : {std::string("{}"), std::string(), std::string("not json")}) {
    SCOPED_TRACE(body);
    const Answer answer = as_sent("app_version", body);
    ASSERT_EQ(answer.kind, Answer::Kind::json) << answer.error;
    EXPECT_EQ(answer.json, "0.99.0");
  }
}

TEST_F(DispatchTest, UnsignedArgumentsRefuseNegativeAndFractions) {
  for (const char* every : {"-1", "2.5"}) {
    SCOPED_TRACE(every);
    const Answer answer =
        invoke("live_active_wait", fmt::format(R"({{"everyMs":{},"waitMs":1}})", every).c_str());
    ASSERT_EQ(answer.kind, Answer::Kind::rejection);
    EXPECT_TRUE(answer.error.starts_with("invalid args `everyMs` for command `live_active_wait`: invalid "))
        << answer.error;
  }
}

TEST_F(DispatchTest, MainThreadCommandsAnswerBeforeTheDispatcherReturns) {
  // log_line runs on the main thread: answered without pumping.
  auto pending = driver->call("main", "log_line", Json{{"line", "x"}});
  EXPECT_TRUE(pending->done());
  EXPECT_EQ(pending->answer()->kind, Answer::Kind::json);
}

TEST_F(DispatchTest, TaskWithBadArgumentsIsAcceptedAndRejectsFromTheTask) {
  auto pending = driver->call("main", "vfs_write", Json::object());
  ASSERT_TRUE(driver->run_until([&] { return pending->done(); }));
  driver->pump();
  EXPECT_EQ(pending->answers(), 1);
  expect_rejected(*pending->answer(),
                  "invalid args `name` for command `vfs_write`: command vfs_write missing required key name");
}

}  // namespace
}  // namespace plexa
