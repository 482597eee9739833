/*
 * Carries a page's HTTP call from check to reply without a thread waiting on the network.
 * plhttp_call checks the request, answers a held refusal from memory, puts in the stored session
 * and looks up a cache record; send signs and starts it, and after_head sorts the answer by status
 * and path. A call ends in answer or fail, which invoke its done callback. A body kept back under
 * a non-zero id stays in the state's bodies map until plhttp_body takes it or plhttp_cancel drops
 * it. Calls share the in_flight and bodies maps, each under its own mutex.
 */
#include "online/plhttp/mod.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>

#include "manifest/commands/commands.hpp"
#include "online/devicekey.hpp"
#include "core/core.hpp"
#include "online/plhttp/cache.hpp"
#include "online/plhttp/rules.hpp"

namespace plexa {

namespace {

// A call's milliseconds and the age of a held refusal count time asleep.
using Clock = common::BootClock;
using common::OrderedJson;

// Both are compared with the whole path, not as prefixes. Their answers change the session store,
// so may_block_after_head has to name them as well.
constexpr std::string_view device_poll_path = "/v1/auth/device/poll";
constexpr std::string_view signout_path = "/v1/account/signout";

std::chrono::milliseconds since(PlHttpState& state, Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->boot_now() - start);
}

// One pl_http call, carried across its waits.
struct Call {
  PlHttpContext context;
  std::function<void(PlAnswer)> done;
  // Zero when the page wants the body together with the head. Such a call is entered in neither
  // in_flight nor bodies, so it cannot be cancelled by id.
  std::uint64_t id = 0;
  // Tells apart calls that reuse an id. If id 7 is started as serial 1 and again as serial 2, the
  // end of the first finds serial 2 in the map and leaves that handle alone.
  std::uint64_t serial = 0;
  // Set when the cancellable send has ended; under the in_flight mutex.
  bool send_ended = false;
  Clock::time_point start;
  // Unix milliseconds, used as the signed timestamp. Durations are counted from `start` instead,
  // since the wall clock can be set while a call runs.
  std::uint64_t t0 = 0;
  std::string label;

  PlChecked checked;
  // Once plhttp_call has rewritten the session header, this can hold the real token, so it must
  // not be logged or sent back to the page.
  PlHeaders forwarded;
  std::optional<std::string> page_etag;
  bool recommend = false;
  // The held-refusal keys (recommendation calls only).
  std::string pass_key;
  std::string lobby_key;
  Clock::time_point outcome_start;
  // For the outcome line (recommendation calls only).
  std::string pass_text;
  bool app_version_sent = false;
  // The stored token, when the request carries it.
  std::optional<std::string> token;
  // Null when the call carries no token or the key could not be loaded; the request then goes out
  // without a device signature.
  std::shared_ptr<const DeviceKey> device_key;
  std::optional<std::filesystem::path> cache_file;
  std::optional<Cached> record;
  bool resent = false;
  // The answer whose body is being read here.
  common::HttpsExchange exchange;
  // The body, when it was read together with the head.
  std::optional<std::expected<std::string, std::string>> early_body;

  PlHttpState& state() const { return *context.state; }
  void log(std::string_view message) const { context.log("pl", message); }
};
using CallPtr = std::shared_ptr<Call>;

// Status polls get no request line.
bool has_request_line(const Call& call) { return call.label.find("/v1/status") == std::string::npos; }

void request_line(const Call& call, std::string_view outcome) {
  if (!has_request_line(call)) return;
  call.log(fmt::format("{} -> {}", call.label, outcome));
}

// Ends the call with an error, so callers return straight after it. The text is taken by value
// because the log line reads it before it is moved into the reply.
void fail(const CallPtr& call, std::string text) {
  request_line(*call, fmt::format("failed after {} ms: {}", since(call->state(), call->start).count(), text));
  call->done(std::unexpected(std::move(text)));
}

// Ends the call with a status, headers and a body. A null body tells the page that none comes with
// this answer: it is either kept back for plhttp_body or, for a 304, already held by the page.
void answer(const CallPtr& call, long status, const PlHeaders& headers, std::optional<std::string> body) {
  OrderedJson record = OrderedJson::object();
  record["status"] = status;
  OrderedJson list = OrderedJson::array();
  // A list of pairs rather than an object, so the order of the headers and any repeated names
  // survive.
  for (const auto& [name, value] : headers) list.push_back({name, value});
  record["headers"] = std::move(list);
  // The log line needs the body's size, so it has to come before the body is moved into the
  // record.
  if (has_request_line(*call)) {
    const auto ms = since(call->state(), call->start).count();
    const bool from_cache = plhttp_header(headers, "x-pl-cache").has_value();
    call->log(body ? fmt::format(FMT_COMPILE("{} -> {} ({} bytes{}, {} ms to headers)"), call->label, status,
                                 body->size(), from_cache ? ", from the disk cache (304)" : "", ms)
                   : fmt::format(FMT_COMPILE("{} -> {} (body streamed, {} ms to headers)"), call->label, status, ms));
  }
  record["body"] = body ? OrderedJson(std::move(*body)) : OrderedJson(nullptr);
  call->done(std::move(record));
}

void outcome(const Call& call, std::optional<long> status, std::string_view error) {
  if (!call.recommend) return;
  call.log(plhttp_outcome_line(call.checked.method, call.checked.url.path, status, error,
                               since(call.state(), call.outcome_start), call.pass_text, call.app_version_sent));
}

// Declared ahead because the two call each other: the end of a send leads to after_head, which may
// send once more.
void send(const CallPtr& call, std::optional<std::string> etag, std::uint64_t ts, bool cancellable);
void after_head(const CallPtr& call, std::expected<common::HttpsAnswer, std::string> answer);

// Reads the whole body of the call's answer as text, then `then` on the pool.
void read_text(const CallPtr& call, std::string content_type, std::function<void(std::string)> then) {
  // A body already taken with the head is handed on at once, on the calling thread. A failed read
  // ends the whole call, even though the status is known by then.
  if (call->early_body) {
    auto raw = std::move(*call->early_body);
    call->early_body.reset();
    if (!raw) return fail(call, fmt::format("pl_http body: {}", raw.error()));
    return then(common::https_body_text(*raw, content_type));
  }
  call->exchange.read_body([call, content_type = std::move(content_type),
                            then = std::move(then)](std::expected<std::string, std::string> raw) mutable {
    call->context.spawn([call, content_type = std::move(content_type), then = std::move(then),
                         raw = std::move(raw)]() mutable {
      // Gives the connection up before the text is worked on, so that it is not held during a
      // store or cache write.
      call->exchange = {};
      if (!raw) return fail(call, fmt::format("pl_http body: {}", raw.error()));
      then(common::https_body_text(*raw, content_type));
    });
  });
}

// Remembers a refusal that repeating the request would not change. A 422 counts by its path and
// request body, a 402 by its path and pass. A 402 without a pass is not held, so the empty-pass
// key that plhttp_call may look up is never filled.
void hold_refusal(const Call& call, long status, const std::string& body) {
  std::string key;
  std::string_view name;
  const auto pass = plhttp_header(call.forwarded, "x-pl-pass");
  if (status == 422 && body.find("draft_no_lane") != std::string::npos) {
    key = call.lobby_key;
    name = "request (no lane in this lobby)";
  } else if (status == 402 && pass && !pass->empty()) {
    key = call.pass_key;
    name = "pass";
  } else {
    return;
  }
  call.log(fmt::format("{} {} will not be asked again for {} s with the same {}", call.checked.method,
                       call.checked.url.path, plhttp_held_for.count(), name));
  plhttp_held_insert(call.state(), key, HeldRefusal{call.state().clock->boot_now(), status, body});
}

// Keeps the session token from the page: a non-empty token in a 200 answer goes into the store,
// and the placeholder takes its place in the body. Other statuses, and text that is not JSON, pass
// through as they came.
void device_poll_answer(const CallPtr& call, long status, PlHeaders headers, std::string body) {
  if (status == 200) {
    OrderedJson parsed = OrderedJson::parse(body, nullptr, false);
    if (!parsed.is_discarded()) {
      if (parsed.is_object()) {
        auto token = parsed.find("token");
        if (token != parsed.end() && token->is_string() && !token->get<std::string>().empty()) {
          const std::string value = token->get<std::string>();
          *token = std::string(plhttp_session_placeholder);
          // When the store refuses the token, the call fails instead of handing the page a
          // placeholder with no session behind it.
          if (auto stored = call->state().sessions.set(value); !stored) {
            return fail(call, fmt::format("pl_http: could not store the session in {}: {}",
                                          call->state().sessions.name(), stored.error()));
          }
        }
      }
      body = parsed.dump();
    }
  }
  answer(call, status, headers, std::move(body));
}

void after_head(const CallPtr& call, std::expected<common::HttpsAnswer, std::string> head) {
  PlHttpState& state = call->state();
  if (!head) {
    // The second send is not registered for cancelling, so only the first is reported as cancelled
    // in the outcome line.
    if (head.error() == "cancelled" && !call->resent) {
      outcome(*call, std::nullopt, "cancelled");
      return fail(call, "pl_http: cancelled");
    }
    const std::string text = fmt::format("pl_http: {}", head.error());
    outcome(*call, std::nullopt, text);
    return fail(call, text);
  }
  const long status = head->head.status;
  // One re-send without the cache record when the server fails a
  // conditional request.
  if (call->record && status >= 500 && status <= 599 && !call->resent) {
    // Without the record the second request is unconditional, and a later 304 is not answered from
    // the cache. cache_file stays set, so a 200 with an ETag still writes a fresh record.
    call->resent = true;
    call->record.reset();
    // The larger of the two times keeps the signed timestamp from going backwards. With t0 at 5000
    // and a clock set back to 4000, 5000 is used again.
    return send(call, std::nullopt, std::max(call->t0, state.clock->now_unix_ms()), false);
  }
  outcome(*call, status, "");
  call->exchange = std::move(head->exchange);
  const common::HttpsHead& server = head->head;

  PlHeaders headers;
  // Only listed headers reach the page, and one whose value is not a valid header value is left
  // out.
  for (const auto& [name, value] : server.headers) {
    if (std::ranges::find(plhttp_answer_headers, name) != plhttp_answer_headers.end() && plhttp_pass_header(value)) {
      headers.emplace_back(name, value);
    }
  }
  const std::string& path = call->checked.url.path;
  // Runs for whatever status the server gave, so a refused sign-out also clears the session and
  // the account records here. A request that got no answer has returned above and leaves both in
  // place.
  if (path == signout_path) {
    state.sessions.remove();
    plhttp_cache_forget_accounts(state);
  }
  const std::string server_type(server.header("content-type").value_or(""));

  if (status == 304 && call->record) {
    call->exchange = {};
    headers.emplace_back("x-pl-etag", call->record->etag);
    // The page's own ETag decides what it gets. If it names the same version as the record, a bare
    // 304 is enough; otherwise the page sees a 200 with the stored body and never learns of the
    // revalidation by status.
    if (call->page_etag == call->record->etag) {
      headers.emplace_back("x-pl-cache", "page-has-it");
      return answer(call, 304, headers, std::nullopt);
    }
    // The record's type belongs to the stored body, so a type sent with the 304 is removed first;
    // otherwise the list would hold two.
    std::erase_if(headers, [](const auto& h) { return h.first == "content-type"; });
    headers.emplace_back("content-type", call->record->content_type);
    headers.emplace_back("x-pl-cache", "revalidated");
    return answer(call, 200, headers, std::move(call->record->body));
  }
  // Read here even under a non-zero id, so the error text travels with the answer. For id 7
  // nothing is put into bodies, and a later plhttp_body for 7 finds no such request.
  if (status >= 400 && status <= 499) {
    return read_text(call, server_type, [call, status, headers](std::string body) {
      call->log(fmt::format("{} {} -> {}: {}", call->checked.method, call->checked.url.path, status,
                            plhttp_body_excerpt(body)));
      if (call->recommend) hold_refusal(*call, status, body);
      answer(call, status, headers, std::move(body));
    });
  }
  if (path == device_poll_path) {
    return read_text(call, server_type, [call, status, headers](std::string body) {
      device_poll_answer(call, status, headers, std::move(body));
    });
  }

  const auto etag = server.header("etag");
  const bool etag_usable = etag && plhttp_pass_header(*etag);
  // This type goes into the cache record, where it must be fit to send as a header. The text
  // conversion below keeps using server_type, as the server gave it.
  const std::string content_type =
      server.header("content-type") && plhttp_pass_header(server_type) ? server_type : "application/json";
  std::optional<CachePlan> plan;
  // Without a usable ETag a record could not be revalidated, so none is planned. The ETag is also
  // given to the page, which can name it in its next request.
  if (call->checked.method == "GET" && status == 200 && etag_usable && call->cache_file) {
    plan = CachePlan{*call->cache_file, std::string(*etag), content_type};
    headers.emplace_back("x-pl-etag", std::string(*etag));
  }
  if (call->id != 0) {
    {
      // The entry must be in place before the answer goes out, because the page may ask for the
      // body as soon as it has the head. An older entry under the same id is replaced.
      std::lock_guard lock(state.bodies_mutex);
      state.bodies[call->id] = PendingBody{std::move(call->exchange), server_type, std::move(plan)};
    }
    return answer(call, status, headers, std::nullopt);
  }
  read_text(call, server_type, [call, status, headers, plan = std::move(plan)](std::string body) {
    if (plan) plhttp_cache_write(*plan, body);
    answer(call, status, headers, std::move(body));
  });
}

// The send has ended: its cancel handle goes, unless a newer call under the
// same id has put its own there. A send that ends before its handle was
// registered keeps it from being registered at all.
void leave_in_flight(Call& call) {
  if (call.id == 0) return;
  PlHttpState& state = call.state();
  std::lock_guard lock(state.in_flight_mutex);
  call.send_ended = true;
  auto found = state.in_flight.find(call.id);
  if (found != state.in_flight.end() && found->second.call == call.serial) state.in_flight.erase(found);
}

// Whether step 19 will read this answer's whole body here (so it may be read
// with the head): not for a 304 answered from the cache, a server error that
// is sent once more, or an answer kept back for pl_http_body.

bool body_read_with_head(const Call& call, const std::expected<common::HttpsAnswer, std::string>& head) {
  // These tests follow the branches of after_head and must change along with them. A true for an
  // answer that after_head keeps back would use up the body here and leave plhttp_body an exchange
  // that has already been read.
  if (!head) return false;
  const long status = head->head.status;
  if (call.record && status >= 500 && status <= 599 && !call.resent) return false;
  if (call.record && status == 304) return false;
  if (status >= 400 && status <= 499) return true;
  if (call.checked.url.path == device_poll_path) return true;
  return call.id == 0;
}

// Whether the rest of the call may wait on the credential store or write a
// cache file.
bool may_block_after_head(const Call& call, const std::expected<common::HttpsAnswer, std::string>& head) {
  if (!head) return false;
  const std::string& path = call.checked.url.path;
  if (path == signout_path || path == device_poll_path) return true;
  const bool cacheable = call.checked.method == "GET" && head->head.status == 200 && call.cache_file &&
                         head->head.header("etag").has_value();
  // A body below the minimum size is not written, so it need not leave the client's thread. Bodies
  // kept back under an id are written later, by plhttp_body on the pool.
  return cacheable && call.early_body && *call.early_body && (*call.early_body)->size() >= plhttp_cache_min_body;
}

void send(const CallPtr& call, std::optional<std::string> etag, std::uint64_t ts, bool cancellable) {
  PlHttpState& state = call->state();
  SignInput input;
  input.method = call->checked.method;
  input.url = call->checked.url.href;
  input.target = call->checked.target;
  input.body = call->checked.body;
  // Copied, not moved, because a second send builds and signs its request from the same fields.
  input.headers = call->forwarded;
  input.device_key = call->device_key;
  input.ts = ts;
  input.etag = std::move(etag);
  auto request = devicekey_sign_request(state, input);
  auto cancel = state.client->start(std::move(request), [call](std::expected<common::HttpsAnswer, std::string> head) {
    leave_in_flight(*call);
    // The answer owns its connection; the work below takes copies.
    auto shared = std::make_shared<std::expected<common::HttpsAnswer, std::string>>(std::move(head));
    // What is left runs here, on the client's thread, unless it may block
    // (credential store, cache file): then on the pool.
    auto go_on = [call, shared] {
      if (may_block_after_head(*call, *shared)) {
        return call->context.spawn([call, shared] { after_head(call, std::move(*shared)); });
      }
      after_head(call, std::move(*shared));
    };
    if (!body_read_with_head(*call, *shared)) return go_on();
    // The body is taken as it arrives, without a further round.
    (*shared)->exchange.read_body([call, go_on](std::expected<std::string, std::string> body) {
      call->early_body = std::move(body);
      go_on();
    });
  });
  if (cancellable && call->id != 0) {
    // The callback above may already have run by now. Storing the handle of an ended send would
    // leave an entry that leave_in_flight no longer comes to remove.
    std::lock_guard lock(state.in_flight_mutex);
    if (!call->send_ended) state.in_flight[call->id] = InFlight{call->serial, std::move(cancel)};
  }
}

// Removes and answers the kept-back answer of `id`.
std::optional<PendingBody> take_body(PlHttpState& state, std::uint64_t id) {
  // Finding and erasing happen under one lock, so when a read and a cancel race for the same id,
  // one gets the body and the other gets nothing.
  std::lock_guard lock(state.bodies_mutex);
  auto found = state.bodies.find(id);
  if (found == state.bodies.end()) return std::nullopt;
  PendingBody entry = std::move(found->second);
  state.bodies.erase(found);
  return entry;
}

}  // namespace

void plhttp_call(const PlHttpContext& context, commands::PlRequest request, std::function<void(PlAnswer)> done) {
  auto call = std::make_shared<Call>();
  call->context = context;
  call->done = std::move(done);
  PlHttpState& state = *context.state;
  call->id = request.id;
  call->serial = ++state.next_call;
  call->start = state.clock->boot_now();
  call->t0 = state.clock->now_unix_ms();

  // The missing key is tested first because devicekey_sign_request requires one. As no checked
  // address exists on failure, the label is made from the page's raw one.
  auto checked = !state.sign_key ? std::unexpected(std::string("pl_http: this build has no request-signing key"))
                                        : plhttp_check(request, state.api_host);
  if (!checked) {
    call->label = plhttp_request_label(request.method, request.url);
    return fail(call, checked.error());
  }
  call->checked = std::move(*checked);
  call->label = plhttp_request_label(request.method, call->checked.url);
  const std::string& path = call->checked.url.path;

  call->forwarded = plhttp_forward_headers(request.headers);
  call->page_etag = plhttp_page_etag(request.headers);
  call->recommend = path.starts_with("/v1/recommend/");
  if (call->recommend) {
    call->pass_key = plhttp_pass_key(path, plhttp_header(call->forwarded, "x-pl-pass").value_or(""));
    call->lobby_key = plhttp_lobby_key(path, call->checked.body);
    // Looked up before the session store, the device key and the cache, so a held refusal costs
    // none of them.
    if (auto held = plhttp_held_lookup(state, call->pass_key, call->lobby_key, state.clock->boot_now())) {
      call->log(fmt::format("{} {} -> {} (held: the server refused this same request under a minute ago; not sent "
                            "again); source=none",
                            call->checked.method, path, held->status));
      return answer(call, held->status, {{"content-type", "application/json"}, {"x-pl-cache", "held-refusal"}},
                    std::move(held->body));
    }
  }

  // The session: the placeholder becomes the stored token; nothing else the
  // page puts there travels.
  const bool account_asked = plhttp_header(call->forwarded, "x-pl-account").has_value();
  // A store that cannot answer counts as holding no token.
  std::optional<std::string> stored = account_asked ? state.sessions.get().value_or(std::nullopt) : std::nullopt;
  // Taken after the store was asked, so the outcome line leaves that wait out; the request line
  // counts from `start` and includes it.
  call->outcome_start = state.clock->boot_now();
  // This and the version test read the forwarded headers, so they must come before the loop below
  // moves the names and values out.
  if (call->recommend) call->pass_text = plhttp_pass_text(call->forwarded, stored.has_value(), state.sessions.name());
  call->app_version_sent = plhttp_header(call->forwarded, "x-pl-app-version").has_value();
  PlHeaders rewritten;
  for (auto& [name, value] : call->forwarded) {
    // The session header survives only as the placeholder with a stored token to replace it. Any
    // other value, or an empty store, drops the header, and the call goes on without an account.
    if (name != "x-pl-account") {
      rewritten.emplace_back(std::move(name), std::move(value));
    } else if (value == plhttp_session_placeholder && stored) {
      rewritten.emplace_back(std::move(name), *stored);
      call->token = stored;
    }
  }
  call->forwarded = std::move(rewritten);

  if (call->token) {
    // A key that cannot be loaded does not stop the call.
    auto key = devicekey_load(state);
    if (key) {
      call->device_key = std::move(*key);
    } else {
      call->log(fmt::format("{} {}: sent without a device signature: {}", call->checked.method, path, key.error()));
    }
  }
  std::optional<std::string> etag;
  if (call->checked.method == "GET") {
    // Needs the token settled above: it picks the account's own folder, so that one account's
    // record is not used for another.
    call->cache_file = plhttp_cache_file_name(state, call->checked.target, call->token);
    if (call->cache_file) call->record = plhttp_cache_read(*call->cache_file);
    if (call->record) etag = call->record->etag;
  }
  send(call, std::move(etag), call->t0, true);
}

// Hands over a kept-back body once; a second request for the same id fails. From here on a cancel
// finds nothing to drop.
void plhttp_body(const PlHttpContext& context, std::uint64_t id, std::function<void(PlBodyAnswer)> done) {
  std::optional<PendingBody> pending = take_body(*context.state, id);
  if (!pending) return done(std::unexpected(std::string("pl_http_body: no such request")));
  // Shared so that the exchange lives until its read has ended and the callback can be copied.
  auto entry = std::make_shared<PendingBody>(std::move(*pending));
  entry->exchange.read_body([context, entry, done = std::move(done)](std::expected<std::string, std::string> raw) mutable {
    context.spawn([entry, done = std::move(done), raw = std::move(raw)]() mutable {
      entry->exchange = {};
      if (!raw) return done(std::unexpected(fmt::format("pl_http body: {}", raw.error())));
      std::string text = common::https_body_text(*raw, entry->content_type);
      // The converted text is what gets stored, which is why after_head can answer from a record
      // without converting it again.
      if (entry->plan) plhttp_cache_write(*entry->plan, text);
      done(std::move(text));
    });
  });
}

// Covers both stages of a call, waiting for the head and holding a body back. An unknown id
// changes nothing, and neither does 0, which is never entered.
void plhttp_cancel(PlHttpState& state, std::uint64_t id) {
  {
    std::lock_guard lock(state.in_flight_mutex);
    auto found = state.in_flight.find(id);
    if (found != state.in_flight.end()) {
      found->second.cancel.cancel();
      state.in_flight.erase(found);
    }
  }
  // Dropping the entry gives its connection up (outside the lock).
  take_body(state, id);
}

// Applies to calls that work out their record path afterwards; one already under way keeps the
// path it has.
void plhttp_set_cache_folder(PlHttpState& state, std::filesystem::path folder) {
  std::lock_guard lock(state.cache_dir_mutex);
  state.cache_dir = std::move(folder);
}

common::HttpsClientSettings plhttp_client_settings() {
  common::HttpsClientSettings settings;
  settings.user_agent = "Plexa-desktop";
  settings.connect_timeout = std::chrono::seconds(10);
  settings.total_timeout = std::chrono::seconds(120);
  settings.redirects = common::RedirectPolicy::same_origin;
  settings.max_redirects = 10;
  return settings;
}

// A sibling of the data folder: "/data/plexa" gives "/data/plexa-app-credentials". The argument
// must not end in a slash, since parent_path would then only strip the slash and the result would
// lie inside the data folder.
std::filesystem::path plhttp_credentials_folder(const std::filesystem::path& local_data_folder) {
  return local_data_folder.parent_path() / "plexa-app-credentials";
}

PlHttpContext plhttp_context(const fw::App& app, const std::shared_ptr<Core>& core) {
  // The callbacks hold their own copies of the app and the shared core, because a call goes on
  // after the command that started it has returned.
  return PlHttpContext{core->plhttp,
                       [core](std::string_view category, std::string_view message) {
                         status_log_line(core->status, category, message);
                       },
                       [app](std::function<void()> work) { app.spawn_task(std::move(work)); }};
}

}  // namespace plexa

namespace plexa::commands {

namespace {

// Starts `run` with the proxy's context and a reply that answers the page
// when the call ends; no thread waits in between.
template <class Result, class Run>
CommandResult answer_later(const CommandCall& call, std::string_view command, Run run) {
  // Failures found here are returned directly; after them the responder carries the result.
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  if (!(*core)->plhttp) return std::unexpected(fmt::format("{}: the proxy is not set up", command));
  if (!call.responder) return std::unexpected(fmt::format("{}: no page to answer", command));
  run(plhttp_context(call.app, *core), [responder = *call.responder](Result result) {
    if (!result) return responder.reject(std::move(result.error()));
    if constexpr (std::is_same_v<Result, PlAnswer>) {
      responder.resolve_ordered(*result);
    } else {
      responder.resolve(common::Json(std::move(*result)));
    }
  });
  // The reply may already have been given by now, as a failed check or a held refusal answers
  // inside `run`.
  return Deferred{};
}

}  // namespace

CommandResult cmd_pl_http(const CommandCall& call, const PlHttpArgs& args) {
  // Capturing by reference is enough, because `run` is invoked before answer_later returns and
  // plhttp_call takes its own copy of the request.
  return answer_later<PlAnswer>(call, "pl_http", [&](const PlHttpContext& context, auto reply) {
    plhttp_call(context, args.req, std::move(reply));
  });
}

CommandResult cmd_pl_http_body(const CommandCall& call, const PlHttpBodyArgs& args) {
  return answer_later<PlBodyAnswer>(call, "pl_http_body", [&](const PlHttpContext& context, auto reply) {
    plhttp_body(context, args.id, std::move(reply));
  });
}

// Answers null at once, also when the id is unknown or the proxy is not set up. It does not wait
// for the cancelled call, which gives its own reply.
CommandResult cmd_pl_http_cancel(const CommandCall& call, const PlHttpCancelArgs& args) {
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  if ((*core)->plhttp) plhttp_cancel(*(*core)->plhttp, args.id);
  return common::Json(nullptr);
}

}  // namespace plexa::commands
