// What the League connection loop and its event socket run on: the
// single-threaded runtime of the thread "lcu-watcher" (a Boost.Asio
// io_context), a small pool for the pinned HTTPS client's requests, a worker
// of its own for the process scans, the event socket's reader thread, and
// the seams through which tests replace time, the process table and the
// client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/threads.hpp"
#include "core/ipc.hpp"
#include "framework/app.hpp"
#include "league/lcu/lockfile.hpp"
#include "league/lcu/mod.hpp"
#include "platform/processes.hpp"

namespace plexa {

namespace asio = boost::asio;

struct LcuLimits {
  // Each process inspection of a pass.
  std::chrono::milliseconds inspect{3000};
  // Each request to the client: the probes and the champion-select fetch
  // (the HTTP client's own limit is shorter).
  std::chrono::milliseconds probe{5000};
  // Each opening stage of the event socket: TCP, TLS, WebSocket upgrade.
  std::chrono::milliseconds socket_stage{8000};
};

// One read from the event socket. `text` points into the stream's own
// buffer and stays valid until its next read.
struct LcuStreamRead {
  enum class Kind {
    text,     // a text message: `text` holds it
    closed,   // a Close message or the end of the stream
    failed,   // a read error: `text` holds the WebSocket client's text
  };
  Kind kind = Kind::closed;
  std::string_view text;
};

// The client's event endpoint, one connection per object.
class LcuEventStream {
 public:
  virtual ~LcuEventStream() = default;
  // TCP, TLS with the pinned verifier and the WebSocket upgrade with Basic
  // authentication, each stage within its limit. The error is the socket's
  // failure text ("socket: ...", "socket TLS: ...", "socket handshake: ...").
  virtual asio::awaitable<std::expected<void, std::string>> open(const LcuCredentials& credentials) = 0;
  // One text message, sent before the first read; the error is the
  // WebSocket client's text.
  virtual asio::awaitable<std::expected<void, std::string>> send_text(std::string text) = 0;
  // The next text message, read into the stream's buffer; other messages are
  // skipped and pings answered inside.
  virtual asio::awaitable<LcuStreamRead> read() = 0;
};

// How the loop reaches the client.
class LcuLink {
 public:
  virtual ~LcuLink() = default;
  // lcu_request_json with the given credentials. Blocks; the loop runs it on
  // the quick pool.
  virtual std::expected<common::Json, std::string> get_json(const LcuCredentials& credentials,
                                                            std::string_view path) = 0;
  virtual std::unique_ptr<LcuEventStream> event_stream(const asio::any_io_executor& executor) = 0;
};

// The real link: the record's pinned client, and a TLS WebSocket whose
// certificate check is the record's verifier.
std::shared_ptr<LcuLink> lcu_link(const LcuState& state, std::chrono::milliseconds socket_stage_limit);

// A wait of the loop.
using LcuSleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
// A steady timer on the runtime.
LcuSleep lcu_timer_sleep();

// Waits on the runtime for `work`, which `start` hands to a thread of some
// worker, until `deadlines` says that `limit` has passed. Nothing when the
// limit passes first, the work throws, or `start` could not hand it over or
// no limit could be set; work that overruns is left to finish on its own
// and its result is dropped without touching the runtime, which may be gone
// by then.
template <class T>
asio::awaitable<std::optional<T>> lcu_await_work(std::function<bool(std::function<void()>)> start,
                                                 std::function<T()> work, Deadlines& deadlines,
                                                 std::chrono::milliseconds limit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  struct Shared {
    explicit Shared(const asio::any_io_executor& on) : timer(std::in_place, on) {}
    // Used on the runtime's thread only, and gone before the wait returns:
    // the work may outlive the runtime, and its last copy of this record
    // must not destroy a timer of a runtime that no longer exists.
    std::optional<asio::steady_timer> timer;
    std::optional<T> result;
    bool done = false;
    std::mutex mutex;
    bool abandoned = false;  // guarded by `mutex`
  };
  auto shared = std::make_shared<Shared>(executor);
  // The timer only holds the wait: the answer or the limit cancels it,
  // whichever comes first.
  shared->timer->expires_at(asio::steady_timer::time_point::max());
  // However the wait ends (answer, limit, or the runtime shutting down and
  // destroying this frame), the work and the limit are told to keep to
  // themselves and the timer goes with the runtime.
  struct Leave {
    std::shared_ptr<Shared> shared;
    ~Leave() {
      std::lock_guard lock(shared->mutex);
      shared->abandoned = true;
      shared->timer.reset();
    }
  };
  const Leave leave{shared};
  // Set before the work starts, so that work which is stuck from its first
  // moment still meets its limit.
  const auto limit_set = deadlines.after(limit, [shared, executor] {
    std::lock_guard lock(shared->mutex);
    if (shared->abandoned) return;
    asio::post(executor, [shared] {
      if (shared->timer) shared->timer->cancel();
    });
  });
  if (!limit_set) co_return std::nullopt;
  const bool started = start([shared, executor, work = std::move(work)]() mutable {
    std::optional<T> value;
    try {
      value.emplace(work());
    } catch (...) {
      // A task that throws counts as one that gave no answer.
    }
    std::lock_guard lock(shared->mutex);
    if (shared->abandoned) return;
    asio::post(executor, [shared, value = std::move(value)]() mutable {
      if (!shared->timer) return;
      shared->result = std::move(value);
      shared->done = true;
      shared->timer->cancel();
    });
  });
  if (!started) co_return std::nullopt;
  co_await shared->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!shared->done) co_return std::nullopt;
  co_return std::move(shared->result);
}

// Blocking work of the loop that ends on its own within a limit of its own:
// the pinned client's requests (3 s each, the HTTP client's own limit, over
// loopback with no name to resolve). Any number run at once on a few
// threads; none can hold a thread for long, and each wait still has its own
// limit.
class LcuQuickPool {
 public:
  explicit LcuQuickPool(std::size_t threads) : pool_(threads) {}

  template <class T>
  asio::awaitable<std::optional<T>> run(std::function<T()> work, Deadlines& deadlines,
                                        std::chrono::milliseconds limit) {
    std::function<bool(std::function<void()>)> start = [this](std::function<void()> job) {
      asio::post(pool_, std::move(job));
      return true;
    };
    co_return co_await lcu_await_work<T>(std::move(start), std::move(work), deadlines, limit);
  }

 private:
  asio::thread_pool pool_;
};

// Blocking work that may never end: a read of /proc waits for good on a
// process stuck in the kernel, a read of a file on a mount that stopped
// answering. Each piece runs on a thread of its own (named `thread_name`),
// one at a time: while one still runs, past its limit or not, no other
// starts and the caller goes on without an answer. A piece stuck for good
// costs that one thread, never the loop, the quick pool or another worker.
class LcuScanWorker {
 public:
  explicit LcuScanWorker(std::string thread_name) : thread_name_(std::move(thread_name)) {}

  template <class T>
  asio::awaitable<std::optional<T>> run(std::function<T()> work, Deadlines& deadlines,
                                        std::chrono::milliseconds limit) {
    // Free again once the scan has ended, however it ends, and before its
    // answer is posted: the pass that hears it may start the next at once.
    std::function<T()> scan = [busy = busy_, work = std::move(work)] {
      struct Free {
        std::shared_ptr<std::atomic<bool>> busy;
        ~Free() { busy->store(false); }
      } const free{busy};
      return work();
    };
    // Taken only once the wait has its limit, so that a wait that got none
    // leaves the worker free.
    std::function<bool(std::function<void()>)> start = [busy = busy_, name = thread_name_](std::function<void()> job) {
      if (busy->exchange(true)) return false;
      auto thread = common::spawn_named(name, std::move(job));
      if (!thread) {
        busy->store(false);
        return false;
      }
      // Never joined: a thread stuck for good stays behind alone.
      thread->detach();
      return true;
    };
    co_return co_await lcu_await_work<T>(std::move(start), std::move(scan), deadlines, limit);
  }

 private:
  std::string thread_name_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

struct LcuEnv {
  fw::App app;
  std::shared_ptr<Core> core;
  std::shared_ptr<platform::ProcessTable> processes;
  std::shared_ptr<LcuLink> link;
  LcuSleep sleep;
  LcuLimits limits;
  // When the limits of the waits for blocking work pass: the core's timers.
  // Tests pass them by hand, so that none depends on how fast the machine
  // runs the work.
  std::shared_ptr<Deadlines> deadlines;
  // Who may block what: the client's requests go to the quick pool, the
  // process scans to the scan worker, the reads of `files` to a worker of
  // their own (a hung prefix then leaves the process scans, and with them
  // the client's command line, to go on).
  std::shared_ptr<LcuQuickPool> quick;
  std::shared_ptr<LcuScanWorker> scans;
  std::shared_ptr<LcuFiles> files;
  std::shared_ptr<LcuScanWorker> file_reads;
};

}  // namespace plexa
