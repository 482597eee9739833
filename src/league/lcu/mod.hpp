// The League connection record: what the host knows about the League client
// at any moment (how it was found, what was tried, which credentials work, the
// last game-flow and champion-select sessions), the connection state machine's
// vocabulary, and the operations that change and publish it.
//
// The connection loop and the event socket (thread "lcu-watcher") write the
// record; the pages' League commands and the diagnostics read copies of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "league/lcu/outbox.hpp"
#include "league/lcu/tls.hpp"

namespace plexa::fw {
class App;
}

namespace plexa {

struct Core;

// The credentials that reach the client's API. Never logged: the password
// travels only in the Authorization header.
struct LcuCredentials {
  // The lockfile's password or the client's --remoting-auth-token.
  std::string password;
  std::int64_t pid = 0;
  std::uint16_t port = 0;
  // From the lockfile ("lockfile") or the client's command line ("client
  // command line").
  bool from_lockfile = false;
  // Reached at [::1] instead of 127.0.0.1.
  bool use_ipv6 = false;
};

// "lockfile" or "client command line".
std::string_view lcu_source_text(const LcuCredentials& credentials);

// The fourteen diagnostic fields of the record; a copy of them is what
// lcu_snapshot hands out.
struct LcuSnapshot {
  // "closed", "starting", "stuck" or "connected"; empty until the first change.
  std::string state;
  // "<path> = <name>:<pid>:<port>:<hidden>:<protocol>" of this pass's lockfile.
  std::optional<std::string> lockfile;
  std::optional<std::string> lockfile_pid_owner;
  std::optional<std::string> client_command_line;
  // "<source> (port <port>, pid <pid>)" of the last chosen credentials.
  std::optional<std::string> using_;
  // Attempt lines of the last five tries, oldest first.
  std::vector<std::string> attempts;
  // "<path> : missing|unreadable as a lockfile|valid".
  std::vector<std::string> candidates;
  std::string process_probe;
  std::optional<std::string> lockfile_path;
  std::optional<std::string> install_dir;
  std::optional<std::uint16_t> port;
  std::optional<std::string> last_error;
  // Event socket: "off", "connecting", "subscribed (gameflow, champ select)",
  // "ended: <failure>" or "closed by the client"; empty until first written.
  std::string socket;
  std::optional<std::string> last_event;
};

// The fields of the record, behind LcuState::mutex: the diagnostic fields,
// then the connection itself.
struct LcuInner : LcuSnapshot {
  // Present exactly while the client is connected.
  std::optional<LcuCredentials> credentials;
  // The last game-flow and champion-select sessions as JSON text, kept as
  // the client wrote them (checked by the JSON reader's rules).
  std::optional<std::string> gameflow_session;
  std::optional<std::string> champselect_session;
  // Champion-select rooms that already had their lobby line.
  std::set<std::string> posted_rooms;
  // The Wine prefix whose drives hold the client's files (the lockfile's
  // path, the install folder and the settings files beside them), as the
  // last pass found it: the client's own, else this program's.
  std::optional<std::filesystem::path> wine_prefix;
};

inline constexpr std::size_t lcu_attempts_kept = 5;

struct LcuState {
  // The pinned local HTTPS client of every REST call to the client, and the
  // verifier the event socket checks the client's certificate with. Set by
  // setup before `Core` is shared, immutable afterwards.
  std::shared_ptr<LocalHttpClient> client;
  std::shared_ptr<const PinnedRootVerifier> verifier;

  mutable std::mutex mutex;
  LcuInner inner;

  // The League events on their way to the pages; its own lock.
  std::shared_ptr<LcuOutbox> outbox = std::make_shared<LcuOutbox>();
};

LcuSnapshot lcu_snapshot(const LcuState& state);
// The diagnostics' "leagueClient" object: the fourteen fields under their
// names (members sorted by name), null for absent ones.
common::Json lcu_snapshot_json(const LcuSnapshot& snapshot);

// The connection state machine. The loop starts with none (std::nullopt).
enum class LcuConnState : std::uint8_t { closed = 0, starting = 1, stuck = 2, connected = 3 };

// "starting up" for none, otherwise the state's name.
std::string_view lcu_conn_state_log_name(std::optional<LcuConnState> state);
// The `state` field's text.
std::string_view lcu_conn_state_text(LcuConnState state);
// The `lcu` word of the status snapshot: "off", "connecting", "error",
// "connected".
std::string_view lcu_conn_state_word(LcuConnState state);

// Moves the loop's state to `next`: logs "state: <old> -> <new> (<reason>)"
// when it changes, rewrites `state`, and publishes the snapshot's League
// fields (clientRunning, lcu, lcuError, gameflowPhase) by the snapshot's
// change rule. Never holds the record's and the snapshot's locks together.
void lcu_set_state(Core& core, const fw::App& app, std::optional<LcuConnState>& current, LcuConnState next,
                   std::string_view reason);

// Sends an event (its payload JSON text) to every window through the
// record's outbox, which keeps what waits for the pages bounded.
void lcu_to_pages(Core& core, const fw::App& app, std::string event, std::string payload_json);

// The session's "phase" when it is a string, otherwise "None".
std::string lcu_gameflow_phase(const common::Json& session);

// A status line of category "lcu".
void lcu_log(Core& core, std::string_view message);

}  // namespace plexa
