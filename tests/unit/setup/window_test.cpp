// The window's host side: page messages, the busy rule, the proposals of
// "init" and the trace, with a shell that records what the window does.
#include <deque>

#include "app/app.hpp"
#include "setup_fixture.hpp"

namespace plexa::setup::test {
namespace {

// Stands in for the real window without an event loop. Posted events wait in queue_ until the test
// hands them to the state with pump_until. Only queue_ is guarded by mutex_; page, exited, shown
// and picked are plain fields, to be used from the thread that handles the events.
class RecordingShell final : public Shell {
 public:
  void run(const std::function<void(ShellEvent)>&) override {}
  void post(ShellEvent event) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(event));
    posted_.notify_all();
  }
  void exit() override { exited = true; }
  void to_page(const common::Json& message) override { page.push_back(message); }
  void show() override { shown = true; }
  void minimise() override {}
  void drag() override {}
  std::optional<fs::path> pick_folder(const fs::path&) override { return picked; }

  // Hands posted events to the state until one of kind `t` reached the page.
  void pump_until(UiState& state, const std::string& t) {
    // There is no time limit, so wait only for a message that is bound to come. Events queued
    // behind the match stay there for the next call.
    for (;;) {
      std::unique_lock lock(mutex_);
      posted_.wait(lock, [&] { return !queue_.empty(); });
      ShellEvent event = std::move(queue_.front());
      queue_.pop_front();
      // Released before the event is handled: a handler that posts again would otherwise lock the
      // same non-recursive mutex twice.
      lock.unlock();
      // Worked out before the call below, which moves the event away.
      const bool last = event.kind == ShellEvent::Kind::host_message && event.message["t"] == t;
      app_handle_event(state, std::move(event));
      if (last) return;
    }
  }

  std::vector<common::Json> page;
  bool exited = false;
  bool shown = false;
  std::optional<fs::path> picked;

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<ShellEvent> queue_;
};

struct Window : Home {
  RecordingShell shell;
  ShellEvent page(const std::string& text) { return {ShellEvent::Kind::page_message, text, {}}; }
  // The manifest version is fixed at 1.0.0, so payloads given here are packed with that version as
  // well.
  UiState install_state(const PayloadSource& payload, std::optional<InstalledCopy> installed = std::nullopt) {
    InstallMode mode{manifest(payload, "1.0.0"), installed, payload.path, payload.offset, payload.length, true};
    return app_ui_state(shell, mode, {}, root.path() / "pl-setup", std::make_shared<WorkFolder>(tmp), flow_env);
  }
};

TEST_F(Window, OneFlowAtATimeAndNoWayOutWhileItRuns) {
  // Keeps the first install busy long enough for the messages below to arrive while it runs.
  set_faults(R"({"delay_ms":1500})");
  const auto payload = pack("1.0.0");
  UiState state = install_state(payload);
  app_handle_event(state, page(R"({"t":"install","startup":false})"));
  // Checked before any posted event is pumped, so the handler itself must set the flag, not a
  // later message from the flow.
  EXPECT_TRUE(state.busy->load());
  for (const char* text : {R"({"t":"install"})", R"({"t":"close"})", R"({"t":"open"})", R"({"t":"download"})",
                           R"({"t":"basic"})"}) {
    app_handle_event(state, page(text));
  }
  // The window's own close request takes another path than the page's "close" message, and has to
  // be refused as well while a flow runs.
  app_handle_event(state, {ShellEvent::Kind::close_request, {}, {}});
  EXPECT_FALSE(shell.exited);
  shell.pump_until(state, "done");
  EXPECT_FALSE(state.busy->load());
  EXPECT_EQ(state.done_dir, install_dir());
  std::size_t finished = 0;
  // Counts both ways a flow can end, so a second install would show here even if it had failed.
  for (const auto& message : shell.page) finished += message["t"] == "done" || message["t"] == "failed";
  EXPECT_EQ(finished, 1u) << "the second install was ignored";
  // The same message that was ignored above now ends the window, because busy was cleared when
  // "done" was handled.
  app_handle_event(state, page(R"({"t":"close"})"));
  EXPECT_TRUE(shell.exited);
}

TEST_F(Window, AfterAFailureANewInstallStartsAndARelativeFolderIsRefused) {
  const auto payload = pack("1.0.0");
  UiState state = install_state(payload);
  app_handle_event(state, page(R"({"t":"install","dir":"relative/Plexa"})"));
  shell.pump_until(state, "failed");
  EXPECT_EQ(shell.page.back()["reason"], "folder");
  EXPECT_FALSE(state.busy->load());
  // Carries no "dir" and lands in install_dir(), which shows that the refused relative folder was
  // not kept as the choice.
  app_handle_event(state, page(R"({"t":"install"})"));
  shell.pump_until(state, "done");
  EXPECT_EQ(shell.page.back()["dir"], install_dir().string());
}

TEST_F(Window, InitProposesFromTheInstalledCopyAndTheEntries) {
  const auto payload = pack("1.0.0");
  {
    // This state sees a home with nothing installed: the desktop and startup proposals are then
    // both true.
    UiState state = install_state(payload);
    app_handle_event(state, page(R"({"t":"hello"})"));
    shell.pump_until(state, "init");
    const auto init = shell.page.back();
    EXPECT_EQ(init["mode"], "install");
    EXPECT_EQ(init["dir"], install_dir().string());
    EXPECT_EQ(init["installed"], nullptr);
    EXPECT_EQ(init["desktop"], true);
    EXPECT_EQ(init["startup"], true) << "no predecessor installed";
    // The two sizes have different sources: "payload" is the length of the packed installer file,
    // "app" the manifest's figure of 300 * 1024 = 307200 bytes.
    EXPECT_EQ(init["bytes"], (common::Json{{"payload", payload.length}, {"app", 300 * 1024}}));
    EXPECT_EQ(init["trace"], false);
  }
  // Installed through the fixture, not the window, with a desktop launcher but no startup entry,
  // so the next "init" has one of each to report.
  ASSERT_EQ(install(payload, manifest(payload, "1.0.0"), true, false)->last()["t"], "done");
  UiState state = install_state(payload, win_installed_copy(flow_env.win, "Plexa", "PLEXA LLC"));
  app_handle_event(state, page(R"({"t":"hello"})"));
  shell.pump_until(state, "init");
  EXPECT_EQ(shell.page.back()["installed"], (common::Json{{"version", "1.0.0"}, {"dir", install_dir().string()}}));
  EXPECT_EQ(shell.page.back()["desktop"], true) << "our launcher is on the Desktop";
  EXPECT_EQ(shell.page.back()["startup"], false);
  // Only the launcher goes and the same state is asked again, so the desktop proposal must be
  // looked up at each "hello" and not remembered from the first.
  fs::remove(home / "Desktop" / "Plexa.desktop");
  app_handle_event(state, page(R"({"t":"hello"})"));
  shell.pump_until(state, "init");
  EXPECT_EQ(shell.page.back()["desktop"], false);
}

TEST_F(Window, UnknownMessagesAreIgnoredAndTracesAppended) {
  const auto payload = pack("1.0.0");
  env.set("PL_SETUP_TRACE", (root.path() / "trace.txt").string());
  UiState state = install_state(payload);
  // In turn: text that does not parse, JSON that is not an object, a "t" that is not a string, an
  // unknown kind, and an uninstall sent to a state made for installing. None may start a flow.
  for (const char* text : {"not json", "[]", R"({"t":1})", R"({"t":"nothing"})", R"({"t":"uninstall"})"}) {
    app_handle_event(state, page(text));
  }
  EXPECT_FALSE(state.busy->load());
  app_handle_event(state, page(R"({"t":"trace","step":"a"})"));
  app_handle_event(state, page(R"({"t":"trace","step":"b"})"));
  // Each trace is appended as one line of JSON. The keys come out sorted, so "step" stands before
  // "t" although the page sent them the other way round.
  EXPECT_EQ(plexa::test::read_file_text(root.path() / "trace.txt"),
            "{\"step\":\"a\",\"t\":\"trace\"}\n{\"step\":\"b\",\"t\":\"trace\"}\n");
  app_handle_event(state, page(R"({"t":"shown"})"));
  shell.pump_until(state, "visible");
  EXPECT_TRUE(shell.shown);
}

TEST_F(Window, PickedFoldersEndInTheProductName) {
  const auto payload = pack("1.0.0");
  UiState state = install_state(payload);
  // "Games" gets the product name added, while "PLEXA" already matches it apart from letter case
  // and stays as picked, without a second "Plexa" below it.
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {root.path() / "Games", root.path() / "Games" / "Plexa"},
      {root.path() / "PLEXA", root.path() / "PLEXA"},
  };
  for (const auto& [picked, chosen] : cases) {
    shell.picked = picked;
    app_handle_event(state, page(R"({"t":"pick"})"));
    shell.pump_until(state, "folder");
    EXPECT_EQ(shell.page.back(), (common::Json{{"t", "folder"}, {"dir", chosen.string()}, {"ok", true}}));
    EXPECT_EQ(state.chosen, chosen);
  }
  // A regular file cannot hold a folder, so "ok" is false, yet the choice still moves to the path
  // below it.
  std::ofstream(root.path() / "file") << "x";
  shell.picked = root.path() / "file";
  app_handle_event(state, page(R"({"t":"pick"})"));
  shell.pump_until(state, "folder");
  EXPECT_EQ(shell.page.back()["ok"], false);
  EXPECT_EQ(state.chosen, root.path() / "file" / "Plexa");
}

TEST_F(Window, AFolderThatCannotBeSearchedIsTheFolderReason) {
  // A folder that cannot be looked into (a link to itself: root reads every
  // folder, but not this one).
  const fs::path loop = root.path() / "loop";
  // Resolving the link fails with ELOOP for every user, whereas permission bits would not stop a
  // test that runs as root.
  fs::create_directory_symlink(loop, loop);
  UiState state = install_state(pack("1.0.0"));
  state.chosen = loop / "Plexa";
  shell.picked = loop;
  app_handle_event(state, page(R"({"t":"pick"})"));
  shell.pump_until(state, "folder");
  EXPECT_EQ(shell.page.back(), (common::Json{{"t", "folder"}, {"dir", (loop / "Plexa").string()}, {"ok", false}}));
  // With no "dir" in the message the install takes state.chosen, so a folder already reported as
  // not ok must be refused again by the flow.
  app_handle_event(state, page(R"({"t":"install"})"));
  shell.pump_until(state, "failed");
  EXPECT_EQ(shell.page.back(), (common::Json{{"t", "failed"}, {"reason", "folder"}, {"code", nullptr}}));
}

}  // namespace
}  // namespace plexa::setup::test
