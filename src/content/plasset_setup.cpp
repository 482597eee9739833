// The asset scheme's state as setup builds it, from the build's hosts and
// the intro's digest.
#include <fmt/format.h>

#include "common/files.hpp"
#include "core/web_client.hpp"
#include "content/plasset.hpp"
#include "plexa/trust_anchors.hpp"
#include "content/webbundle/assets.hpp"

namespace plexa {

std::expected<std::shared_ptr<PlassetState>, std::string> plasset_state(const fw::App& app,
                                                                        const std::optional<std::filesystem::path>& local_dir) {
  auto client = plasset_client(web_client_trust());
  if (!client) return std::unexpected(std::string("asset http client"));
  auto state = std::make_shared<PlassetState>();
  if (local_dir) {
    state->root = *local_dir / "plasset";
    common::remove_stale_temporaries_below(state->root);
  }
  state->client = std::move(*client);
  state->ddragon_base = fmt::format("https://{}", trust::ddragon_host);
  state->intro_sha256 = std::string(trust::intro_sha256);
  state->intro_url = fmt::format("https://{}/app-media/{}", trust::media_host, plasset_intro_name(trust::intro_sha256));
  state->intro_max_bytes = trust::intro_max_bytes;
  // The provider is looked up on each call and asked for its current table there, so a live bundle
  // installed after setup is used from the next request on. The lookup ends the program if no
  // provider was registered, which makes registration a precondition of the first request.
  state->own_assets = [](std::string_view key) { return webbundle::BundleAssets(webbundle_provider()).get(key); };
  // The lambda holds its own copy of `app`, because the state is shared and can outlive the
  // reference passed to this function.
  state->post = [app](std::function<void()> work) { app.spawn_task(std::move(work)); };
  return state;
}

}  // namespace plexa
