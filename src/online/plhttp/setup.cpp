// The proxy state as the build makes it: its API host and signing key are
// build inputs.
#include <fmt/format.h>

#include "core/web_client.hpp"
#include "plexa/trust_anchors.hpp"
#include "online/plhttp/mod.hpp"

namespace plexa {

std::expected<std::shared_ptr<PlHttpState>, std::string> plhttp_state_new(
    std::shared_ptr<platform::CredentialStore> credentials) {
  auto client = web_client(plhttp_client_settings());
  if (!client) return std::unexpected(std::string("pl http client"));
  auto state = std::make_shared<PlHttpState>();
  state->client = std::move(*client);
  state->api_host = std::string(trust::api_host);
  if (!trust::request_signing_key.empty()) state->sign_key.emplace(trust::request_signing_key);
  state->sessions = SessionStore(credentials);
  state->device_keys = DeviceKeyStore(std::move(credentials));
  return state;
}

}  // namespace plexa
