/*
 * Takes over settings files and a start-at-sign-in choice from another app's data, in two steps.
 * `migrate_files` does the file work and records it in a `CarryOutcome`, because no log can be
 * written yet; `migrate_report` later turns that record into status lines and then handles the
 * sign-in entry. The marker file in the store ends the file work early on later launches. Without
 * it the folder is examined again, and files already in the store are left as they are.
 */
#include "core/carryover.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <optional>
#include <system_error>

#include "common/files.hpp"
#include "common/json.hpp"
#include "core/vfs.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> carried_files = {"config.json", "vorta-consent.json",
                                                           "analytics-id.json", "analytics-version.json"};

// Anything at all at `path`, a dangling link included. A path that cannot be
// examined counts as taken, so nothing is written over it.
bool something_at(const fs::path& path) {
  std::error_code error;
  // `symlink_status` looks at a link itself, not its target, and a failed look gives a type other
  // than `not_found`, which is how an unreadable path ends up counted as taken.
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// The left-list reason for one file, or nothing when it was carried.
std::optional<std::string_view> carry_one(const fs::path& predecessor, const fs::path& store_dir,
                                          std::string_view file) {
  const fs::path src = predecessor / file;
  // The target is checked first, so a file present on both sides is reported as already owned and
  // the source is not touched.
  if (something_at(store_dir / file)) return "this app already has it";
  std::error_code error;
  // Unlike the check above, this follows links, so a link to a regular file is carried as that
  // file's content.
  const fs::file_status status = fs::status(src, error);
  if (status.type() == fs::file_type::not_found) return "Electron has none";
  // The order matters: `error` is tested last so that it holds the result of `file_size`. The
  // limit itself is allowed: 1048576 bytes pass, 1048577 do not.
  if (!fs::is_regular_file(status) || fs::file_size(src, error) > migrate_file_max_bytes || error) {
    return "not a file, or too large";
  }
  // The file can change after the size check, so the read applies the limit again, and such a
  // change is reported with the same reason as above.
  auto bytes = common::read_file_bounded(src, migrate_file_max_bytes);
  if (!bytes) {
    const bool changed_shape =
        bytes.error() == common::kFileTooLarge || bytes.error() == common::kNotRegularFile;
    return changed_shape ? "not a file, or too large" : "unreadable";
  }
  // Parsing is only a test. The bytes written are the ones read, so formatting and key order stay
  // as they were.
  auto json = common::json_parse(*bytes);
  if (!json || !json->is_object()) return "not a JSON object";
  if (!vfs_write_file(store_dir, file, *bytes)) return "could not write it";
  return std::nullopt;
}

void log_migrate(StatusLog& log, std::string_view message) { status_log_line(log, "migrate", message); }

std::string outcome_line(const CarryOutcome& outcome) {
  switch (outcome.kind) {
    case CarryOutcome::Kind::no_roaming_folder:
      return fmt::format("no roaming folder to look in: {}", outcome.roaming_error);
    case CarryOutcome::Kind::not_first_launch:
      return "not the first launch: nothing to carry";
    case CarryOutcome::Kind::no_predecessor:
      return "no Electron app data on this PC";
    case CarryOutcome::Kind::examined:
      break;
  }
  std::vector<std::string> left;
  for (const CarryLeft& entry : outcome.left)
    left.push_back(fmt::format("{} ({})", entry.file, entry.reason));
  return fmt::format("carried from the Electron app: [{}]; left: [{}]", fmt::join(outcome.carried, ", "),
                     fmt::join(left, ", "));
}

void carry_sign_in(StatusLog& log, platform::AutostartEntries& entries, fw::Autostart* autostart) {
  const SignInCarry carry = migrate_start_at_sign_in(entries);
  switch (carry.kind) {
    // No entry was found, so nothing is logged either.
    case SignInCarry::Kind::nothing:
      return;
    case SignInCarry::Kind::off:
      log_migrate(log, "start at sign-in: off, as it was in the Electron app");
      return;
    case SignInCarry::Kind::message:
      log_migrate(log, carry.message);
      return;
    case SignInCarry::Kind::on:
      break;
  }
  // A missing service is turned into an error of the same type as a failed `enable`, so one log
  // line covers both.
  auto enabled = autostart != nullptr
                     ? autostart->enable()
                     : std::expected<void, std::string>(std::unexpected("no start-at-sign-in service"));
  log_migrate(log, enabled ? std::string("start at sign-in: on, as it was in the Electron app")
                           : fmt::format("start at sign-in: could not turn it on ({})", enabled.error()));
}

}  // namespace

CarryOutcome migrate_files(const std::expected<fs::path, std::string>& roaming, const fs::path& store_dir) {
  CarryOutcome outcome;
  if (!roaming) {
    outcome.kind = CarryOutcome::Kind::no_roaming_folder;
    outcome.roaming_error = roaming.error();
    return outcome;
  }
  // Uses the same careful test as the files: a marker that cannot be examined also counts as
  // present, and nothing is carried.
  if (something_at(store_dir / migrate_marker_name)) {
    outcome.kind = CarryOutcome::Kind::not_first_launch;
    return outcome;
  }
  const fs::path predecessor = *roaming / migrate_predecessor_folder;
  std::error_code error;
  // Also false when the path is a plain file or cannot be examined; both are reported as no
  // predecessor.
  if (!fs::is_directory(predecessor, error)) {
    outcome.kind = CarryOutcome::Kind::no_predecessor;
    return outcome;
  }
  outcome.kind = CarryOutcome::Kind::examined;
  // Each file stands alone: one that is left behind does not stop the next.
  for (std::string_view file : carried_files) {
    if (auto reason = carry_one(predecessor, store_dir, file)) {
      outcome.left.push_back({std::string(file), std::string(*reason)});
    } else {
      outcome.carried.emplace_back(file);
    }
  }
  // Written after the files, because the marker makes later launches skip them: if the program
  // ends during the loop, the next launch can still carry the rest. The text is this program's own
  // constant, not a copy of the predecessor's marker. When the predecessor has none, the outcome
  // stays `not_attempted`.
  if (fs::is_regular_file(predecessor / migrate_marker_name, error)) {
    outcome.marker = vfs_write_file(store_dir, migrate_marker_name, migrate_marker_text)
                         ? CarryOutcome::Marker::written
                         : CarryOutcome::Marker::failed;
  }
  return outcome;
}

SignInCarry migrate_start_at_sign_in(platform::AutostartEntries& entries) {
  auto entry = entries.read(migrate_predecessor_entry);
  if (!entry) return {};
  // The entry goes first and its disabled mark only with it: when the entry
  // cannot be removed, the user's "off" stays in place beside it.
  if (auto removed = entries.remove(migrate_predecessor_entry); !removed && removed.error() != platform::error_file_not_found) {
    // An entry that vanished between the read and the removal counts as removed, so its choice is
    // still carried over.
    return {SignInCarry::Kind::message,
            fmt::format("Windows kept the Electron app's start-at-sign-in ({})", removed.error())};
  }
  // `entry` was read before the removal, so the disabled mark is still known here.
  return {entry->disabled ? SignInCarry::Kind::off : SignInCarry::Kind::on, {}};
}

void migrate_report(StatusLog& log, const CarryOutcome& outcome, platform::AutostartEntries* entries,
                    fw::Autostart* autostart) {
  log_migrate(log, outcome_line(outcome));
  if (outcome.marker == CarryOutcome::Marker::written) {
    log_migrate(log, "first run skipped: the Electron app already took this player through its own");
  } else if (outcome.marker == CarryOutcome::Marker::failed) {
    log_migrate(log, "first run NOT skipped: could not write the first-run marker");
  }
  // A missing predecessor folder does not rule out a leftover sign-in entry, so that case looks
  // too. An unresolved roaming folder or a later launch leaves the entry alone.
  const bool looked =
      outcome.kind == CarryOutcome::Kind::no_predecessor || outcome.kind == CarryOutcome::Kind::examined;
  if (looked && entries != nullptr) carry_sign_in(log, *entries, autostart);
}

}  // namespace plexa
