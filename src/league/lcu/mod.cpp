/*
 * Moves the League connection between its states and publishes each move, and hands out copies of
 * the record for diagnostics. A state change goes first to the log, then into the record under its
 * mutex, then into the status snapshot. Events for the pages go through the record's outbox
 * instead.
 */
#include "league/lcu/mod.hpp"

#include <fmt/format.h>

#include "framework/app.hpp"
#include "core/core.hpp"
#include "core/status.hpp"

namespace plexa {

std::string_view lcu_source_text(const LcuCredentials& credentials) {
  return credentials.from_lockfile ? "lockfile" : "client command line";
}

// Copies just the LcuSnapshot base of the record, so the credentials and sessions in LcuInner stay
// behind. The copy is made before the lock is released.
LcuSnapshot lcu_snapshot(const LcuState& state) {
  std::lock_guard lock(state.mutex);
  return static_cast<const LcuSnapshot&>(state.inner);
}

common::Json lcu_snapshot_json(const LcuSnapshot& s) {
  auto text = [](const std::optional<std::string>& value) {
    return value ? common::Json(*value) : common::Json(nullptr);
  };
  return common::Json{
      {"state", s.state},
      {"lockfile", text(s.lockfile)},
      {"lockfile_pid_owner", text(s.lockfile_pid_owner)},
      {"client_command_line", text(s.client_command_line)},
      {"using", text(s.using_)},
      {"attempts", s.attempts},
      {"candidates", s.candidates},
      {"process_probe", s.process_probe},
      {"lockfile_path", text(s.lockfile_path)},
      {"install_dir", text(s.install_dir)},
      {"port", s.port ? common::Json(*s.port) : common::Json(nullptr)},
      {"last_error", text(s.last_error)},
      {"socket", s.socket},
      {"last_event", text(s.last_event)},
  };
}

namespace {

struct StateWords {
  std::string_view text;  // the log name and the `state` field
  std::string_view word;  // the snapshot's `lcu`
};

// Indexed by LcuConnState.
constexpr StateWords state_words[] = {
    {"closed", "off"},
    {"starting", "connecting"},
    {"stuck", "error"},
    {"connected", "connected"},
};

}  // namespace

std::string_view lcu_conn_state_log_name(std::optional<LcuConnState> state) {
  return state ? lcu_conn_state_text(*state) : "starting up";
}

// There is no range check, so the table's rows must keep the enum's order: stuck = 2 picks the
// third row, with text "stuck" and word "error".
std::string_view lcu_conn_state_text(LcuConnState state) { return state_words[static_cast<std::size_t>(state)].text; }

std::string_view lcu_conn_state_word(LcuConnState state) { return state_words[static_cast<std::size_t>(state)].word; }

void lcu_log(Core& core, std::string_view message) { status_log_line(core.status, "lcu", message); }

// `current` belongs to the caller and is not guarded here. Only the log line depends on a change;
// the record and the snapshot are written on every call.
void lcu_set_state(Core& core, const fw::App& app, std::optional<LcuConnState>& current, LcuConnState next,
                   std::string_view reason) {
  if (current != next) {
    lcu_log(core, fmt::format("state: {} -> {} ({})", lcu_conn_state_log_name(current),
                              lcu_conn_state_log_name(next), reason));
    current = next;
  }
  {
    // The inner scope frees the record's mutex before the snapshot is touched, so no lock order
    // between the two can arise.
    std::lock_guard lock(core.lcu->mutex);
    core.lcu->inner.state = std::string(lcu_conn_state_text(next));
  }
  const bool connected = next == LcuConnState::connected;
  // The error is cleared for stuck too, so a caller with an error to show must set it after this
  // call.
  status_snapshot_change(core, app, [&](StatusSnapshot& snapshot) {
    snapshot.client_running = connected;
    snapshot.lcu = lcu_conn_state_word(next);
    snapshot.lcu_error.reset();
    if (!connected) snapshot.gameflow_phase = "None";
  });
}

void lcu_to_pages(Core& core, const fw::App& app, std::string event, std::string payload_json) {
  core.lcu->outbox->send(app, core.clock, std::move(event), std::move(payload_json));
}

// Null, an array, or a phase that is missing or not a string gives "None", the same word
// lcu_set_state publishes when the client is not connected.
std::string lcu_gameflow_phase(const common::Json& session) {
  if (session.is_object()) {
    const auto phase = session.find("phase");
    if (phase != session.end() && phase->is_string()) return phase->get<std::string>();
  }
  return "None";
}

}  // namespace plexa
