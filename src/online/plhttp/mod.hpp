// The page proxy to the product's web API: `pl_http` (rules, session
// placeholder, signing, disk cache, held refusals), `pl_http_body` and
// `pl_http_cancel`. Every status-log line it writes has the category "pl".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "manifest/commands/args.hpp"
#include "common/json.hpp"
#include "framework/app.hpp"
#include "online/plhttp/state.hpp"

namespace plexa {

struct Core;

using PlAnswer = std::expected<common::OrderedJson, std::string>;
using PlBodyAnswer = std::expected<std::string, std::string>;

// One `pl_http` call; `done` runs once, on a pool thread or at once.
void plhttp_call(const PlHttpContext& context, commands::PlRequest request, std::function<void(PlAnswer)> done);
// `pl_http_body`: the kept-back body of `id`, once.
void plhttp_body(const PlHttpContext& context, std::uint64_t id, std::function<void(PlBodyAnswer)> done);
// `pl_http_cancel`: stops the send of `id` and drops its kept-back body.
void plhttp_cancel(PlHttpState& state, std::uint64_t id);

// Takes the disk-cache folder into use (once, at start); clearing it of what
// no call can use asks the credential store, which start-up does off the
// main thread (plhttp_cache_clear_leftovers).
void plhttp_set_cache_folder(PlHttpState& state, std::filesystem::path folder);

// The settings of the proxy's client: user agent "Plexa-desktop", connect
// 10 s, total 120 s, redirects followed only within the API's origin (10).
common::HttpsClientSettings plhttp_client_settings();

// The proxy state of a program: its client, the build's API host and
// signing key, the session's credential store (Secret Service, else the file
// store in `credentials_folder`). Errors: "pl http client".
std::expected<std::shared_ptr<PlHttpState>, std::string> plhttp_state_new(
    std::shared_ptr<platform::CredentialStore> credentials);
// The folder of the file store: the local data folder's sibling
// "plexa-app-credentials", so that removing the data folders keeps the
// device's identity.
std::filesystem::path plhttp_credentials_folder(const std::filesystem::path& local_data_folder);

// The context of the program's calls: `Core`'s status log and the app's pool.
PlHttpContext plhttp_context(const fw::App& app, const std::shared_ptr<Core>& core);

}  // namespace plexa
