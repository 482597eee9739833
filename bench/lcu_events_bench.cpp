// Game-flow events per second through the host's League event socket,
// against an independent WebSocket client on the same stream of the same
// League client double in the same run.
//
//   host:     lcu_event_socket, the program's own code path: Beast WebSocket
//             over pinned TLS, each event parsed, kept in the League record,
//             published to the status snapshot and emitted as "lcu:gameflow"
//             to a window, delivered on the main thread;
//   baseline: the npm `ws` client (lcu_events_ws_client.cjs on Node.js), which
//             reads and parses each event and keeps nothing.
//
// Two benchmarks, each with its own baseline runs:
//   EventSocketToGtkPageAgainstWsClient: what a player's pages get. The host
//             runs on the GTK backend in a child process of its own (the
//             GTK main loop owns its main thread and never returns), with a
//             real window whose page listens for the game flow; the clock
//             stops when the page has read the burst's last event. Needs a
//             display: run it under scripts/with-display (skipped without).
//   EventSocketAgainstWsClient: the socket's own path. The host runs on the
//             headless backend in this process; the clock stops when the
//             burst's last event was delivered to the window.
//
// Each pass bursts N events (POST /__double/burst) to one reader at a time,
// so both get the double's whole thread; the clock runs from the burst
// request to the last event read. Five passes a benchmark, the host's and
// the baseline's bursts in turn. `ws` is installed at run time with npm into
// the build tree (bench-node/), never into the sources.
//
// Counters: host_events_per_s, ws_events_per_s and host_over_ws, the host's
// rate as a ratio of the baseline's.
//
// Where the time went (perf record --call-graph dwarf):
//   before: 34% of the process's samples in malloc and free
//           (malloc_consolidate alone 14%), most of it this benchmark's own
//           polling: the window's whole event list was copied on every check
//           (12%) and freed again (7%). The socket's thread spent its time in
//           the frame's JSON reader (10%), a deep copy of each event's data
//           out of the parsed frame, a second copy of the session into the
//           League record, a payload object built and written from it, and
//           TLS (4%). 56.6k vs 167k events/s (0.34x) on a loaded machine.
//   after:  the window's events are counted, not copied; the frame's parts
//           are moved out of the parsed frame, the session is written once
//           into its payload and then moved into the record, the reader
//           moves keys into objects instead of copying them. The socket's
//           thread: JSON reader 10%, the event's handling 5% (writing the
//           payload 2%), TLS 4.5%; the main thread's delivery 5%.
//           103k-130k vs 146k-167k events/s (0.66x-0.80x) on the same loaded
//           machine: short of the baseline. What is left per event is one
//           DOM built by the reader for the record, one payload written
//           and one hand-over to the main thread.
//   then:   the frame is read in one pass that checks it by the JSON
//           reader's rules and builds nothing: it finds uri, eventType, the
//           data's text and its phase; the record keeps the session as that
//           text (its buffer reused), the payload is the phase and the text
//           appended once, the event line reuses its buffer, the record
//           takes one lock per event and the snapshot is copied only when
//           the phase changes. The socket's thread now spends about 3 us of
//           CPU per event (Beast and TLS most of it, the frame reader under
//           1%); what the host's process still spends is the headless
//           window's delivery (each payload parsed into a document and
//           kept, malloc/free), this benchmark's polling and context
//           switches: the host's threads are mostly waiting for the CPU.
//           Six runs, each 3 bursts of 50k events, with a
//           load average of 17-23 on 8 cores (other builds running beside):
//           0.66x, 0.91x, 1.41x, 1.26x, 1.59x, 1.04x (host 91k-137k vs ws
//           76k-139k events/s); at or above the baseline in four of six.
//           The ratio moves with the load more than with the code.
//   then:   the double was the one measured. It wrote one frame per write,
//           a TLS record and a system call per event; its thread ran at
//           95-120% of a CPU through every burst while each reader stayed
//           at 50-80%, and host and ws both read at the double's pace
//           (70k-75k vs 80k-85k events/s, 0.88x, load average 14-17). It
//           now writes a burst in chunks of whole frames, one record each,
//           and idles at 15% while a reader is busy: ws 222k-259k, the host
//           95k-152k events/s (0.43x-0.59x, load average 14). The host's
//           main thread then spent its samples in page faults and malloc
//           of the headless window, which kept every payload parsed into a
//           document (150k of them a run), and in this benchmark's poll,
//           which parsed the record's session every 100 us under the
//           record's lock. The window now keeps the payload's text (read
//           when a test asks for the state) and the poll watches the
//           window's count, the record checked once at the end: host
//           148k-166k vs ws 193k-259k events/s (0.59x, 0.86x, 0.69x, load
//           average 14). What the host's process still spends is kernel
//           time (page faults, epoll, futex wake-ups between its two
//           threads) and malloc per event; the socket's thread and the
//           main thread each run about half the time. With the machine
//           loaded harder (load average 35-38, builds beside) six runs
//           gave 0.57x, 1.37x, 0.86x, 0.95x, 1.03x, 0.62x (median 0.91x;
//           host 46k-65k vs ws 47k-88k events/s), where every reader is
//           starved and the ratio is noise; at a load average of 16 six
//           runs gave 0.50x, 0.69x, 0.78x, 0.60x, 0.69x, 0.56x (median
//           0.65x; host 76k-123k vs ws 120k-197k events/s). The host needs
//           two threads to get the CPU where ws needs one, and it is short
//           of 1.0x. Next: hand events to the main thread in batches rather
//           than one posted function each, and fewer allocations per event
//           on the socket's thread.
//   then:   the socket's messages are read where they lie in the stream's
//           one reused buffer (a view, valid until the next read) instead of
//           copied into a new string per event: one allocation and one copy
//           of the frame less per event on the socket's thread. Five runs
//           of the old and the new program in turn, load average 8.6-9.3:
//           old 0.54x, 0.63x, 0.71x, 0.60x, 0.62x (median 0.62x; host
//           161k-192k vs ws 241k-308k events/s), new 0.71x, 0.78x, 0.61x,
//           0.61x, 0.65x (median 0.65x; host 150k-185k vs ws 216k-257k
//           events/s): within the noise, the copy was not what holds the
//           host back. Batching the hand-over was left out: a drain that
//           takes every event emitted since it was scheduled would deliver
//           an event emitted after an invoke's answer or a run_on_main
//           function before them, which the single queue keeps in order;
//           keeping that order needs the batch closed by every other post
//           to the main thread, the backends' own included.
//   then:   thread by thread (perf at 999 Hz, one run of 3 bursts, load
//           average 10): the socket's thread is on the CPU through the
//           whole burst (0.23-0.33 s of CPU per 0.3 s burst), the main
//           thread about half of that. In the socket's thread, Beast's and
//           Asio's per-message machinery takes about three quarters: every
//           message, even one already in the stream's buffer, completes
//           through a posted handler, a turn of the scheduler that calls
//           epoll_wait (a fifth of the thread) and the coroutine's resume;
//           TLS is under 2% (a burst comes in few records). The event's
//           handling takes 16% of it, the hand-over to the main thread (a
//           closure and a copy of the listeners allocated per event, freed
//           on the other thread) 9%. The hand-over now goes in batches: the
//           backends count their posts to the main thread, and an event
//           joins the batch posted last only while nothing else was posted
//           behind it, so it stays behind every function posted before it;
//           one posted function delivers its whole batch. The socket's
//           thread went from 231-329 to 224-296 samples a burst, within the
//           noise. Before the change, at a load average of 10-25: 0.52x,
//           0.66x, 0.62x (host 109k-189k vs ws 208k-303k events/s). After
//           it the machine was loaded far harder (builds beside): load
//           average 36: 0.42x, 0.70x, 1.69x; load average 65-68: 0.48x,
//           1.15x, 0.98x, 0.97x, 0.95x (median 0.97x; host 9.5k-15.4k vs
//           ws 9.7k-24.9k events/s), where every reader is starved and the
//           ratio says little. What holds the host back is the socket's
//           thread, and in it Beast's cost per message, not the hand-over.
//   then:   the socket is read on a thread of its own with Beast's blocking
//           reads: a message already in the stream's buffers is taken with
//           no posted handler, no scheduler turn and no coroutine resume.
//           The thread queues the texts back to back in one buffer; the
//           runtime takes the whole queue under one lock and is woken only
//           when it waits for more. Old and new program in turn, load
//           average 6: old 0.68x, 0.67x, 0.52x (host 206k-245k vs ws
//           338k-396k events/s), new 1.36x, 1.47x, 1.39x (host 550k-573k vs
//           ws 374k-423k events/s); with stress-ng on every core (load
//           average 9-10): old 0.79x, 0.58x, new 1.80x, 1.42x (host 153k-218k
//           vs ws 107k-121k events/s). perf (999 Hz, one run): the socket's
//           thread now takes 6% of the run's samples against the main and
//           runtime threads' 25% and node's 64%; two thirds of the socket
//           thread's samples are memory copies (TLS records out of the BIO,
//           Beast's read buffer into the message, the message into the
//           queue, the queue's buffer growing while the runtime is behind),
//           Beast's frame parsing and UTF-8 check 5%. What the host's
//           process spends is now on the main thread: page faults and
//           malloc of this benchmark's headless window, which keeps every
//           payload, and the event's parse and delivery.
//   then:   the benchmark measured the headless backend only, where the
//           window keeps each payload and nothing renders. It now measures
//           the GTK backend as well, to the page that reads the events
//           (EventSocketToGtkPageAgainstWsClient). The hand-over to the main
//           thread was batched already (one queue under a lock, one pending
//           main-context wake-up that takes the whole queue), but the GTK
//           window then handed each event to its page with its own
//           webkit_web_view_call_async_javascript_function: 35.8k vs 496k
//           events/s (0.07x, load average 12). perf (499 Hz, the page's
//           web process included): the web process 34% of the samples, its
//           message-receiving thread 26%, the host's process 31% (GLib,
//           WebKit and the kernel's messages between the two), the socket's
//           thread 0.4%, node 6%.
//           Step 1: a batch reaches each window in one hand-over, and the
//           page in one call that carries all of it (JSON text of
//           [listener id, event, payload text], each payload parsed by the
//           page on its own as before): 336k vs 234k (1.43x) and 253k vs
//           359k (0.70x). Left on the host's main thread: page faults of the
//           batch's fresh buffers (8% of its samples), the JSON document
//           built for the batch and its escaping.
//           Step 2: the batch's text is written directly (payloads escaped
//           in place) and handed to the call without a copy: 376k-510k vs
//           240k-420k events/s (0.90x-1.72x, load average 20, the page test
//           suite running beside it).
//           Step 3: the payload texts travel one after the other, separated
//           by a control character that valid JSON text never holds, beside
//           a short JSON list of [listener id, event]: the page parses each
//           payload once instead of first out of an escaped string, and the
//           host escapes nothing but the event names. Five passes a side
//           instead of three (the ratio of three swung with every burst
//           another process's build took). Six runs of the whole program,
//           load average 13.8-14.2 on 8 cores (other developers' builds
//           beside), GTK page / headless window:
//             1.73x / 2.27x  (host 615k vs ws 356k;  868k vs 382k)
//             1.29x / 1.82x  (host 541k vs ws 418k;  951k vs 522k)
//             1.60x / 2.21x  (host 771k vs ws 483k; 1073k vs 485k)
//             1.47x / 1.89x  (host 756k vs ws 513k; 1022k vs 542k)
//             1.84x / 2.31x  (host 730k vs ws 396k;  882k vs 382k)
//             1.26x / 2.09x  (host 615k vs ws 488k;  929k vs 445k)
//           median 1.54x on the page, 2.15x on the headless window; none
//           below 1.0x. perf (1999 Hz, one run of the GTK benchmark): the
//           page's web process takes 13% of the run's samples (most of it
//           JavaScriptCore parsing the payloads), the host's process 9%
//           (the socket's thread, its frame reader and TLS, the batch's
//           writing, malloc), each of node's five runs about 8%. What is
//           left on the host's side is the page's parse of every payload
//           and the three processes' turns on a loaded machine, where the
//           ratio moves with the load by about a third either way.
//           Five more runs after main's latest changes were merged in,
//           load average 9.3-9.6, GTK page / headless window:
//             1.65x / 1.76x  (host 916k vs ws 556k;  907k vs 516k)
//             1.79x / 2.18x  (host 704k vs ws 393k;  992k vs 455k)
//             1.58x / 1.70x  (host 569k vs ws 361k;  645k vs 380k)
//             1.50x / 2.33x  (host 512k vs ws 342k;  895k vs 384k)
//             1.58x / 1.75x  (host 623k vs ws 394k;  633k vs 362k)
//           median 1.58x on the page, 1.76x on the headless window.
//           With two developers' builds starting beside it (load average
//           climbing from 1.8 to 4.9), GTK page: 1.50x, 1.31x, 1.39x,
//           1.43x, 1.67x, 1.36x, 1.24x, then 1.39x, 1.35x, 1.34x, 1.59x,
//           1.49x (median 1.39x; host 530k-740k vs ws 370k-500k events/s);
//           the same program once they ran quietly: median 1.65x (below). A
//           batch averaged 220 events (1121 calls of the page for 5 x 50k),
//           so the number of hand-overs was not it; one parse of the
//           batch's payloads in the page instead of one each bought nothing
//           (old/new in turn at load 7.3: host 509k-737k vs 449k-641k
//           events/s).
//   then:   the batch goes to the page as a message to the web process's
//           extension, which hands its two texts to the page script's
//           deliver; the webview's script call had turned its arguments into
//           script values in the host's process first (31-39 us of the main
//           thread's 48-58 us per hand-over, timed from the hold-Tab
//           benchmark's side), and the page's process made a function of its
//           body for each call. That is the Tab overlay's gain (its event
//           reaches the page 20-30 us sooner); here it is none. The old and
//           the new program in turn, sixteen runs, load average 2.3-2.9, GTK
//           page:
//             old 1.60x, 1.70x, 1.76x, 1.64x, 1.63x, 1.91x, 1.57x, 1.66x
//                 (median 1.65x; host 1.09M-1.28M vs ws 674k-724k events/s)
//             new 1.71x, 1.52x, 1.78x, 1.64x, 1.58x, 1.59x, 1.59x, 1.46x
//                 (median 1.59x; host 1.01M-1.18M vs ws 624k-730k events/s)
//           The host's rate moved by 4%, within the runs' spread. The
//           quicker main thread closes each batch sooner (a run took 1573
//           hand-overs against 705). Joining the batches that wait in the
//           page's process into one call of the page bought nothing (five
//           runs each in turn: median 1.54x against 1.57x), so it was not
//           kept. Nothing below 1.0x.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/clock.hpp"
#include "framework/gtk.hpp"
#include "framework/headless.hpp"
#include "league/lcu/rest.hpp"
#include "league/lcu/socket.hpp"
#include "league/lcu/tls.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "plexa/trust_anchors.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace plexa;
using Clock = std::chrono::steady_clock;
using common::Json;
using namespace std::chrono_literals;

constexpr std::string_view token = "Bench-T0ken";
constexpr std::string_view gameflow_topic = "OnJsonApiEvent_lol-gameflow_v1_session";
constexpr std::string_view ws_package = "ws@8.23.2";
constexpr std::int64_t burst_events = 50000;

// Lines read from a descriptor, waiting at most a given time for each.
class LineReader {
 public:
  explicit LineReader(int fd = -1) : fd_(fd) {}
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line; nothing when the writer ends or `limit` passes.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string text = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd ready{fd_, POLLIN, 0};
      if (fd_ < 0 || left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string buffered_;
};

// A child process whose standard output is read line by line.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_texts;
    for (char** entry = environ; *entry; ++entry) env_texts.emplace_back(*entry);
    for (const auto& [name, value] : extra_env) env_texts.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_.emplace(fds[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of its output; nothing when it ends or `limit` passes.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    return pid_ > 0 && out_ ? out_->line(limit) : std::nullopt;
  }

  // Its exit code once it ended.
  int wait() {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<LineReader> out_;
};

bool run_quietly(const std::vector<std::string>& argv) {
  Child child(argv, {});
  while (child.line(600s)) {
  }
  return child.wait() == 0;
}

// The npm `ws` package in the build tree, installed when missing.
bool ws_installed() {
  const fs::path folder = PLEXA_BENCH_NODE_DIR;
  if (fs::exists(folder / "node_modules" / "ws" / "package.json")) return true;
  std::fprintf(stderr, "installing %s into %s\n", std::string(ws_package).c_str(), folder.c_str());
  return run_quietly({"npm", "install", "--prefix", folder.string(), "--no-audit", "--no-fund", std::string(ws_package)});
}

// The double's control port.
class Control {
 public:
  explicit Control(std::uint16_t port) : port_(port) {}

  std::optional<Json> send(const std::string& method, const std::string& command, const Json& body) {
    LocalHttpRequest request;
    request.method = method;
    request.url = fmt::format("https://127.0.0.1:{}/__double/{}", port_, command);
    request.headers = {{"Authorization", lcu_basic_auth(LcuCredentials{std::string(token)})},
                       {"Content-Type", "application/json"}};
    if (method != "GET") request.body = body.dump();
    auto answer = client_->send(request);
    if (!answer || answer->status != 200) return std::nullopt;
    return Json::parse(answer->body, nullptr, false);
  }

  // Waits until exactly `count` event sockets are subscribed to the game flow.
  bool subscribed(std::size_t count) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (auto state = send("GET", "state", Json::object()); state && state->contains("sessions")) {
        std::size_t found = 0;
        for (const auto& session : (*state)["sessions"]) {
          for (const auto& topic : session.value("topics", Json::array())) found += topic == gameflow_topic;
        }
        if (found == count) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::uint16_t port_;
  std::shared_ptr<LocalHttpClient> client_ = lcu_tls_local_client(lcu_tls_root());
};

// The program's core with its League record, and the event socket on a
// runtime thread of its own, as the watcher thread runs it.
class EventSocket {
 public:
  explicit EventSocket(const fs::path& user_data)
      : core_(std::make_shared<Core>(user_data, std::nullopt, std::make_shared<common::SystemClock>())) {
    core_->lcu->verifier = lcu_tls_root();
    core_->lcu->client = lcu_tls_local_client(core_->lcu->verifier);
  }
  // However the run ends, the socket's thread is stopped and joined before
  // what it uses goes away.
  ~EventSocket() {
    io_.stop();
    join();
  }
  EventSocket(const EventSocket&) = delete;
  EventSocket& operator=(const EventSocket&) = delete;

  const std::shared_ptr<Core>& core() const { return core_; }

  // Opens the socket to the double for `app`'s windows; `ended` runs on the
  // socket's thread once the double closed it.
  void connect(const fw::App& app, std::uint16_t port, std::function<void()> ended = {}) {
    join();
    io_.restart();
    env_.emplace(LcuEnv{app, core_, nullptr, lcu_link(*core_->lcu, 8s),
                        [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; }, LcuLimits{},
                        core_->deadlines, pool_, nullptr});
    state_ = LcuConnState::connected;
    asio::co_spawn(io_, lcu_event_socket(*env_, state_, LcuCredentials{std::string(token), 0, port, false, false}),
                   asio::detached);
    runtime_ = std::thread([this, ended = std::move(ended)] {
      io_.run();
      if (ended) ended();
    });
  }

  // Waits until the socket has ended (the double closed it).
  void join() {
    if (runtime_.joinable()) runtime_.join();
  }

  // The seq of the game-flow event the record keeps last; -1 for none.
  std::int64_t last_seq() const {
    std::lock_guard lock(core_->lcu->mutex);
    const auto& text = core_->lcu->inner.gameflow_session;
    const auto session = text ? common::json_parse(*text) : std::unexpected(std::string("none yet"));
    return session && session->contains("seq") ? (*session)["seq"].get<std::int64_t>() : -1;
  }

  // The host's last status line, which says what its socket ran into.
  std::string last_status() const {
    const auto lines = status_log_copy(core_->status);
    return lines.empty() ? std::string("no status line") : lines.back();
  }

 private:
  std::shared_ptr<Core> core_;
  asio::io_context io_;
  std::shared_ptr<LcuQuickPool> pool_ = std::make_shared<LcuQuickPool>(2);
  std::optional<LcuEnv> env_;
  std::optional<LcuConnState> state_;
  std::thread runtime_;
};

fw::Context host_context() {
  fw::Context context;
  context.product_name = "Plexa";
  context.version = "0.99.0";
  context.identifier = "plexa-app";
  return context;
}

// The host's side on the headless backend: a window listening for the game
// flow, delivered to when this benchmark's thread pumps the main queue.
class HeadlessHost {
 public:
  explicit HeadlessHost(const fs::path& user_data) : socket_(user_data) {
    fw::AppBuilder builder;
    builder.invoke_handler(lib_invoke_handler);
    builder.manage(socket_.core());
    auto made = fw::headless::Driver::create(std::move(builder), host_context());
    if (!made || !made->start()) return;
    driver_.emplace(std::move(*made));
    fw::WindowSettings main;
    main.label = "main";
    ready_ = fw::create_window(driver_->app(), main).has_value() && driver_->listen("main", "lcu:gameflow").has_value();
  }

  bool ready() const { return ready_; }

  void connect(std::uint16_t port) {
    before_ = driver_->event_count("main");
    socket_.connect(driver_->app(), port);
  }

  // Runs the main thread until the burst's `events` reached the window; then
  // the record must keep the burst's last game-flow event.
  bool took_burst(std::int64_t events) {
    const auto deadline = Clock::now() + 120s;
    const std::size_t expected = before_ + static_cast<std::size_t>(events);
    while (driver_->event_count("main") < expected) {
      if (Clock::now() >= deadline) return false;
      if (!driver_->pump()) std::this_thread::sleep_for(100us);
    }
    return socket_.last_seq() == events - 1;
  }

  // Waits until the double closed the socket; false when the window got
  // other events than the burst's.
  bool closed(std::int64_t events) {
    socket_.join();
    return driver_->event_count("main") == before_ + static_cast<std::size_t>(events);
  }

  std::string last_status() const { return socket_.last_status(); }

 private:
  std::optional<fw::headless::Driver> driver_;
  bool ready_ = false;
  std::size_t before_ = 0;
  // Declared last: its thread ends before the application goes away.
  EventSocket socket_;
};

// The GTK host's page: it counts the burst's game-flow events as they
// arrive and reports their number when the burst's last one came.
class BurstPage final : public fw::AssetSource {
 public:
  explicit BurstPage(std::int64_t events) {
    files_["/index.html"] = R"(<!doctype html><html><head><script src="bench.js"></script></head><body></body></html>)";
    files_["/bench.js"] = fmt::format(R"((async () => {{
  const api = window.__PLEXA__;
  let read = 0;
  await api.listen('lcu:gameflow', (event) => {{
    const seq = event.payload.session && event.payload.session.seq;
    if (typeof seq !== 'number') return;
    read += 1;
    if (seq === {}) {{
      api.invoke('burst_read', {{ events: read }});
      read = 0;
    }}
  }});
  await api.invoke('listening');
}})();
)",
                                      events - 1);
  }
  std::optional<std::string> get(std::string_view path) const override {
    const auto found = files_.find(std::string(path));
    if (found == files_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::string> list() const override { return {"/index.html", "/bench.js"}; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> files_;
};

void write_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(fd, line.data(), line.size());
}

// The GTK host's process: the program's window on a real X server, its page
// listening for the game flow. It tells the parent "ready" once the page
// listens, "read <n>" when the page got a burst's last event, and "closed"
// when the double closed the socket; the parent says "connect <port>" to
// open the socket and "quit" (or closes its pipe) to end the run.
[[noreturn]] void run_gtk_host(const fs::path& user_data, std::int64_t events, int from_parent, int to_parent) {
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  auto backend = fw::make_gtk_backend();
  if (!backend) {
    write_line(to_parent, "no display: " + backend.error());
    std::_Exit(3);
  }
  auto* socket = new EventSocket(user_data);
  fw::Context context = host_context();
  context.assets = std::make_shared<BurstPage>(events);
  fw::AppBuilder builder;
  builder.manage(socket->core());
  builder.invoke_handler([socket, from_parent, to_parent](const fw::App& app, fw::Invoke invoke) {
    if (invoke.command == "burst_read") {
      write_line(to_parent, fmt::format("read {}", invoke.args.value("events", std::int64_t{-1})));
      return invoke.responder.resolve(Json(nullptr));
    }
    if (invoke.command != "listening") return lib_invoke_handler(app, std::move(invoke));
    invoke.responder.resolve(Json(nullptr));
    struct Commands {
      fw::App app;
      EventSocket* socket;
      int to_parent;
      std::string buffered;
    };
    g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, from_parent, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
          auto& commands = *static_cast<Commands*>(data);
          char chunk[256];
          const ssize_t got = ::read(fd, chunk, sizeof chunk);
          if (got <= 0) std::_Exit(0);
          commands.buffered.append(chunk, static_cast<std::size_t>(got));
          for (auto end = commands.buffered.find('\n'); end != std::string::npos;
               end = commands.buffered.find('\n')) {
            const std::string command = commands.buffered.substr(0, end);
            commands.buffered.erase(0, end + 1);
            if (command == "quit") std::_Exit(0);
            const auto port = static_cast<std::uint16_t>(std::atoi(command.substr(command.find(' ') + 1).c_str()));
            commands.socket->connect(commands.app, port, [to_parent = commands.to_parent] { write_line(to_parent, "closed"); });
          }
          return G_SOURCE_CONTINUE;
        },
        new Commands{app, socket, to_parent, {}}, [](gpointer data) { delete static_cast<Commands*>(data); });
    write_line(to_parent, "ready");
  });
  builder.setup([](const fw::App& app) -> std::expected<void, std::string> {
    fw::WindowSettings settings;
    settings.label = "main";
    auto window = fw::create_window(app, settings);
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto app = builder.build(std::move(context), std::move(*backend));
  if (!app) std::_Exit(4);
  fw::run(*app, {});
}

// The host's side on the GTK backend, in a child process: the GTK main loop
// owns that process's main thread and never returns.
class GtkHost {
 public:
  GtkHost() {
    const bench::ForkedChild child = bench::fork_with_pipes([this](int from_parent, int to_parent) {
      run_gtk_host(dir_.path() / "userData", burst_events, from_parent, to_parent);
    });
    pid_ = child.pid;
    if (pid_ <= 0) return;
    to_child_ = child.to_child;
    from_child_.emplace(child.from_child);
    ready_ = from_child_->line(60s) == "ready";
  }
  // A child whose page never listened does not read its pipe: it is ended.
  ~GtkHost() {
    if (to_child_ >= 0) {
      write_line(to_child_, "quit");
      ::close(to_child_);
    }
    if (pid_ <= 0) return;
    if (!ready_) ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  bool ready() const { return ready_; }

  void connect(std::uint16_t port) { write_line(to_child_, fmt::format("connect {}", port)); }

  // Waits until the page read the burst's last event, the whole burst before it.
  bool took_burst(std::int64_t events) { return from_child_->line(120s) == fmt::format("read {}", events); }

  // Waits until the double closed the socket.
  bool closed(std::int64_t) { return from_child_->line(20s) == "closed"; }

  std::string last_status() const { return "see the GTK host's standard error"; }

 private:
  // Made by the parent, which outlives the child and removes it.
  test::TempDir dir_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  std::optional<LineReader> from_child_;
  bool ready_ = false;
};

// The League client double and the `ws` client's root, for one benchmark.
struct LeagueDouble {
  test::TempDir scratch;
  fs::path root = scratch.path() / "league-root.pem";
  Child league{{PLEXA_LEAGUE_DOUBLE, "--remoting-auth-token=" + std::string(token)}, {}};
  std::uint16_t port = 0;
  std::optional<Control> control;

  bool start() {
    std::ofstream(root) << trust::league_root_pem;
    const auto ready_line = league.line(10s);
    const Json ready = ready_line ? Json::parse(*ready_line, nullptr, false) : Json();
    if (!ready.is_object()) return false;
    port = ready.value("port", std::uint16_t{0});
    control.emplace(ready.value("control_port", std::uint16_t{0}));
    return true;
  }
};

// Why the benchmark cannot run here, if it cannot.
std::optional<std::string> missing_prerequisite() {
  if (!trust::is_test_build) return "needs the test build (the double's certificate comes from the test root)";
  if (!ws_installed()) return "could not install the npm ws package (npm and Node.js needed)";
  return std::nullopt;
}

// Bursts the same events to the host and to the `ws` client in turn, each
// reading alone, and reports both rates and their ratio.
template <class Host>
void race_against_ws(benchmark::State& state, Host& host, LeagueDouble& league) {
  const std::int64_t events = burst_events;
  const Json burst = {{"count", events}};
  Control& control = *league.control;
  Clock::duration in_host{};
  Clock::duration in_ws{};
  for (auto _ : state) {
    // The host's socket.
    host.connect(league.port);
    if (!control.subscribed(1)) {
      state.SkipWithError(("the host's event socket did not subscribe: " + host.last_status()).c_str());
      return;
    }
    auto start = Clock::now();
    if (!control.send("POST", "burst", burst) || !host.took_burst(events)) {
      state.SkipWithError("the host did not take the whole burst");
      return;
    }
    const auto host_time = Clock::now() - start;
    control.send("POST", "drop", {{"how", "close"}});
    if (!host.closed(events)) {
      state.SkipWithError("the host's socket did not end cleanly after the burst");
      return;
    }

    // The baseline.
    Child client({"node", PLEXA_SOURCE_DIR "/bench/lcu_events_ws_client.cjs", std::to_string(league.port),
                  std::string(token), league.root.string(), std::to_string(events)},
                 {{"NODE_PATH", (fs::path(PLEXA_BENCH_NODE_DIR) / "node_modules").string()}});
    if (client.line(20s) != "subscribed" || !control.subscribed(1)) {
      state.SkipWithError("the ws client did not subscribe (is node installed?)");
      return;
    }
    start = Clock::now();
    if (!control.send("POST", "burst", burst)) {
      state.SkipWithError("the double refused the burst");
      return;
    }
    const auto done = client.line(120s);
    const auto ws_time = Clock::now() - start;
    if (done != "done " + std::to_string(events)) {
      state.SkipWithError("the ws client did not read the whole burst");
      return;
    }
    client.wait();
    if (!control.subscribed(0)) {
      state.SkipWithError("the ws client's socket stayed open");
      return;
    }

    in_host += host_time;
    in_ws += ws_time;
    state.SetIterationTime(std::chrono::duration<double>(host_time + ws_time).count());
  }
  const double total = static_cast<double>(events) * static_cast<double>(state.iterations());
  const double host_rate = total / std::chrono::duration<double>(in_host).count();
  const double ws_rate = total / std::chrono::duration<double>(in_ws).count();
  state.counters["host_events_per_s"] = host_rate;
  state.counters["ws_events_per_s"] = ws_rate;
  state.counters["host_over_ws"] = host_rate / ws_rate;
  state.SetLabel("baseline: npm ws client");
}

// The path a player's pages take: the GTK backend, events read by the page.
// Registered first: its host is forked while this process has one thread.
void EventSocketToGtkPageAgainstWsClient(benchmark::State& state) {
  if (const auto missing = missing_prerequisite()) {
    state.SkipWithError(missing->c_str());
    return;
  }
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run it under scripts/with-display");
    return;
  }
  GtkHost host;
  if (!host.ready()) {
    state.SkipWithError("the GTK host's page did not start listening");
    return;
  }
  LeagueDouble league;
  if (!league.start()) {
    state.SkipWithError("the League client double did not start");
    return;
  }
  race_against_ws(state, host, league);
}
BENCHMARK(EventSocketToGtkPageAgainstWsClient)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The socket's own path: the headless backend, events counted as delivered
// to its window.
void EventSocketAgainstWsClient(benchmark::State& state) {
  if (const auto missing = missing_prerequisite()) {
    state.SkipWithError(missing->c_str());
    return;
  }
  LeagueDouble league;
  if (!league.start()) {
    state.SkipWithError("the League client double did not start");
    return;
  }
  test::TempDir dir;
  HeadlessHost host(dir.path() / "userData");
  if (!host.ready()) {
    state.SkipWithError("the headless application did not start");
    return;
  }
  race_against_ws(state, host, league);
}
BENCHMARK(EventSocketAgainstWsClient)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
