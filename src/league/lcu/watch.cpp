/*
 * Finds the running League client, works out how to reach it and keeps that connection going,
 * round after round, on one thread. Each pass scans the processes, searches for a lockfile,
 * chooses credentials and tries them over HTTPS; when the client answers, control goes to the
 * event socket, and the next pass starts once that returns. Blocking work runs on workers with a
 * time limit, so the loop itself only awaits. The tracker, the throttles and the set of stale
 * lockfiles carry memory from pass to pass. What other parts of the program read lies in
 * core_.lcu->inner, written under its mutex, which is not held across a co_await.
 */
#include "league/lcu/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <set>
#include <variant>
#include <vector>

#include "common/encoding.hpp"
#include "league/lcu/lockfile.hpp"
#include "league/lcu/probe.hpp"
#include "league/lcu/rest.hpp"
#include "league/lcu/socket.hpp"
#include "core/core.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
using Clock = common::BootClock;

// Asked by probe when the game-flow path answers 404: an answer here shows that the client runs
// and takes the password, although game flow is not loaded.
constexpr std::string_view region_locale_path = "/riotclient/region-locale";
// The HTTPS calls of the loop and the champion-select fetch run at once on
// these; each ends within the HTTP client's own limit.
constexpr int quick_threads = 4;

// Matches case as it stands, so the callers lower the text first and pass lower-case words.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

// "hh:mm:ss" of the UTC day.
std::string time_of_day(std::uint64_t unix_ms) {
  // Whole days are dropped: 90,061,000 ms is 90,061 s, which leaves 3,661 s, shown as 01:01:01.
  const std::uint64_t seconds = (unix_ms / 1000) % 86400;
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Goes to the log and into the shared state, so it tells only whether a token is there, not the
// token itself.
std::string running_client_text(const ClientCommandLine& client) {
  if (!client.ux_pid) return "LeagueClientUx.exe is not running";
  if (!client.readable) {
    return fmt::format("LeagueClientUx.exe pid {}, command line not readable (League may run as administrator)",
                       *client.ux_pid);
  }
  return fmt::format("LeagueClientUx.exe pid {}: --app-port={} --app-pid={} token {}", *client.ux_pid,
                     client.app_port ? fmt::to_string(*client.app_port) : "missing",
                     client.app_pid ? fmt::to_string(*client.app_pid) : "missing",
                     client.remoting_auth_token ? "present" : "missing");
}

// The visitor has one overload for each answer; a new alternative in PidOwner needs its own here
// before this compiles.
std::string owner_text(const PidOwner& owner) {
  struct Text {
    std::string operator()(const PidOwnerLeague& o) const { return fmt::format("{} (League)", o.exe); }
    std::string operator()(const PidOwnerGone&) const { return "no such process"; }
    // League runs, but neither its processes' ids nor its command line's
    // --app-pid and --app-port match the lockfile's.
    std::string operator()(const PidOwnerUndisclosed&) const {
      return "League runs, nothing ties the lockfile to it";
    }
  };
  return std::visit(Text{}, owner);
}

// Only a pid that no longer exists makes a lockfile stale. With PidOwnerUndisclosed the lockfile
// may still be right, so pass goes on to try it.
std::optional<std::string> stale_reason(const PidOwner& owner, std::int64_t pid) {
  if (std::holds_alternative<PidOwnerGone>(owner)) return fmt::format("pid {} is not running", pid);
  return std::nullopt;
}

// not_ready and refused are in-between results: probe answers each with a further request, so it
// ends with answered, wrong_password or other_failure, and failed sees only the last two.
enum class Verdict { answered, not_ready, wrong_password, refused, other_failure };

Verdict verdict_of(const ErrorClass& error) {
  switch (error.kind) {
    case ErrorClass::Kind::no_error:
      return Verdict::answered;
    case ErrorClass::Kind::http:
      // A 404 still proves that something answers HTTP on this port, which is why it is kept apart
      // from the other failures.
      if (error.status == 404) return Verdict::not_ready;
      if (error.status == 401 || error.status == 403) return Verdict::wrong_password;
      return Verdict::other_failure;
    case ErrorClass::Kind::refused:
      return Verdict::refused;
    case ErrorClass::Kind::no_answer:
    case ErrorClass::Kind::unclassified:
      return Verdict::other_failure;
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return Verdict::other_failure;
}

// A success becomes an absent failure, for which lcu_error_class returns a default ErrorClass; the
// callers rely on that reading as no_error.
ErrorClass class_of(const std::expected<common::Json, std::string>& result) {
  return lcu_error_class(result ? std::nullopt : std::optional<std::string_view>(result.error()));
}

// The text is also part of the key that throttles the try lines, so a change of verdict is logged
// at once. Whether League runs matters only for failures other than a wrong password.
std::string_view verdict_text(Verdict verdict, bool league_running) {
  switch (verdict) {
    case Verdict::answered:
      return "connected";
    case Verdict::wrong_password:
      return "wrong password: reading the command line again";
    default:
      return league_running ? "not ready yet" : "no League process: League is closed";
  }
}

std::string_view address_text(const LcuCredentials& credentials) {
  return credentials.use_ipv6 ? "[::1]" : "127.0.0.1";
}

struct FoundLockfile {
  std::string path;
  Lockfile lockfile;
};

// What the lockfile search of one pass found.
struct LockfileSearch {
  std::optional<FoundLockfile> found;
  // Every candidate as "<path> : <status>", when the pass asked for the list
  // and no lockfile was found.
  std::vector<std::string> looked_in;
};

// Returns views of literals, so a status may be kept after the file's text is gone, as
// search_lockfile does.
std::string_view candidate_status(const std::optional<std::string>& text) {
  return !text ? "missing" : !lockfile_parse(*text) ? "unreadable as a lockfile" : "valid";
}

// The pass's lockfile: the first candidate not set aside as stale that reads
// as a lockfile. When there is none and `list` is set, every candidate with
// its status, those set aside included. Blocks on the client's files.
LockfileSearch search_lockfile(LcuFiles& files, const std::vector<std::string>& install_dirs,
                               const std::optional<std::filesystem::path>& prefix,
                               const std::set<std::string>& stale, bool list) {
  LockfileSearch search;
  const std::vector<std::string> candidates = files.candidates(install_dirs, prefix);
  // A slot stays empty for a candidate skipped as stale; the second loop reads that file after
  // all, so the list has a status for each one.
  std::vector<std::optional<std::string_view>> statuses(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Lets the search move on to a later candidate. With A set aside and B valid, B is found
    // although A comes first.
    if (stale.contains(candidates[i])) continue;
    const auto text = files.read_text(candidates[i], prefix);
    if (auto parsed = text ? lockfile_parse(*text) : std::nullopt) {
      search.found = FoundLockfile{candidates[i], std::move(*parsed)};
      return search;
    }
    statuses[i] = candidate_status(text);
  }
  // The list is wanted only when no LeagueClientUx.exe was seen; otherwise the extra reads of
  // skipped files are spared.
  if (!list) return search;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string_view status =
        statuses[i] ? *statuses[i] : candidate_status(files.read_text(candidates[i], prefix));
    search.looked_in.push_back(fmt::format("{} : {}", candidates[i], status));
  }
  return search;
}

// What a read of one file below the client's prefix found: its text, or
// nothing when the file does not read.
struct FileLook {
  // Empty means that the file did not read. A read that gave no answer in time is a missing
  // FileLook instead, and wait_for_named_lockfile treats the two differently.
  std::optional<std::string> text;
};

// What one pass learnt before choosing credentials.
struct PassFacts {
  ClientCommandLine client;
  std::optional<FoundLockfile> found;
  std::string running;
  std::optional<std::string> lockfile_text;
  // The prefix whose drives the pass searched.
  std::optional<std::filesystem::path> wine_prefix;
  // The candidates with their status, when the pass listed them; absent
  // when the search gave no answer in time.
  std::optional<std::vector<std::string>> looked_in;
};

// The private state of the loop and its steps.
class Watch {
 public:
  explicit Watch(LcuEnv env) : env_(std::move(env)), core_(*env_.core) {}

  // Has no normal end: only an exception thrown by a step leaves the loop.
  asio::awaitable<void> run() {
    for (;;) co_await pass();
  }

 private:
  asio::awaitable<void> pass();
  asio::awaitable<void> without_credentials(PassFacts& facts);
  asio::awaitable<void> wait_for_named_lockfile(const PassFacts& facts, std::chrono::seconds wait);
  asio::awaitable<std::optional<FileLook>> look_at_file(std::string path,
                                                         std::optional<std::filesystem::path> prefix);
  asio::awaitable<void> probe(const PassFacts& facts, LcuCredentials credentials);
  asio::awaitable<void> failed(const PassFacts& facts, const LcuCredentials& credentials,
                               const std::string& credentials_key, Verdict verdict,
                               const std::vector<std::string>& attempts);
  asio::awaitable<void> connected(LcuCredentials credentials, common::Json first_session,
                                  const std::vector<std::string>& attempts);

  void log(std::string_view message) { lcu_log(core_, message); }
  Clock::time_point now() const { return core_.clock->boot_now(); }
  // state_ is handed to lcu_set_state together with the new state; it is empty until the first
  // state has been set.
  void set_state(LcuConnState next, std::string_view reason) {
    lcu_set_state(core_, env_.app, state_, next, reason);
  }
  // starting, or stuck once the tracker says so.
  static LcuConnState starting_or_stuck(bool stuck) { return stuck ? LcuConnState::stuck : LcuConnState::starting; }

  // Must stay declared before core_, because members are initialised in this order and core_ is
  // bound to *env_.core.
  LcuEnv env_;
  Core& core_;
  std::uint32_t pass_ = 0;
  std::optional<LcuConnState> state_;
  // Folders learnt from running clients, kept between passes so that the lockfile search still
  // knows them when a later scan names none.
  std::vector<std::string> install_dirs_;
  // Paths the search skips. They are forgotten when a pass ends up with no credentials and on each
  // connection, because the client may write a new lockfile at the same path.
  std::set<std::string> stale_lockfiles_;
  StuckTracker tracker_;
  LogThrottle tries_{30s};         // try lines and the League-running line
  LogThrottle passes_{300s};       // "pass {}: {}"
  LogThrottle stale_{300s};        // lockfile set aside as stale
  LogThrottle disagreement_{300s};  // "WARNING: {}"
  LogThrottle no_lockfile_{300s};  // the candidate list
};

// One round of the loop. It ends in probe, in without_credentials, or at once after setting a
// stale lockfile aside. The last case needs no wait: each such round adds a path to skip, so the
// rounds soon reach another lockfile or find none, and then without_credentials waits.
asio::awaitable<void> Watch::pass() {
  // Stops at the maximum rather than wrapping to 0, which would bring back the unconditional log
  // lines of the first three passes.
  if (pass_ < std::numeric_limits<std::uint32_t>::max()) ++pass_;

  // The scan gets its own copy of the pointer, because the work may still be running after the
  // loop has stopped waiting for it.
  auto processes = env_.processes;
  // The work is a named local, never a temporary of the co_await
  // expression: g++ 12 may destroy such temporaries twice.
  std::function<ClientCommandLine()> scan = [processes] { return lcu_read_command_line(*processes); };
  auto scanned = co_await env_.scans->run(std::move(scan), *env_.deadlines, env_.limits.inspect);
  PassFacts facts;
  // Without an answer the pass goes on with a default ClientCommandLine; scanned itself stays
  // empty, which keeps the ownership check below from judging the lockfile.
  facts.client = scanned.value_or(ClientCommandLine{});
  const ClientCommandLine& client = facts.client;
  // The client's drives are those of its own prefix.
  facts.wine_prefix = client.wine_prefix ? client.wine_prefix : platform::own_wine_prefix();

  // Comes before the search, which copies install_dirs_, so a folder named by this scan is
  // searched in this same pass. The line is logged only when the folder is new to the list.
  if (client.readable && client.install_directory &&
      lcu_note_install_folder(install_dirs_, *client.install_directory)) {
    log(fmt::format("League install folder from the running client: {}", *client.install_directory));
  }

  std::optional<LcuCredentials> client_credentials;
  // Port and token are both needed to connect; the pid is not, and falls back to that of
  // LeagueClientUx.exe. This relies on a readable command line coming with a ux_pid.
  if (client.readable && client.app_port && client.remoting_auth_token) {
    client_credentials = LcuCredentials{*client.remoting_auth_token,
                                        client.app_pid.value_or(static_cast<std::int64_t>(*client.ux_pid)),
                                        *client.app_port, false, false};
  }

  // The files below the client's prefix are read on a worker of their own,
  // as the process table is: a prefix on a mount that stops answering holds
  // that worker, never the loop. A search that gives no answer in time
  // found nothing.
  std::function<LockfileSearch()> search = [files = env_.files, dirs = install_dirs_, prefix = facts.wine_prefix,
                                             stale = stale_lockfiles_, list = !client.ux_pid] {
    return search_lockfile(*files, dirs, prefix, stale, list);
  };
  if (auto searched = co_await env_.file_reads->run(std::move(search), *env_.deadlines, env_.limits.inspect)) {
    // When the search gives no answer, both fields stay empty. An absent looked_in then tells
    // without_credentials to leave the published list alone, while an empty one would replace it.
    facts.found = std::move(searched->found);
    facts.looked_in = std::move(searched->looked_in);
  }

  // A scan that failed or came late cannot tell whose the lockfile is.
  std::optional<PidOwner> owner;
  if (facts.found && scanned) owner = lcu_process_alive(*scanned, facts.found->lockfile);

  facts.running = running_client_text(client);
  if (facts.found) facts.lockfile_text = lockfile_display_text(facts.found->path, facts.found->lockfile);
  std::optional<std::string> owner_line;
  // Three cases are told apart: no lockfile gives "-" in the pass line, a lockfile without a scan
  // says that the process list would not tell, and otherwise the owner is named.
  if (facts.found) owner_line = owner ? owner_text(*owner) : std::string("the process list would not say");
  const std::string pass_text =
      fmt::format("running client: {}; lockfile: {}; lockfile pid owner: {}; League processes: {}", facts.running,
                  facts.lockfile_text.value_or("none found"), owner_line.value_or("-"),
                  client.league_processes ? "yes" : "none");
  // The throttle sees every pass, so the fourth pass of an unchanged text is
  // already held back.
  const bool pass_line_due = log_throttle_allow(passes_, pass_text, now());
  if (pass_ < 4 || pass_line_due) log(fmt::format("pass {}: {}", pass_, pass_text));

  {
    // The block ends the lock before the awaits further down. Most fields are overwritten even
    // with nothing, so readers do not see a lockfile from an earlier pass.
    std::lock_guard lock(core_.lcu->mutex);
    LcuInner& inner = core_.lcu->inner;
    inner.client_command_line = facts.running;
    inner.process_probe = facts.running;
    inner.lockfile = facts.lockfile_text;
    inner.lockfile_pid_owner = owner_line;
    inner.lockfile_path = facts.found ? std::optional(facts.found->path) : std::nullopt;
    // Unlike its neighbours, this keeps the last known folder when the present scan does not name
    // one.
    if (client.readable && client.install_directory) inner.install_dir = client.install_directory;
    inner.wine_prefix = facts.wine_prefix;
  }

  // owner is set only when a lockfile was found, so facts.found holds a value here.
  const std::optional<std::string> stale = owner ? stale_reason(*owner, facts.found->lockfile.pid) : std::nullopt;

  std::optional<LcuCredentials> chosen;
  std::optional<std::string> warning;
  // The running client goes before the lockfile, which may be left over from an earlier run. A
  // difference only causes a warning: with lockfile port 50000 and client port 50100 it says "port
  // 50000 vs 50100" and 50100 is used.
  if (client_credentials) {
    chosen = client_credentials;
    if (facts.found) {
      const Lockfile& lockfile = facts.found->lockfile;
      std::vector<std::string> differences;
      if (lockfile.port != client_credentials->port) {
        differences.push_back(fmt::format("port {} vs {}", lockfile.port, client_credentials->port));
      }
      // Says only that the passwords differ, since the warning goes to the log.
      if (lockfile.password != client_credentials->password) differences.emplace_back("a different password");
      if (lockfile.pid != client_credentials->pid) {
        differences.push_back(fmt::format("pid {} vs {}", lockfile.pid, client_credentials->pid));
      }
      if (!differences.empty()) {
        warning = fmt::format("the lockfile disagrees with the running client: {} (using the running client)",
                              join(differences, ", "));
      }
    }
  } else if (facts.found && !stale) {
    const Lockfile& lockfile = facts.found->lockfile;
    chosen = LcuCredentials{lockfile.password, lockfile.pid, lockfile.port, true, false};
  }

  if (warning && log_throttle_allow(disagreement_, *warning, now())) log("WARNING: " + *warning);
  if (stale) {
    const std::string line = fmt::format("lockfile at {} set aside as stale: {}", facts.found->path, *stale);
    if (log_throttle_allow(stale_, line, now())) log(line);
    // With credentials from the running client the stale lockfile does not matter, so the pass
    // goes on and the path is not added to the skipped ones.
    if (!chosen) {
      stale_lockfiles_.insert(facts.found->path);
      co_return;
    }
  }
  if (!chosen) {
    // By now the skipped lockfiles were the last hope. Forgetting them makes the next pass read
    // them afresh, in case the client has rewritten one.
    stale_lockfiles_.clear();
    co_await without_credentials(facts);
    co_return;
  }
  co_await probe(facts, *chosen);
}

// Ends a pass that has nothing to connect with. Takes the facts by mutable reference because the
// list of candidates is moved out into the shared state.
asio::awaitable<void> Watch::without_credentials(PassFacts& facts) {
  if (!facts.found && !facts.client.ux_pid) {
    // A search that gave no answer leaves the last list as it was.
    if (facts.looked_in) {
      // Built before looked_in is moved away below.
      const std::string line = fmt::format("no League client lockfile. Looked in: {}", join(*facts.looked_in, "; "));
      if (log_throttle_allow(no_lockfile_, line, now())) log(line);
    }
    std::lock_guard lock(core_.lcu->mutex);
    if (facts.looked_in) core_.lcu->inner.candidates = std::move(*facts.looked_in);
    core_.lcu->inner.port.reset();
    core_.lcu->inner.socket = "off";
  }
  if (facts.client.league_processes) {
    // One fixed key for all these passes, so the time without credentials adds up until the state
    // turns stuck. Credentials that fail in probe use another key and start the count anew.
    const bool stuck = stuck_tracker_note(tracker_, "no-credentials", now());
    const std::string line = fmt::format("League is running but there is nothing to connect with yet: {}; lockfile {}",
                                         facts.running, facts.lockfile_text.value_or("none found"));
    if (log_throttle_allow(tries_, line, now())) log(line);
    set_state(starting_or_stuck(stuck), "League runs, no credentials yet");
    co_await wait_for_named_lockfile(facts, lcu_backoff(tracker_.count));
  } else {
    // A closed League is no failure: the tracker starts from zero at the next launch, and the wait
    // is a steady 5 s without back-off.
    stuck_tracker_clear(tracker_);
    set_state(LcuConnState::closed, "no League process");
    co_await env_.sleep(5s);
  }
}

// The wait of a pass that found League running but nothing to connect with.
// A client that named its install folder but not its port and token writes
// its lockfile there as it starts: the wait looks at it once a second and
// ends as soon as a lockfile other than the one it saw there first reads
// there, so the next pass finds it at once rather than after the back-off.
// A look that gets no answer in time (the prefix on a slow or hung mount)
// tells nothing: what the lockfile was is known from the first look that
// answers, and only a lockfile that changed after it ends the wait.
asio::awaitable<void> Watch::wait_for_named_lockfile(const PassFacts& facts, std::chrono::seconds wait) {
  // Without a named folder there is no single file to watch, so the whole wait is slept through.
  if (!facts.client.readable || !facts.client.install_directory) {
    co_await env_.sleep(wait);
    co_return;
  }
  const std::string lockfile = lockfile_join(*facts.client.install_directory, {"lockfile"});
  std::optional<FileLook> seen = co_await look_at_file(lockfile, facts.wine_prefix);
  // waited adds up the sleeps alone; time spent in the looks comes on top of it.
  for (std::chrono::seconds waited{0}; waited < wait; waited += lcu_lockfile_look_every) {
    co_await env_.sleep(lcu_lockfile_look_every);
    std::optional<FileLook> look = co_await look_at_file(lockfile, facts.wine_prefix);
    if (!look) continue;
    // The first look that answers becomes the baseline. Ending the wait on it could mistake an old
    // lockfile for a new one.
    if (!seen) {
      seen = std::move(look);
      continue;
    }
    // A removed, unchanged or half-written file does not end the wait. seen is not updated here,
    // so the comparison is with the first answer, not with the last look.
    if (look->text && look->text != seen->text && lockfile_parse(*look->text)) co_return;
  }
}

// One file below the client's prefix, read on the file worker within the
// inspection limit; no look at all when the read gives no answer in time.
asio::awaitable<std::optional<FileLook>> Watch::look_at_file(std::string path,
                                                              std::optional<std::filesystem::path> prefix) {
  // The job owns its path, prefix and file access, so it does not depend on this coroutine still
  // waiting when the read returns.
  std::function<FileLook()> read = [files = env_.files, path = std::move(path), prefix = std::move(prefix)] {
    return FileLook{files->read_text(path, prefix)};
  };
  co_return co_await env_.file_reads->run(std::move(read), *env_.deadlines, env_.limits.inspect);
}

asio::awaitable<void> Watch::probe(const PassFacts& facts, LcuCredentials credentials) {
  // Names the source, path, port and pid but not the password. A new password alone therefore does
  // not restart the count of the tracker.
  const std::string credentials_key =
      fmt::format("{}|{}|{}|{}", lcu_source_text(credentials), facts.found ? facts.found->path : "-",
                  credentials.port, credentials.pid);
  {
    std::lock_guard lock(core_.lcu->mutex);
    core_.lcu->inner.port = credentials.port;
    core_.lcu->inner.using_ =
        fmt::format("{} (port {}, pid {})", lcu_source_text(credentials), credentials.port, credentials.pid);
  }

  std::vector<std::string> attempts;
  std::optional<common::Json> first_session;
  auto first = co_await lcu_get_within(env_, credentials, lcu_gameflow_uri);
  attempts.push_back(fmt::format("GET {} on 127.0.0.1 -> {}", lcu_gameflow_uri, lcu_outcome_text(first)));
  if (first) first_session = *first;
  Verdict verdict = verdict_of(class_of(first));

  // A refusal means that nothing accepts connections at this address, so the same port is tried on
  // the other loopback address. Other failures would not be helped by that.
  if (verdict == Verdict::refused) {
    LcuCredentials v6 = credentials;
    v6.use_ipv6 = true;
    auto second = co_await lcu_get_within(env_, v6, lcu_gameflow_uri);
    attempts.push_back(fmt::format("same port on [::1] -> {}", lcu_outcome_text(second)));
    const ErrorClass error = class_of(second);
    // Even an HTTP error shows that the client listens on [::1], so the later requests and the
    // event socket go there too.
    if (error.kind == ErrorClass::Kind::no_error || error.kind == ErrorClass::Kind::http) credentials = v6;
    if (second) first_session = *second;
    verdict = verdict_of(error);
    // Refused on both addresses: there is nothing further to try, so it counts as an ordinary
    // failure.
    if (verdict == Verdict::refused) verdict = Verdict::other_failure;
  }

  if (verdict == Verdict::not_ready) {
    auto third = co_await lcu_get_within(env_, credentials, region_locale_path);
    attempts.push_back(fmt::format("GET {} -> {}", region_locale_path, lcu_outcome_text(third)));
    if (third) {
      verdict = Verdict::answered;
      // Game flow gave no session, so one with phase "None" is made for connected to report as the
      // first event.
      first_session = common::Json{{"phase", "None"}};
    } else {
      const ErrorClass error = class_of(third);
      const bool refused_password =
          error.kind == ErrorClass::Kind::http && (error.status == 401 || error.status == 403);
      // A 404 here is not taken as not_ready again; it ends as other_failure and the next pass
      // starts from the first request.
      verdict = refused_password ? Verdict::wrong_password : Verdict::other_failure;
    }
  }

  const std::string joined = join(attempts, "; ");
  const std::string line = fmt::format(
      "{} {} port {} pid {} via {}: {} => {}", time_of_day(core_.clock->now_unix_ms()), lcu_source_text(credentials),
      credentials.port, credentials.pid, address_text(credentials), joined,
      verdict_text(verdict, facts.client.league_processes));
  {
    std::lock_guard lock(core_.lcu->mutex);
    auto& kept = core_.lcu->inner.attempts;
    kept.push_back(line);
    // Drops the oldest lines at the front, so the list holds at most lcu_attempts_kept.
    if (kept.size() > lcu_attempts_kept) kept.erase(kept.begin(), kept.end() - lcu_attempts_kept);
    core_.lcu->inner.last_error = verdict == Verdict::answered ? std::nullopt : std::optional(joined);
  }

  if (verdict == Verdict::answered) {
    // answered is reached only after a successful request, and each of those paths has filled
    // first_session.
    co_await connected(credentials, std::move(*first_session), attempts);
  } else {
    co_await failed(facts, credentials, credentials_key, verdict, attempts);
  }
}

// Turns a failed probe into the next state, a log line and a wait. The tracker is updated first,
// since the state, the back-off and the logged numbers are taken from it.
asio::awaitable<void> Watch::failed(const PassFacts& facts, const LcuCredentials& credentials,
                                    const std::string& credentials_key, Verdict verdict,
                                    const std::vector<std::string>& attempts) {
  const bool league_running = facts.client.league_processes;
  const std::string_view verdict_line = verdict_text(verdict, league_running);
  std::vector<std::string> phrases;
  for (const std::string& attempt : attempts) phrases.emplace_back(lcu_attempt_phrase(attempt));
  // Built from the short phrases rather than the raw errors, so a detail that varies within an
  // error does not get past the 30 s throttle.
  const std::string failure_key = fmt::format("{}|{}|{}", credentials_key, verdict_line, join(phrases, ","));

  // The values for a League that is not running; the two branches below replace them.
  LcuConnState next = LcuConnState::closed;
  std::chrono::seconds wait = 5s;
  // Checked before league_running, because an answer with 401 or 403 shows that a client is there
  // even if the scan saw none. The short wait lets the next pass read the command line again soon.
  if (verdict == Verdict::wrong_password) {
    next = starting_or_stuck(stuck_tracker_note(tracker_, credentials_key, now()));
    wait = 1s;
  } else if (league_running) {
    next = starting_or_stuck(stuck_tracker_note(tracker_, credentials_key, now()));
    wait = lcu_backoff(tracker_.count);
  } else {
    stuck_tracker_clear(tracker_);
  }

  if (log_throttle_allow(tries_, failure_key, now())) {
    // When League is closed the tracker has just been cleared, so the line reads "try 0 after 0
    // s".
    log(fmt::format("try {} after {} s: {} port {} (pid {}): {} => {}; next try in {} s", tracker_.count,
                    stuck_tracker_elapsed(tracker_, now()), lcu_source_text(credentials), credentials.port,
                    credentials.pid, join(attempts, "; "), verdict_line, wait.count()));
  }
  set_state(next, verdict_line);
  co_await env_.sleep(wait);
}

// Announces the connection and stays in the event socket for as long as that lasts. The
// credentials are stored before the state changes and the pages are told, so they are in place for
// whoever reacts.
asio::awaitable<void> Watch::connected(LcuCredentials credentials, common::Json first_session,
                                       const std::vector<std::string>& attempts) {
  stale_lockfiles_.clear();
  {
    std::lock_guard lock(core_.lcu->mutex);
    core_.lcu->inner.credentials = credentials;
  }
  // Must be worked out before the tracker is cleared below, which would lose the count and the
  // start time.
  const std::string earlier =
      tracker_.count != 0
          ? fmt::format(", after {} s and {} earlier tries", stuck_tracker_elapsed(tracker_, now()), tracker_.count)
          : std::string();
  log(fmt::format("connected to the League client: {} port {} (pid {}) via {}{}; {}", lcu_source_text(credentials),
                  credentials.port, credentials.pid, address_text(credentials), earlier, join(attempts, "; ")));
  stuck_tracker_clear(tracker_);
  set_state(LcuConnState::connected, "the client answered");
  lcu_to_pages(core_, env_.app, "lcu:status", R"({"connected":true})");

  const std::string first_text = common::json_write(first_session);
  // The session already fetched is treated as an update event, so the present phase is handled
  // before the socket opens rather than at the next change.
  if (const auto first = lcu_event_of(lcu_gameflow_uri, "Update", first_text)) co_await lcu_on_event(env_, *first);
  {
    std::lock_guard lock(core_.lcu->mutex);
    core_.lcu->inner.last_error.reset();
    core_.lcu->inner.socket = "connecting";
  }
  co_await lcu_event_socket(env_, state_, credentials);
}

// The production link: the record's pinned client and TLS event streams.
class PinnedLink final : public LcuLink {
 public:
  PinnedLink(std::shared_ptr<LocalHttpClient> client, std::shared_ptr<const PinnedRootVerifier> verifier,
             std::chrono::milliseconds stage_limit)
      : client_(std::move(client)), verifier_(std::move(verifier)), stage_limit_(stage_limit) {}

  // Blocks until the request ends, so lcu_get_within calls it on the quick pool and not on the
  // loop's thread.
  std::expected<common::Json, std::string> get_json(const LcuCredentials& credentials,
                                                    std::string_view path) override {
    return lcu_request_json(*client_, credentials, path);
  }

  std::unique_ptr<LcuEventStream> event_stream(const asio::any_io_executor& executor) override {
    return lcu_tls_event_stream(executor, verifier_, stage_limit_);
  }

 private:
  std::shared_ptr<LocalHttpClient> client_;
  std::shared_ptr<const PinnedRootVerifier> verifier_;
  std::chrono::milliseconds stage_limit_;
};

}  // namespace

// Allows a first text, a changed text, or the same one after the interval. With 30 s, the same
// text at 0, 10 and 30 s passes at 0 and 30, because a held-back call does not move the start.
// Only the last text is remembered, so two alternating texts both pass each time.
bool log_throttle_allow(LogThrottle& throttle, std::string_view text, Clock::time_point now) {
  const bool due = !throttle.last || *throttle.last != text ||
                   (now > throttle.when && now - throttle.when >= throttle.interval);
  if (!due) return false;
  throttle.last = std::string(text);
  throttle.when = now;
  return true;
}

// Counts tries in a row under one key and tells whether they have lasted lcu_stuck_after. Another
// key starts again at 1 with a new start time; the count stops at its maximum instead of wrapping
// to 0.
bool stuck_tracker_note(StuckTracker& tracker, std::string_view key, Clock::time_point now) {
  if (!tracker.key || *tracker.key != key) {
    tracker.key = std::string(key);
    tracker.since = now;
    tracker.count = 1;
  } else if (tracker.count < std::numeric_limits<std::uint32_t>::max()) {
    ++tracker.count;
  }
  return stuck_tracker_elapsed(tracker, now) >= static_cast<std::uint64_t>(lcu_stuck_after.count());
}

// Whole seconds, rounded down. Without a key, or with a clock reading before the start, it is 0,
// which also keeps a negative difference out of the unsigned result.
std::uint64_t stuck_tracker_elapsed(const StuckTracker& tracker, Clock::time_point now) {
  if (!tracker.key || now < tracker.since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - tracker.since).count());
}

// since may keep its old value: without a key the elapsed time is 0, and the next note sets it.
void stuck_tracker_clear(StuckTracker& tracker) {
  tracker.key.reset();
  tracker.count = 0;
}

// True only for a folder not yet in the list, compared letter for letter. Beyond the limit the
// oldest entry goes; a known folder is not moved to the back.
bool lcu_note_install_folder(std::vector<std::string>& folders, const std::string& folder) {
  if (std::ranges::find(folders, folder) != folders.end()) return false;
  folders.push_back(folder);
  if (folders.size() > lcu_install_folders_kept) folders.erase(folders.begin());
  return true;
}

std::chrono::seconds lcu_backoff(std::uint32_t count) {
  // Counts 1, 2 and 3 give 2, 4 and 8 s; from 4 on, 16 and more are cut to 15 s. A count of 0 is
  // treated as 1, and the upper bound keeps the shift within the type.
  const std::uint32_t n = std::clamp<std::uint32_t>(count, 1, 8);
  return std::chrono::seconds(std::min<std::uint32_t>(1u << n, 15));
}

ErrorClass lcu_error_class(std::optional<std::string_view> failure) {
  if (!failure) return {};
  const std::string lower = common::ascii_lower_text(*failure);
  // The status comes first, so an HTTP answer whose text mentions a timeout or "refused" is not
  // taken for a connection failure.
  if (lower.starts_with("http ")) {
    std::string_view rest = std::string_view(lower).substr(5);
    const auto start = rest.find_first_not_of(" \t\r\n\f\v");
    if (start != std::string_view::npos) {
      rest = rest.substr(start);
      std::string_view word = rest.substr(0, rest.find_first_of(" \t\r\n\f\v"));
      // std::from_chars does not accept a leading plus sign, so it is taken off here.
      if (word.starts_with('+')) word.remove_prefix(1);
      std::uint16_t status = 0;
      const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), status);
      // The whole word must be a number that fits: "http 404 not found" gives 404, while "http
      // 404x" or "http 70000" falls through to the word search below.
      if (!word.empty() && error == std::errc() && end == word.data() + word.size()) {
        return {ErrorClass::Kind::http, status};
      }
    }
  }
  if (contains_any(lower, {"10061", "refused"})) return {ErrorClass::Kind::refused, 0};
  // "no answer within" is the wording of lcu_get_within; changing it there would change the class
  // given here.
  if (contains_any(lower, {"timed out", "timeout", "no answer within"})) return {ErrorClass::Kind::no_answer, 0};
  return {ErrorClass::Kind::unclassified, 0};
}

std::string lcu_outcome_text(const std::expected<common::Json, std::string>& result) {
  if (result) return "200";
  const std::string& text = result.error();
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes are not counted, so the limit is 220 characters, not bytes, and the
    // cut falls just before the 221st without splitting one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters++ == 220) return text.substr(0, i);
  }
  return text;
}

// Looks for the status anywhere in the text, because an attempt begins with its request and not
// with "http". The first match wins, so a TLS step that timed out counts as no answer rather than
// as a failed certificate check.
std::string_view lcu_attempt_phrase(std::string_view attempt) {
  const std::string lower = common::ascii_lower_text(attempt);
  if (contains_any(lower, {"10061", "refused"})) return "not listening yet (connection refused)";
  if (contains_any(lower, {"http 404"})) return "answering, but its game-flow service is not loaded yet (404)";
  if (contains_any(lower, {"timed out", "no answer within", "timeout"})) return "no answer in time";
  if (contains_any(lower, {"certificate", "tls"})) return "the certificate check failed";
  if (contains_any(lower, {"http 401", "http 403"})) return "refused the lockfile's password";
  return "other";
}

asio::awaitable<std::expected<common::Json, std::string>> lcu_get_within(LcuEnv& env,
                                                                         const LcuCredentials& credentials,
                                                                         std::string_view path) {
  // Holds copies of the link, credentials and path, since the request may still run after the time
  // limit has let the caller go on.
  std::function<std::expected<common::Json, std::string>()> get = [link = env.link, credentials,
                                                                   path = std::string(path)] {
    return link->get_json(credentials, path);
  };
  auto answer = co_await env.quick->run(std::move(get), *env.deadlines, env.limits.probe);
  if (!answer) co_return std::unexpected(std::string("no answer within 5 s"));
  co_return std::move(*answer);
}

// Takes the environment by value and keeps Watch in its own frame, so both live as long as the
// steps that refer to them.
asio::awaitable<void> lcu_watch_loop(LcuEnv env) {
  Watch watch(std::move(env));
  co_await watch.run();
}

std::shared_ptr<LcuLink> lcu_link(const LcuState& state, std::chrono::milliseconds socket_stage_limit) {
  return std::make_shared<PinnedLink>(state.client, state.verifier, socket_stage_limit);
}

// The timer lives in the coroutine's frame until the wait ends. as_tuple hands back an error of
// the wait as a value, which is dropped, so a cancelled timer ends the sleep without throwing.
LcuSleep lcu_timer_sleep() {
  return [](std::chrono::milliseconds duration) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
}

// Occupies the calling thread for as long as the loop runs. Without a Core in the app it returns
// at once.
void lcu_watcher_run(const fw::App& app, std::shared_ptr<platform::ProcessTable> processes) {
  auto core = app.try_state<Core>();
  if (!core) return;
  // The pool is declared after the runtime, so it is joined before the
  // runtime its tasks report to goes away.
  std::optional<asio::io_context> runtime;
  std::shared_ptr<LcuQuickPool> quick;
  try {
    // Built inside the try because both this and the start of the pool may throw; the hint 1 fits
    // the single thread that runs it.
    runtime.emplace(1);
    quick = std::make_shared<LcuQuickPool>(quick_threads);
  } catch (const std::exception&) {
    lcu_log(*core, "watcher could not start its runtime");
    return;
  }
  lcu_log(*core, "watcher started");
  const LcuLimits limits;
  // The process scan and the file reads get separate workers, so a read stuck on a hung mount does
  // not hold up the next scan.
  LcuEnv env{app, core, std::move(processes), lcu_link(*core->lcu, limits.socket_stage), lcu_timer_sleep(),
             limits, core->deadlines, quick, std::make_shared<LcuScanWorker>("lcu-scan"), lcu_disk_files(),
             std::make_shared<LcuScanWorker>("lcu-files")};
  // A fault that escapes the loop ends this thread as a panic.
  asio::co_spawn(*runtime, lcu_watch_loop(std::move(env)), [](const std::exception_ptr& failure) {
    // Rethrown from the completion handler, the exception comes out of runtime->run() below on
    // this thread.
    if (failure) std::rethrow_exception(failure);
  });
  runtime->run();
}

}  // namespace plexa
