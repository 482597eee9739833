// A scripted League client for the connection loop's and event socket's
// tests: answers by (address, path), event streams with scripted reads, a
// fake process table, fake time, and a headless application whose window
// `main` listens for the League events.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "framework/headless.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "page_host_app.hpp"
#include "temp_dir.hpp"
#include "env_guard.hpp"
#include "fake_process_table.hpp"
#include "manual_deadlines.hpp"
#include "league/lcu/runtime.hpp"
#include "league/lcu/socket.hpp"
#include "league/lcu/watch.hpp"
#include "core/status.hpp"

namespace plexa::test {

// What one event stream does: how opening ends, then the reads in order;
// after the last read the client closes it.
struct ScriptedRead {
  LcuStreamRead::Kind kind = LcuStreamRead::Kind::closed;
  std::string text;
};
struct StreamScript {
  std::expected<void, std::string> open;
  std::vector<ScriptedRead> reads;
};

class FakeLink final : public LcuLink {
 public:
  using Answer = std::expected<common::Json, std::string>;

  // The answer for `path` on 127.0.0.1 (v6 false) or [::1] (v6 true); a
  // missing entry is a refused connection.
  void answer(bool v6, const std::string& path, Answer result) {
    std::lock_guard lock(mutex_);
    answers_[{v6, path}] = std::move(result);
  }
  // Calls for `path` wait until `until` is ready before they answer (a
  // client that holds a request); `holding` runs as each call starts to
  // wait.
  void hold(const std::string& path, std::shared_future<void> until, std::function<void()> holding) {
    std::lock_guard lock(mutex_);
    held_[path] = {std::move(until), std::move(holding)};
  }
  void script_stream(StreamScript script) {
    std::lock_guard lock(mutex_);
    streams_.push_back(std::move(script));
  }

  Answer get_json(const LcuCredentials& credentials, std::string_view path) override {
    Held held;
    {
      std::lock_guard lock(mutex_);
      if (const auto found = held_.find(std::string(path)); found != held_.end()) held = found->second;
    }
    if (held.until.valid()) {
      held.holding();
      held.until.wait();
    }
    std::lock_guard lock(mutex_);
    asked_.push_back(fmt::format("{} {} {}", credentials.use_ipv6 ? "[::1]" : "127.0.0.1", path, credentials.password));
    auto found = answers_.find({credentials.use_ipv6, std::string(path)});
    if (found == answers_.end()) {
      return std::unexpected(std::string("error sending request: Couldn't connect to server: Connection refused"));
    }
    return found->second;
  }

  std::unique_ptr<LcuEventStream> event_stream(const asio::any_io_executor&) override;

  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The ports the event streams were opened to, in order.
  std::vector<std::uint16_t> opened_ports() const {
    std::lock_guard lock(mutex_);
    return opened_ports_;
  }

 private:
  friend class FakeStream;
  struct Held {
    std::shared_future<void> until;
    std::function<void()> holding;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<bool, std::string>, Answer> answers_;
  std::map<std::string, Held> held_;
  std::deque<StreamScript> streams_;
  std::vector<std::string> asked_;
  std::vector<std::string> sent_;
  std::vector<std::uint16_t> opened_ports_;
};

class FakeStream final : public LcuEventStream {
 public:
  FakeStream(FakeLink& link, StreamScript script) : link_(link), script_(std::move(script)) {}

  asio::awaitable<std::expected<void, std::string>> open(const LcuCredentials& credentials) override {
    {
      std::lock_guard lock(link_.mutex_);
      link_.opened_ports_.push_back(credentials.port);
    }
    co_return script_.open;
  }
  asio::awaitable<std::expected<void, std::string>> send_text(std::string text) override {
    std::lock_guard lock(link_.mutex_);
    link_.sent_.push_back(std::move(text));
    co_return std::expected<void, std::string>();
  }
  asio::awaitable<LcuStreamRead> read() override {
    if (next_ == script_.reads.size()) co_return LcuStreamRead{LcuStreamRead::Kind::closed, {}};
    const ScriptedRead& scripted = script_.reads[next_++];
    co_return LcuStreamRead{scripted.kind, scripted.text};
  }

 private:
  FakeLink& link_;
  StreamScript script_;
  std::size_t next_ = 0;
};

inline std::unique_ptr<LcuEventStream> FakeLink::event_stream(const asio::any_io_executor&) {
  std::lock_guard lock(mutex_);
  StreamScript script{std::unexpected(std::string("socket: Connection refused")), {}};
  if (!streams_.empty()) {
    script = std::move(streams_.front());
    streams_.pop_front();
  }
  return std::make_unique<FakeStream>(*this, std::move(script));
}

inline ScriptedRead text_message(std::string text) { return {LcuStreamRead::Kind::text, std::move(text)}; }

// Thrown by the harness's sleeper to end the loop after a number of waits.
struct StopWatching {};

// A headless application with the dispatcher, `Core` on a fake clock and the
// window `main` listening for the League events; no command authority.
class LcuHarness : public PageHostApp {
 public:
  // `core_clock`: the clock of `Core` when not the fake one.
  explicit LcuHarness(std::shared_ptr<common::Clock> core_clock = nullptr)
      : PageHostApp({"main"}, std::move(core_clock)) {
    env_guard.set("WINEPREFIX", (dir.path() / "wine").string());
    for (const char* name : {"VORTA_LOCKFILE", "LOCALAPPDATA", "PROGRAMDATA", "ALLUSERSPROFILE"}) {
      env_guard.set(name, std::nullopt);
    }
    for (const char* event : {"lcu:status", "lcu:gameflow", "lcu:champselect", "lcu:ranked", "vorta-diag:status"}) {
      EXPECT_TRUE(driver->listen("main", event));
    }
  }

  LcuEnv env() {
    LcuSleep sleep = [this](std::chrono::milliseconds duration) -> asio::awaitable<void> {
      clock->sleep_for(duration);
      if (on_sleep) on_sleep();
      if (clock->sleep_count() >= stop_after) throw StopWatching{};
      co_return;
    };
    return LcuEnv{driver->app(), core, processes, link, std::move(sleep), limits, work_limits, pool, scans, files,
                  file_reads};
  }

  // The limits of the loop's waits for blocking work pass now: for work
  // that the test knows is stuck, whatever the machine's speed.
  void let_waits_give_up() { work_limits->advance(std::max(limits.inspect, limits.probe)); }

  // Runs the loop until it has waited `sleeps` times, then delivers the
  // events it sent to the pages.
  void watch(std::size_t sleeps) {
    stop_after = clock->sleep_count() + sleeps;
    run(lcu_watch_loop(env()));
  }

  // Runs one coroutine of the League code to its end on a fresh runtime.
  void run(asio::awaitable<void> work) {
    asio::io_context io;
    asio::co_spawn(io, std::move(work), [](const std::exception_ptr& failure) {
      try {
        if (failure) std::rethrow_exception(failure);
      } catch (const StopWatching&) {
      }
    });
    io.run();
    // The League events go to the pages in hand-overs, the next once the
    // pages took the last: the main thread runs until none is left.
    while (driver->pump()) {
    }
  }

  // The messages of the "lcu" lines, without stamp and category.
  std::vector<std::string> lcu_lines() const {
    std::vector<std::string> lines;
    for (const std::string& line : status_log_copy(core->status)) {
      const auto at = line.find(" [lcu] ");
      if (at != std::string::npos) lines.push_back(line.substr(at + 7));
    }
    return lines;
  }

  std::vector<common::Json> payloads(const std::string& event) const {
    std::vector<common::Json> found;
    for (const auto& received : driver->events("main")) {
      if (received.event == event) found.push_back(received.payload);
    }
    return found;
  }

  std::vector<fw::headless::ReceivedEvent> app_events() const { return driver->events("main"); }

  // Every event's name and payload text, in order.
  std::vector<std::string> event_texts() const {
    std::vector<std::string> texts;
    for (const auto& received : driver->events("main")) texts.push_back(received.event + " " + received.payload.dump());
    return texts;
  }

  LcuInner inner() const {
    std::lock_guard lock(core->lcu->mutex);
    return core->lcu->inner;
  }

  EnvGuard env_guard;
  std::shared_ptr<FakeProcessTable> processes = std::make_shared<FakeProcessTable>();
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::shared_ptr<LcuQuickPool> pool = std::make_shared<LcuQuickPool>(2);
  std::shared_ptr<LcuScanWorker> scans = std::make_shared<LcuScanWorker>("lcu-scan");
  std::shared_ptr<LcuFiles> files = lcu_disk_files();
  std::shared_ptr<LcuScanWorker> file_reads = std::make_shared<LcuScanWorker>("lcu-files");
  LcuLimits limits;
  // They pass only when a test says so (let_waits_give_up): work that
  // answers is always waited for, however slowly it runs.
  std::shared_ptr<ManualDeadlines> work_limits = std::make_shared<ManualDeadlines>();
  std::size_t stop_after = 0;
  // Runs after each wait of the loop, as the world moves on meanwhile.
  std::function<void()> on_sleep;
};

}  // namespace plexa::test
