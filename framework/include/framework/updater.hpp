// The framework's updater: the release feed, the check of a downloaded
// installer's minisign signature and the start of the installer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/semver.hpp"

namespace plexa::fw {

// The feed's platform keys, looked for in this order.
inline constexpr std::string_view updater_platform_keys[] = {"linux-x86_64-classic", "linux-x86_64"};

// Time limits of the feed request and of the installer download.
inline constexpr long updater_check_timeout_seconds = 60;
inline constexpr long updater_connect_timeout_seconds = 60;
inline constexpr long updater_read_timeout_seconds = 60;
// The download stays in memory until its signature is checked, so it is capped.
inline constexpr std::uint64_t updater_download_max_bytes = 512ull * 1024 * 1024;

// What a check found: an update record. The host reads `version`; the rest
// goes back to the updater for the download and the installation.
struct UpdateRecord {
  std::string version;  // the announced version, leading 'v's dropped
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
  std::optional<std::string> pub_date;
  std::string notes;
};

inline constexpr std::string_view updater_no_valid_json = "Could not fetch a valid release JSON from the remote";

// Reads the feed's answer (status and body) for a program at `current`:
// nothing when there is no newer version (status 204, or a version that is
// not greater), the record of a newer one, or the check's error text.
[[nodiscard]] std::expected<std::optional<UpdateRecord>, std::string> updater_read_feed(
    long status, std::string_view body, const common::SemVer& current);

// Whether `text` is a date-time in RFC 3339 form.
[[nodiscard]] bool updater_is_rfc3339(std::string_view text);

// The `version:` field among the trusted comment's tab-separated fields must
// equal the announced version (as semantic versions, or as texts when either
// does not parse).
[[nodiscard]] std::expected<void, std::string> updater_check_signed_version(std::string_view trusted_comment,
                                                                            std::string_view announced);

// The full check of downloaded bytes: the build's key (the Base64 of its
// public-key file; empty: every update is refused), the feed's signature,
// the signature itself, then the signed version.
[[nodiscard]] std::expected<void, std::string> updater_verify(std::string_view pubkey_base64,
                                                              std::string_view signature_base64,
                                                              common::ByteView bytes, std::string_view announced);

inline constexpr std::string_view updater_no_key_text =
    "this build has no update signing key, so it installs no update";

// "Download request failed with status: 404 Not Found".
[[nodiscard]] std::string updater_status_text(long status);

}  // namespace plexa::fw
