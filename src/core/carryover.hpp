// Carry-over from the predecessor app on this program's first launch: its
// four settings files into the page file store, the first-run marker when it
// had already taken the player through its own first run, and its
// start-at-sign-in choice (its entry is removed so that only one app starts
// at sign-in). Best effort: every outcome is a status line under `migrate`,
// none stops the program.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/services.hpp"
#include "platform/autostart_entries.hpp"
#include "core/status.hpp"

namespace plexa {

// The predecessor's folder in the user's roaming application-data folder.
inline constexpr std::string_view migrate_predecessor_folder = "Plexa";
// The predecessor's start-at-sign-in entry.
inline constexpr std::string_view migrate_predecessor_entry = "plexa-app";
inline constexpr std::string_view migrate_marker_name = "account-invite.json";
inline constexpr std::string_view migrate_marker_text = R"({"invited":true})";
inline constexpr std::uintmax_t migrate_file_max_bytes = 0x100000;

struct CarryLeft {
  std::string file;
  std::string reason;
  friend bool operator==(const CarryLeft&, const CarryLeft&) = default;
};

// What the file half found and did, kept for the reporting half.
struct CarryOutcome {
  enum class Kind { no_roaming_folder, not_first_launch, no_predecessor, examined };
  enum class Marker { not_attempted, written, failed };
  Kind kind = Kind::no_predecessor;
  std::string roaming_error;         // no_roaming_folder
  std::vector<std::string> carried;  // examined
  std::vector<CarryLeft> left;       // examined
  Marker marker = Marker::not_attempted;
};

// The file half (before the status log exists; logs nothing). `roaming` is
// the user's roaming application-data folder or the error resolving it;
// `store_dir` the page file store.
CarryOutcome migrate_files(const std::expected<std::filesystem::path, std::string>& roaming,
                           const std::filesystem::path& store_dir);

// The predecessor's start-at-sign-in choice, taken over: its entry is
// removed, and its choice is answered.
struct SignInCarry {
  enum class Kind { nothing, on, off, message };
  Kind kind = Kind::nothing;
  std::string message;
};
SignInCarry migrate_start_at_sign_in(platform::AutostartEntries& entries);

// The reporting half: the outcome's lines under `migrate`, then, after an
// examination or when there was no predecessor folder, the start-at-sign-in
// carry-over, which turns this app's own start at sign-in on through
// `autostart` when the predecessor had it on. Without `entries` (no desktop
// facility registered) there is no predecessor entry to look at.
void migrate_report(StatusLog& log, const CarryOutcome& outcome, platform::AutostartEntries* entries,
                    fw::Autostart* autostart);

}  // namespace plexa
