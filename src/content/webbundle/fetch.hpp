// The web bundles on the network: the bundle client, the capped fetch, the
// check of the signed feed with its decision, and the download task. Network
// waits never hold a pool thread: each exchange reports back through a
// callback, and the work after it is posted to the pool again.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/https.hpp"
#include "common/json.hpp"
#include "content/webbundle/runtime.hpp"

namespace plexa::webbundle {

// Stops a download at its next network wait (or between two files).
class DownloadAbort {
 public:
  void abort();
  [[nodiscard]] bool aborted() const;
  // Registers the exchange now waited for; false (and cancelled at once)
  // when the download was aborted already.
  bool watch(const common::HttpsCancel& exchange);

 private:
  mutable std::mutex mutex_;
  bool aborted_ = false;
  common::HttpsCancel current_;
};

// Moves a folder as renameat2 does with `flags` (0: a plain rename); answers
// 0 or the errno.
using FolderRename =
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags)>;

struct DownloadCounters {
  std::uint64_t files_downloaded = 0;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t files_copied = 0;
  std::uint64_t files_kept = 0;
};

struct DownloadInputs {
  std::filesystem::path folder;
  ShellInfo shell;
  std::vector<TrustedKey> keys;
  std::string version;
  FeedEntry entry;
  std::vector<std::filesystem::path> installed;
  // The channel base without its final "/" and the client of this download.
  std::string base;
  std::shared_ptr<common::HttpsClient> client;
  std::shared_ptr<DownloadAbort> abort;
  // The asset source, which may be serving the folder being replaced.
  std::shared_ptr<WebBundleProvider> provider;
  // Runs work on the pool.
  std::function<void(std::function<void()>)> post;
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

struct DownloadOutcome {
  Manifest manifest;
  DownloadCounters counters;
};

// The reply of a download task: its outcome, or its failure text; `aborted`
// when it stopped because it was aborted.
struct DownloadReply {
  std::expected<DownloadOutcome, std::string> result;
  bool aborted = false;
};

}  // namespace plexa::webbundle

namespace plexa {

inline constexpr std::string_view bundle_user_agent = "Plexa-desktop";

// The channel's base, "https://{api host}/releases/bundle[-test]/".
[[nodiscard]] std::string webbundle_channel_base(std::string_view api_host, std::string_view channel);
// Sets the User-Agent of a client's settings.
common::HttpsClientSettings& http_client_user_agent(common::HttpsClientSettings& settings);
// The base without its final "/" and a bundle client, for exactly one of the
// two channel bases on `api_host`.
[[nodiscard]] std::expected<std::pair<std::string, std::shared_ptr<common::HttpsClient>>, std::string>
webbundle_feed_base(std::string_view base_url, std::string_view api_host, const common::HttpsTrust& trust);

// The body, or nothing for 404, or the failure text; `done` runs on the
// client's thread.
using FetchDone = std::function<void(std::expected<std::optional<std::string>, std::string>)>;
void webbundle_fetch_bounded(const std::shared_ptr<common::HttpsClient>& client, const std::string& url,
                             std::uint64_t cap, const std::shared_ptr<webbundle::DownloadAbort>& abort,
                             FetchDone done);

// The PC's bucket 0-99 for one version.
[[nodiscard]] std::uint32_t webbundle_rollout_bucket(std::string_view install_id, std::string_view version);
[[nodiscard]] bool webbundle_entry_eligible(const webbundle::ShellInfo& shell, const std::vector<std::string>& killed,
                                            const std::map<std::string, std::string>& bad,
                                            const webbundle::FeedEntry& entry);

// Steps of the check after the fetch, under the runtime lock: the answer, or
// the refusal (stored as the last refusal; the caller logs it).
struct CheckVerdict {
  std::expected<common::OrderedJson, std::string> answer;
  bool refused = false;
};
[[nodiscard]] CheckVerdict webbundle_check_feed(webbundle::WebBundleRuntime& runtime,
                                                const std::optional<std::string>& body);

[[nodiscard]] webbundle::FolderRename webbundle_system_rename();
// Puts a complete, verified `incoming` folder in the place of `target`.
[[nodiscard]] std::expected<void, std::string> webbundle_install_folder(const std::filesystem::path& incoming,
                                                                      const std::filesystem::path& target,
                                                                      const std::string& version,
                                                                      const webbundle::FolderRename& rename,
                                                                      const webbundle::WebBundleProvider& provider);

// The background download; `reply` runs once, on the pool.
void webbundle_download_task(webbundle::DownloadInputs inputs, std::function<void(webbundle::DownloadReply)> reply);

// The id of a new download.
[[nodiscard]] std::uint64_t webbundle_next_download_id(webbundle::WebBundleRuntime& runtime);
// Puts a new download into the slot and aborts the one it replaces; answers
// the earlier task the new one must wait for before it starts (none: start
// at once).
[[nodiscard]] std::shared_ptr<webbundle::DownloadStopped> webbundle_register_download(
    webbundle::WebBundleRuntime& runtime, webbundle::RunningDownload download);
// Takes the running download out of the slot and aborts it; whether there
// was one.
bool webbundle_pause_download(webbundle::WebBundleRuntime& runtime);

// The download command's end, on the pool: empties the slot when it still
// holds this download, stages a success and cleans up; the command's answer.
[[nodiscard]] std::expected<std::string, std::string> webbundle_download_finished(
    const fw::App& app, webbundle::WebBundleRuntime& runtime, std::uint64_t id, const std::string& version,
    webbundle::DownloadReply reply);

}  // namespace plexa
