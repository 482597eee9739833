// The page proxy against the web double: a real client with the test web
// root, an in-memory credential store, fake time, and the status-log lines
// the calls wrote.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "online/devicekey.hpp"
#include "file_text.hpp"
#include "platform/fake_credentials.hpp"
#include "online/plhttp/mod.hpp"
#include "online/plhttp/rules.hpp"
#include "temp_dir.hpp"
#include "web_double_process.hpp"

namespace plexa::test {

// Gives tests a live client whose requests go to a local server process, and turns the
// callback-style proxy calls into blocking ones. SetUp fills one shared state object with the
// client, stores, clock and signing key, then hands it to the context that the calls use. An
// answer comes back through a promise the test waits on, while log lines gather in a list guarded
// by a mutex, since spawned threads may write them.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(web.started());
    auto settings = plhttp_client_settings();
    settings.trust.roots_pem = read_file_text(test_trust_dir / "web-root.pem");
    settings.trust.connect_to = {web.connect_to("127.0.0.1"), web.connect_to("localhost")};
    state->client = common::HttpsClient::create(settings).value();
    state->api_host = "127.0.0.1";
    state->sign_key.emplace(read_file_text(test_trust_dir / "request-signing.key"));
    state->sessions = SessionStore(store);
    state->device_keys = DeviceKeyStore(store);
    state->clock = clock;
    state->raw_device_name = [] { return std::optional<std::string>("Test <PC>"); };
    plhttp_set_cache_folder(*state, cache_dir());
    context.state = state;
    // The lambda holds its own shared pointer to the list instead of `this`, so a detached thread
    // that logs late still writes to live memory after the fixture is gone.
    context.log = [lines = log](std::string_view category, std::string_view message) {
      std::lock_guard lock(lines->mutex);
      lines->lines.push_back(fmt::format("[{}] {}", category, message));
    };
    context.spawn = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  }

  std::filesystem::path cache_dir() const { return dir.path() / "plexa-app" / "plhttp-cache"; }

  PlAnswer call(commands::PlRequest request) {
    // Sharing the promise makes the callback copyable, which a lambda owning a bare std::promise
    // is not. The callback must run exactly once: without it the wait below has no timeout, and a
    // second set_value throws.
    auto promise = std::make_shared<std::promise<PlAnswer>>();
    auto future = promise->get_future();
    plhttp_call(context, std::move(request), [promise](PlAnswer answer) { promise->set_value(std::move(answer)); });
    return future.get();
  }
  PlAnswer get(std::string path, std::map<std::string, std::string> headers = {}, std::uint64_t id = 0) {
    return call({id, "GET", "https://127.0.0.1" + path, std::move(headers), std::nullopt});
  }
  PlBodyAnswer body(std::uint64_t id) {
    auto promise = std::make_shared<std::promise<PlBodyAnswer>>();
    auto future = promise->get_future();
    plhttp_body(context, id, [promise](PlBodyAnswer answer) { promise->set_value(std::move(answer)); });
    return future.get();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(log->mutex);
    return log->lines;
  }
  // A stored session and the device registered at the double.
  void sign_in(const std::string& token) {
    store->entries["account-session.plexa-app"] = token;
    auto identity = devicekey_identity(*state);
    // A failed ASSERT returns from this helper only, so the calling test carries on unless it
    // checks for a fatal failure.
    ASSERT_TRUE(identity) << identity.error();
    ASSERT_TRUE(web.register_device(identity->public_key));
  }
  static std::string header(const PlAnswer& answer, std::string_view name) {
    for (const auto& pair : (*answer)["headers"]) {
      if (pair[0] == name) return pair[1];
    }
    return "<none>";
  }

  TempDir dir;
  // Declared after `dir`, whose path it needs, and so destroyed before that directory object.
  WebDoubleProcess web{dir.path() / "web"};
  std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
  std::shared_ptr<PlHttpState> state = std::make_shared<PlHttpState>();
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  PlHttpContext context;
};

}  // namespace plexa::test
