// The framework's updater: the release feed, the check of a downloaded
// installer's minisign signature and the start of the installer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

namespace plexa::fw {

// The updater's web access (https only). The program's one is built on the
// common HTTPS client; tests give their own.
class UpdaterTransport {
 public:
  virtual ~UpdaterTransport() = default;

  struct FeedAnswer {
    long status = 0;
    std::string body;
  };
  // GET with `Accept: application/json`, within the check's time limit.
  virtual std::expected<FeedAnswer, std::string> get_feed(const std::string& url) = 0;

  struct DownloadHooks {
    // Once, when the answer's head is in: its status and its Content-Length
    // header as sent (nothing when absent).
    std::function<void(long status, const std::optional<std::string>& content_length)> on_head;
    // Each piece of the body; false stops the transfer.
    std::function<bool(common::ByteView chunk)> on_chunk;
    // Polled while the transfer waits for data: true stops it.
    std::function<bool()> stopped;
  };
  // GET with `Accept: application/octet-stream`, with the connect and read
  // limits and no limit on the whole. Answers the status.
  virtual std::expected<long, std::string> download(const std::string& url, const DownloadHooks& hooks) = 0;
};

// The total of a download: a Content-Length of decimal digits only (no sign)
// that fits 64 bits, else nothing.
[[nodiscard]] std::optional<std::uint64_t> updater_content_length(const std::optional<std::string>& header);

// Asks the feed at `endpoint` (an https address) for a version newer than
// `current`.
[[nodiscard]] std::expected<std::optional<UpdateRecord>, std::string> updater_check(
    UpdaterTransport& transport, const std::string& endpoint, const common::SemVer& current);

struct DownloadProgress {
  // Each received piece: its length and the download's total.
  std::function<void(std::size_t length, std::optional<std::uint64_t> total)> on_chunk;
  // Polled between pieces: true stops the download.
  std::function<bool()> stopped;
};

// Downloads the record's installer (at most updater_download_max_bytes) and
// checks it with updater_verify against `pubkey_base64`.
[[nodiscard]] std::expected<common::Bytes, std::string> updater_download(UpdaterTransport& transport,
                                                                        const UpdateRecord& record,
                                                                        std::string_view pubkey_base64,
                                                                        const DownloadProgress& progress);

// ---- the installer ---------------------------------------------------------

// The installer's arguments: "/P", "/UPDATE", on the relaunch path "/R",
// "/ARGS" and the program's own arguments, then "--pl-updated".
[[nodiscard]] std::vector<std::string> updater_installer_args(bool relaunch,
                                                              const std::vector<std::string>& own_args);

// Prefix of the update folders under the local data folder; the next start
// removes what is left of them.
inline constexpr std::string_view updater_folder_prefix = "update-";
inline constexpr std::string_view updater_installer_name = "pl-installer";

// A verified installer written out and opened for running.
struct StagedInstaller {
  std::filesystem::path folder;  // fresh, 0700
  int fd = -1;                   // read-only descriptor of the written file
  StagedInstaller() = default;
  StagedInstaller(StagedInstaller&& other) noexcept;
  StagedInstaller& operator=(StagedInstaller&&) = delete;
  ~StagedInstaller();
};

// Writes the installer into a fresh 0700 folder under `local_data`: an ELF
// program as it is, or the one regular file of a ZIP archive (by content,
// under a fixed name; entry names are never used). Anything else is refused.
[[nodiscard]] std::expected<StagedInstaller, std::string> updater_stage(const std::filesystem::path& local_data,
                                                                       common::ByteView bytes);

// Starts the staged file from its descriptor, in a session of its own, with
// `args` (never through a shell). Answers the child's process id.
[[nodiscard]] std::expected<int, std::string> updater_spawn(const StagedInstaller& staged,
                                                           const std::vector<std::string>& args);

// Removes update folders left under `local_data` by earlier runs.
void updater_remove_stale(const std::filesystem::path& local_data);

}  // namespace plexa::fw
