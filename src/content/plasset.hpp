// The asset scheme `plasset`: the intro video, and rank, rune, champion,
// item, spell and splash images, from the application's own files, a
// verified disk cache or the network (the product's site, Riot's Data
// Dragon). Requests never hold a pool thread while they wait for the
// network, and the Data Dragon resolution and the intro download each run
// once at a time, with later requests waiting for their result.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/https.hpp"
#include "common/json.hpp"
#include "framework/app.hpp"
#include "framework/scheme.hpp"

namespace plexa {

struct DdragonData {
  std::string version;
  std::shared_ptr<const std::map<std::string, std::string>> spells;
  std::shared_ptr<const std::map<std::string, std::string>> runes;
};

enum class PlassetOutcome { bundled, served, missing, refused };

struct PlassetState {
  // The disk cache's folder; empty: no disk cache (nothing is read or kept,
  // every answer comes from the app's own assets or the network).
  std::filesystem::path root;
  std::shared_ptr<common::HttpsClient> client;
  // "https://" and Riot's Data Dragon host.
  std::string ddragon_base;
  // The intro's address, expected digest (empty: no intro) and size cap.
  std::string intro_url;
  std::string intro_sha256;
  std::uint64_t intro_max_bytes = 0;
  // The application's own files (the bundle asset source), by key.
  std::function<std::optional<std::string>(std::string_view key)> own_assets;
  // Runs work on the pool.
  std::function<void(std::function<void()>)> post;

  std::mutex patch_mutex;
  std::optional<std::string> patch;

  std::mutex ddragon_mutex;
  std::optional<DdragonData> ddragon;
  bool resolving = false;
  std::vector<std::function<void(std::optional<DdragonData>)>> ddragon_waiting;

  std::mutex intro_mutex;
  bool intro_busy = false;
  std::vector<std::function<void()>> intro_waiting;

  std::mutex log_mutex;
  std::set<std::string> log_keys;
  std::atomic<std::uint32_t> log_failures{0};
};

// The intro's cache and download name: "pl-intro-{first 12 digest digits}.mp4".
[[nodiscard]] std::string plasset_intro_name(std::string_view intro_sha256);
// The asset client: User-Agent, 8 s to connect, 60 s in all.
[[nodiscard]] std::expected<std::shared_ptr<common::HttpsClient>, std::string> plasset_client(
    const common::HttpsTrust& trust);

// One request by its path (percent-encoding kept, query removed); `respond`
// runs once, on any thread.
void plasset_handle(const fw::App& app, const std::shared_ptr<PlassetState>& state, std::string path,
                    std::function<void(fw::SchemeResponse)> respond);
// The scheme's handler: answers an icon already in the cache at once, on
// the calling thread, and hands every other request to the pool.
void plasset_scheme_handler(const fw::App& app, fw::SchemeRequest request, fw::SchemeResponder responder);

[[nodiscard]] bool plasset_name_ok(std::string_view name);
[[nodiscard]] bool plasset_sniff(std::string_view name, std::string_view bytes);
[[nodiscard]] std::map<std::string, std::string> plasset_read_summoner(const common::Json& value);
[[nodiscard]] std::map<std::string, std::string> plasset_read_runes(const common::Json& value);
// A Data Dragon version this program puts into paths and addresses.
[[nodiscard]] bool plasset_version_ok(std::string_view version);
[[nodiscard]] std::optional<std::string> plasset_ddragon_url(std::string_view ddragon_base, std::string_view kind,
                                                             std::string_view name, const DdragonData& data);
[[nodiscard]] bool plasset_version_order(std::string_view a, std::string_view b);
// The version chosen from Data Dragon's list for a patch.
[[nodiscard]] std::optional<std::string> plasset_choose_version(const std::vector<std::string>& versions,
                                                                const std::optional<std::string>& patch);
[[nodiscard]] std::expected<void, std::string> plasset_write_cache_file(const std::filesystem::path& path,
                                                                        std::string_view bytes);

// The state setup puts into `Core`: the cache under the local data folder
// (no disk cache without one; the temporaries of writes that a kill ended are
// removed), the asset client ("asset http client" when it cannot be built),
// the build's hosts and intro digest.
[[nodiscard]] std::expected<std::shared_ptr<PlassetState>, std::string> plasset_state(
    const fw::App& app, const std::optional<std::filesystem::path>& local_dir);

// The command: null, or the refusal text.
[[nodiscard]] std::expected<void, std::string> assets_set_patch(PlassetState& state, std::string_view patch);

}  // namespace plexa
