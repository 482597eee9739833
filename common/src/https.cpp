#include "common/https.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/encoding.hpp"
#include "common/threads.hpp"
#include "common/utf8.hpp"

namespace plexa::common {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  // The whole address, absolute.
  std::string url;
};

// Scheme, lower-case host and port (the scheme's default when none) of an
// absolute address, or of `relative` resolved against `base`.
std::optional<UrlParts> url_parts(const std::string& base, const std::string& relative = {}) {
  CURLU* url = curl_url();
  std::optional<UrlParts> parts;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      (relative.empty() || curl_url_set(url, CURLUPART_URL, relative.c_str(), 0) == CURLUE_OK)) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    char* whole = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &whole, 0) == CURLUE_OK) {
      parts = UrlParts{lower(scheme), lower(host), port, whole};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(whole);
  }
  curl_url_cleanup(url);
  return parts;
}

// "scheme://host:port" of an address libcurl holds.
std::optional<std::string> origin_of(CURLU* url) {
  char* whole = nullptr;
  std::optional<std::string> origin;
  if (curl_url_get(url, CURLUPART_URL, &whole, 0) == CURLUE_OK) {
    if (auto parts = url_parts(whole)) origin = fmt::format("{}://{}:{}", parts->scheme, parts->host, parts->port);
  }
  curl_free(whole);
  return origin;
}

// The answers that send a request on to their Location. Any other 3xx, with
// a Location or without, is an answer like any other and goes nowhere.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void replace_undecodable(const void*, UConverterToUnicodeArgs* args, const char*, std::int32_t,
                         UConverterCallbackReason reason, UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;
  *error = U_ZERO_ERROR;
  const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

}  // namespace

std::optional<std::string_view> HttpsHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::expected<void, std::string> https_check_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::ranges::all_of(name, [](char c) { return token_char(static_cast<unsigned char>(c)); })) {
    return std::unexpected(fmt::format("invalid header name: {:?}", name));
  }
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      return std::unexpected(fmt::format("invalid value of header {}", name));
    }
  }
  return {};
}

std::optional<std::string> https_charset(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view parameter = content_type.substr(at + 1);
    const std::size_t next = parameter.find(';');
    parameter = parameter.substr(0, next);
    at = next == std::string_view::npos ? next : at + 1 + next;
    parameter = trim(parameter);
    const std::size_t eq = parameter.find('=');
    if (eq == std::string_view::npos || !ascii_iequals(trim(parameter.substr(0, eq)), "charset")) continue;
    std::string_view value = trim(parameter.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

std::string https_body_text(std::string_view body, std::string_view content_type) {
  const auto charset = https_charset(content_type);
  if (!charset || ascii_iequals(*charset, "utf-8") || ascii_iequals(*charset, "utf8")) return utf8_sanitize(body);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(charset->c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr) return utf8_sanitize(body);
  // Undecodable bytes become U+FFFD (ICU's own substitute is SUB, 0x1A, for
  // some legacy charsets).
  ucnv_setToUCallBack(converter, replace_undecodable, nullptr, nullptr, nullptr, &status);
  icu::UnicodeString text(body.data(), static_cast<std::int32_t>(body.size()), converter, status);
  ucnv_close(converter);
  if (U_FAILURE(status)) return utf8_sanitize(body);
  std::string out;
  text.toUTF8String(out);
  return out;
}

namespace https_detail {

struct Route;

// One exchange. Everything but the handles and `ended` is touched on the
// loop thread only; callers reach it by posting to the loop.
struct Transfer {
  std::shared_ptr<Loop> loop;
  std::shared_ptr<const HttpsClientSettings> settings;
  HttpsRequest request;
  HeadHandler on_head;
  std::weak_ptr<Transfer> self;

  CURL* easy = nullptr;
  // The request's address as read once, here, and handed to libcurl as it
  // stands (CURLOPT_CURLU), so that libcurl does not read it again.
  CURLU* url = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Head in the making (reset at each status line) and what came of it.
  HttpHeaders block;
  bool head_sent = false;
  int redirects = 0;
  // Where the redirect just read sends the request (absolute), and with
  // which status; the loop sends it there once this answer has ended.
  struct Hop {
    long status = 0;
    std::string url;
  };
  std::optional<Hop> next_hop;
  std::optional<std::uint64_t> content_length;
  // The text an exchange stopped by us ends with.
  std::string abort_error;
  // The route whose proxy lookup the exchange waits for, if it waits.
  Route* waiting_on = nullptr;

  enum class Reader { none, whole, chunks } reader = Reader::none;
  BodyHandler on_body;
  ChunkHandler on_chunk;
  DoneHandler on_done;
  std::string body;
  std::uint64_t served = 0;
  bool paused = false;
  // The end of an exchange whose body nobody read yet.
  std::optional<std::expected<void, std::string>> finished;
  // Set on the loop thread once a handler has heard the end; read anywhere.
  std::atomic<bool> ended = false;

  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point read_deadline = Clock::time_point::max();

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_url_cleanup(url);
    curl_slist_free_all(header_list);
  }

  void touch_read() {
    if (settings->read_timeout.count() > 0) read_deadline = Clock::now() + settings->read_timeout;
  }
};

// The way to one origin: the proxy its lookup found, the lookup in flight
// and the exchanges that wait for it. One lookup at a time: however long it
// takes, and whatever becomes of the exchanges that wait (they may time out
// or be cancelled), the next exchange waits for the same lookup.
struct Route {
  std::optional<HttpsProxy> proxy;
  bool looking = false;
  std::set<std::shared_ptr<Transfer>> waiting;

  // `transfer` waits for the lookup; true when it must be started.
  bool wait(const std::shared_ptr<Transfer>& transfer) {
    waiting.insert(transfer);
    transfer->waiting_on = this;
    return !std::exchange(looking, true);
  }
  void forget(const std::shared_ptr<Transfer>& transfer) {
    waiting.erase(transfer);
    transfer->waiting_on = nullptr;
  }
  // The lookup answered: the exchanges that waited for it.
  std::set<std::shared_ptr<Transfer>> answered(const std::expected<HttpsProxy, std::string>& answer) {
    looking = false;
    if (answer) proxy = *answer;
    for (const auto& transfer : waiting) transfer->waiting_on = nullptr;
    return std::exchange(waiting, {});
  }
};

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  explicit Loop(std::shared_ptr<const HttpsClientSettings> settings)
      : settings_(std::move(settings)), multi_(curl_multi_init()), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    for (const std::string& entry : settings_->trust.connect_to) {
      connect_to_ = curl_slist_append(connect_to_, entry.c_str());
    }
  }
  ~Loop() {
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
    if (multi_) curl_multi_cleanup(multi_);
    curl_slist_free_all(connect_to_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  std::expected<void, std::string> ready() const {
    if (multi_ == nullptr) return std::unexpected(std::string("libcurl refused a multi handle"));
    if (wake_fd_ < 0) return std::unexpected(std::string("no descriptor to wake its thread"));
    return {};
  }

  std::expected<void, std::string> start() {
    // The thread keeps the loop alive until it has run out, even when the
    // last client lets go of it from one of its own handlers.
    auto thread = spawn_named("https", [self = shared_from_this()] { self->run(); });
    if (!thread) return std::unexpected(std::move(thread.error()));
    thread_ = std::move(*thread);
    return {};
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    // From a handler on the loop's own thread: the loop ends after this round.
    if (std::this_thread::get_id() == loop_thread_.load()) return thread_.detach();
    if (thread_.joinable()) thread_.join();
  }

  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_.load(); }

  // Runs `command` at once when called from the loop's own thread (from a
  // handler), else posts it.
  void run_or_post(std::function<void()> command) {
    if (on_loop_thread()) return command();
    post(std::move(command));
  }

  void post(std::function<void()> command) {
    {
      std::unique_lock lock(mutex_);
      if (!stopped_) {
        // Commands already waiting have woken the loop: it takes them all in
        // its next round.
        const bool first = commands_.empty();
        commands_.push_back(std::move(command));
        // Woken outside the lock, the loop takes its commands at once instead
        // of waiting for this thread to let go of the lock.
        lock.unlock();
        if (first) wake();
        return;
      }
    }
    std::lock_guard inline_lock(inline_mutex_);
    command();
  }

  void wake() { eventfd_write(wake_fd_, 1); }

  void add(const std::shared_ptr<Transfer>& transfer);
  void resume(const std::shared_ptr<Transfer>& transfer);
  // Ends the exchange with `error` (handlers that wait hear it).
  void abort(const std::shared_ptr<Transfer>& transfer, const std::string& error);

 private:
  void run();
  void finish(const std::shared_ptr<Transfer>& transfer, std::expected<void, std::string> result);
  void check_deadlines();
  int wait_ms() const;
  // An easy handle with the client's own options set; kept-alive
  // connections and TLS sessions live in the multi handle either way.
  CURL* take_easy();
  // Keeps the easy handle of an exchange that ended cleanly for the next one.
  void recycle(Transfer& transfer);
  static void set_method(CURL* easy, const HttpsRequest& request);
  // Sends the exchange on to the hop its last answer named.
  void follow(const std::shared_ptr<Transfer>& transfer);
  // Hands a prepared exchange to libcurl, through the proxy of its origin;
  // an origin not yet looked up waits for its lookup first.
  void launch(const std::shared_ptr<Transfer>& transfer);
  // Looks the proxy of `origin` up on a thread of its own, which holds
  // nothing of the client: a client that ends meanwhile drops the answer.
  void look_up(const std::string& origin);
  // The lookup of `origin` answered: its waiting exchanges go on, or fail.
  void routed(const std::string& origin, const std::expected<HttpsProxy, std::string>& proxy);
  // Calls `visit` with each exchange that runs or waits for a proxy lookup.
  template <typename Visit>
  void each_started(Visit visit) const {
    for (const auto& transfer : active_) visit(transfer);
    for (const auto& [origin, route] : routes_) {
      for (const auto& transfer : route.waiting) visit(transfer);
    }
  }

  std::shared_ptr<const HttpsClientSettings> settings_;
  CURLM* multi_;
  // Written to wake the loop from its wait: lighter than libcurl's own
  // wake-up (a socket pair that takes two reads to drain).
  int wake_fd_;
  curl_slist* connect_to_ = nullptr;
  std::vector<CURL*> idle_;
  ThreadHandle thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::atomic<std::thread::id> loop_thread_{};
  // Set by the loop thread when it ends; read by commands run after it.
  bool closed_ = false;
  std::mutex inline_mutex_;
  std::set<std::shared_ptr<Transfer>> active_;
  // The way to each origin asked for so far.
  std::map<std::string, Route> routes_;
};

namespace {

void deliver_head_error(Transfer& t, const std::string& error) {
  if (!t.on_head) return;
  auto handler = std::move(t.on_head);
  t.on_head = nullptr;
  handler(std::unexpected(error));
}

// Where a redirect answer of the exchange may send it, under the client's
// policy, or why it may not.
std::expected<Transfer::Hop, std::string> decide_hop(const Transfer& t, long status, const std::string& location) {
  if (t.settings->redirects == RedirectPolicy::refuse) return std::unexpected(fmt::format("redirect refused: {}", status));
  char* current = nullptr;
  std::string from = t.request.url;
  if (curl_url_get(t.url, CURLUPART_URL, &current, 0) == CURLUE_OK) from = current;
  curl_free(current);
  const auto here = url_parts(from);
  auto there = url_parts(from, location);
  if (!here || !there) return std::unexpected(std::string("redirect to an unreadable address refused"));
  if (there->scheme != "https") {
    return std::unexpected(fmt::format("redirect to a non-https address refused: {}", there->host));
  }
  if (t.settings->redirects == RedirectPolicy::same_origin && (there->host != here->host || there->port != here->port)) {
    return std::unexpected(fmt::format("redirect to another host refused: {}", there->host));
  }
  if (t.redirects >= t.settings->max_redirects) {
    return std::unexpected(fmt::format("too many redirects (more than {})", t.settings->max_redirects));
  }
  return Transfer::Hop{status, std::move(there->url)};
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  const std::size_t taken = size * count;
  if (t.head_sent) return taken;  // trailers
  if (line.starts_with("HTTP/")) {
    t.block.clear();
    return taken;
  }
  if (line != "\r\n" && line != "\n") {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t.block.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    t.touch_read();
    return taken;
  }
  // The end of one answer's head.
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return taken;
  std::optional<std::string> location;
  for (const auto& [name, value] : t.block) {
    if (name == "location") {
      location = value;
      break;
    }
  }
  if (is_redirect(status) && location) {
    // libcurl follows nothing itself: this answer ends here, unread, and the
    // loop sends the request on when the hop is allowed.
    auto hop = decide_hop(t, status, *location);
    if (!hop) {
      t.abort_error = std::move(hop.error());
    } else {
      t.next_hop = std::move(*hop);
    }
    return 0;
  }
  HttpsHead head;
  head.status = status;
  head.headers = std::move(t.block);
  t.block.clear();
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  t.content_length = head.content_length;
  t.head_sent = true;
  // No reading until someone asks for the body.
  t.read_deadline = Clock::time_point::max();
  if (t.on_head) {
    auto handler = std::move(t.on_head);
    t.on_head = nullptr;
    auto self = t.self.lock();
    handler(HttpsAnswer{std::move(head), HttpsExchange(std::move(self))});
  }
  return taken;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t taken = size * count;
  if (t.reader == Transfer::Reader::none) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const std::uint64_t cap = t.settings->body_cap;
  if (cap > 0 && ((t.content_length && *t.content_length > cap) || t.served + taken > cap)) {
    t.abort_error = fmt::format("body larger than {} bytes", cap);
    return 0;
  }
  t.served += taken;
  t.touch_read();
  if (t.reader == Transfer::Reader::whole) {
    t.body.append(data, taken);
    return taken;
  }
  if (!t.on_chunk(std::string_view(data, taken))) {
    t.abort_error = "cancelled";
    return 0;
  }
  return taken;
}

}  // namespace

CURL* Loop::take_easy() {
  if (!idle_.empty()) {
    CURL* e = idle_.back();
    idle_.pop_back();
    return e;
  }
  CURL* e = curl_easy_init();
  if (!e) return nullptr;
  const HttpsClientSettings& s = *settings_;
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // No proxy of the environment's own: the one looked up for each origin,
  // or none (launch).
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // A proxy's answer to CONNECT is no part of the server's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  // libcurl would follow any 3xx that carries a Location, with every header
  // and the body: each hop is decided and sent here instead (decide_hop).
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (!s.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str());
  if (s.decode_content) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (!s.trust.roots_pem.empty()) {
    curl_blob blob{const_cast<char*>(s.trust.roots_pem.data()), s.trust.roots_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (connect_to_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body_bytes);
  return e;
}

void Loop::recycle(Transfer& t) {
  constexpr std::size_t kept = 4;
  CURL* e = std::exchange(t.easy, nullptr);
  // Nothing of the ended exchange stays reachable from the handle.
  for (const CURLoption option : {CURLOPT_HTTPHEADER, CURLOPT_ERRORBUFFER, CURLOPT_HEADERDATA, CURLOPT_WRITEDATA,
                                  CURLOPT_PRIVATE, CURLOPT_CURLU, CURLOPT_URL, CURLOPT_POSTFIELDS,
                                  CURLOPT_CUSTOMREQUEST}) {
    curl_easy_setopt(e, option, nullptr);
  }
  if (idle_.size() < kept) return idle_.push_back(e);
  curl_easy_cleanup(e);
}

void Loop::set_method(CURL* e, const HttpsRequest& request) {
  // A recycled handle may come from any method: back to a plain GET first.
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method == "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  }
}

void Loop::follow(const std::shared_ptr<Transfer>& transfer) {
  Transfer& t = *transfer;
  Transfer::Hop hop = std::move(*t.next_hop);
  t.next_hop.reset();
  ++t.redirects;
  if (curl_url_set(t.url, CURLUPART_URL, hop.url.c_str(), 0) != CURLUE_OK) {
    return finish(transfer, std::unexpected(std::string("redirect to an unreadable address refused")));
  }
  // As browsers do: 303 asks for the new address with GET, and so do 301
  // and 302 after a POST; 307 and 308 send the same request again.
  const bool to_get = hop.status == 303 || ((hop.status == 301 || hop.status == 302) && t.request.method == "POST");
  if (to_get && t.request.method != "HEAD") {
    t.request.method = "GET";
    t.request.body.reset();
  }
  set_method(t.easy, t.request);
  curl_easy_setopt(t.easy, CURLOPT_CURLU, t.url);
  t.error_buffer[0] = '\0';
  t.block.clear();
  t.touch_read();
  launch(transfer);
}

void Loop::launch(const std::shared_ptr<Transfer>& transfer) {
  Transfer& t = *transfer;
  if (settings_->trust.proxy_for) {
    const auto origin = origin_of(t.url);
    if (!origin) return finish(transfer, std::unexpected(std::string("bad url")));
    Route& route = routes_[*origin];
    if (!route.proxy) {
      if (route.wait(transfer)) look_up(*origin);
      return;
    }
    const HttpsProxy& proxy = *route.proxy;
    const bool credentials = !proxy.user.empty() || !proxy.password.empty();
    curl_easy_setopt(t.easy, CURLOPT_PROXY, proxy.address.c_str());
    curl_easy_setopt(t.easy, CURLOPT_PROXYUSERNAME, credentials ? proxy.user.c_str() : nullptr);
    curl_easy_setopt(t.easy, CURLOPT_PROXYPASSWORD, credentials ? proxy.password.c_str() : nullptr);
  }
  if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
    return finish(transfer, std::unexpected(std::string("https client: could not start an exchange")));
  }
  active_.insert(transfer);
}

void Loop::look_up(const std::string& origin) {
  auto lookup = spawn_named("https-proxy", [settings = settings_, loop = weak_from_this(), origin] {
    auto proxy = settings->trust.proxy_for(origin);
    if (auto alive = loop.lock()) {
      alive->post([loop, origin, proxy = std::move(proxy)] {
        if (auto running = loop.lock()) running->routed(origin, proxy);
      });
    }
  });
  if (!lookup) return routed(origin, std::unexpected(lookup.error()));
  lookup->detach();
}

void Loop::routed(const std::string& origin, const std::expected<HttpsProxy, std::string>& proxy) {
  for (const auto& transfer : routes_[origin].answered(proxy)) {
    if (proxy) {
      launch(transfer);
    } else {
      finish(transfer, std::unexpected("proxy lookup failed: " + proxy.error()));
    }
  }
}

void Loop::add(const std::shared_ptr<Transfer>& transfer) {
  Transfer& t = *transfer;
  const auto refuse = [&](const std::string& error) { deliver_head_error(t, error); };
  if (closed_) return refuse("the client was closed");
  t.url = curl_url();
  if (!t.url || curl_url_set(t.url, CURLUPART_URL, t.request.url.c_str(), 0) != CURLUE_OK) return refuse("bad url");
  char* scheme = nullptr;
  const bool https = curl_url_get(t.url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && ascii_iequals(scheme, "https");
  curl_free(scheme);
  if (!https) return refuse("https only");
  for (const auto& [name, value] : t.request.headers) {
    if (auto checked = https_check_header(name, value); !checked) return refuse(checked.error());
  }
  t.easy = take_easy();
  if (!t.easy) return refuse("https client: could not make an exchange");
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_CURLU, t.url);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  // No "Expect: 100-continue" round trip; no Accept when only the user agent
  // may be sent.
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  if (settings_->no_default_headers) t.header_list = curl_slist_append(t.header_list, "Accept:");
  std::string line;
  for (const auto& [name, value] : t.request.headers) {
    line.assign(name).append(value.empty() ? ";" : ": ").append(value);
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  set_method(e, t.request);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  if (settings_->total_timeout.count() > 0) t.deadline = Clock::now() + settings_->total_timeout;
  t.touch_read();
  launch(transfer);
}

void Loop::resume(const std::shared_ptr<Transfer>& transfer) {
  Transfer& t = *transfer;
  if (t.finished) {
    auto result = std::move(*t.finished);
    t.finished.reset();
    finish(transfer, std::move(result));
    return;
  }
  if (!active_.contains(transfer)) return;
  if (Clock::now() >= t.deadline) {
    abort(transfer, fmt::format("timed out after {} ms", t.settings->total_timeout.count()));
    return;
  }
  t.touch_read();
  if (t.paused) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
}

void Loop::abort(const std::shared_ptr<Transfer>& transfer, const std::string& error) {
  if (transfer->ended) return;
  if (active_.erase(transfer) > 0) {
    curl_multi_remove_handle(multi_, transfer->easy);
  } else if (transfer->waiting_on) {
    transfer->waiting_on->forget(transfer);
  }
  finish(transfer, std::unexpected(error));
}

void Loop::finish(const std::shared_ptr<Transfer>& transfer, std::expected<void, std::string> result) {
  Transfer& t = *transfer;
  if (t.ended) return;
  if (!t.head_sent) {
    t.ended = true;
    deliver_head_error(t, result ? std::string("no answer") : result.error());
    return;
  }
  switch (t.reader) {
    case Transfer::Reader::none:
      // Kept until the body is asked for.
      t.finished = std::move(result);
      return;
    case Transfer::Reader::whole: {
      t.ended = true;
      auto handler = std::move(t.on_body);
      if (result) {
        handler(std::move(t.body));
      } else {
        handler(std::unexpected(result.error()));
      }
      return;
    }
    case Transfer::Reader::chunks: {
      t.ended = true;
      auto handler = std::move(t.on_done);
      t.on_chunk = nullptr;
      handler(std::move(result));
      return;
    }
  }
}

void Loop::check_deadlines() {
  const auto now = Clock::now();
  std::vector<std::pair<std::shared_ptr<Transfer>, std::string>> late;
  each_started([&](const std::shared_ptr<Transfer>& transfer) {
    if (now >= transfer->deadline) {
      late.emplace_back(transfer,
                        fmt::format("timed out after {} ms", transfer->settings->total_timeout.count()));
    } else if (now >= transfer->read_deadline) {
      late.emplace_back(transfer,
                        fmt::format("timed out: no data for {} ms", transfer->settings->read_timeout.count()));
    }
  });
  for (auto& [transfer, error] : late) abort(transfer, error);
}

std::optional<std::chrono::milliseconds> loop_wait(Clock::time_point now, std::optional<Clock::time_point> earliest) {
  if (!earliest) return std::nullopt;
  const auto next = std::min(now + std::chrono::seconds(1), *earliest);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  return std::chrono::milliseconds(std::clamp<long long>(ms + 1, 0, 1000));
}

int Loop::wait_ms() const {
  std::optional<Clock::time_point> earliest;
  each_started([&](const std::shared_ptr<Transfer>& transfer) {
    earliest = std::min({earliest.value_or(Clock::time_point::max()), transfer->deadline, transfer->read_deadline});
  });
  // libcurl's own timers still cut the wait short; with nothing running it
  // has none, and the next command wakes the loop.
  const auto wait = loop_wait(Clock::now(), earliest);
  return wait ? static_cast<int>(wait->count()) : std::numeric_limits<int>::max();
}

void Loop::run() {
  loop_thread_ = std::this_thread::get_id();
  for (;;) {
    std::deque<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      commands.swap(commands_);
    }
    for (auto& command : commands) command();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode code = message->data.result;
      auto transfer = raw ? raw->self.lock() : nullptr;
      if (!transfer || active_.erase(transfer) == 0) continue;
      curl_multi_remove_handle(multi_, transfer->easy);
      if (transfer->next_hop) {
        follow(transfer);
        continue;
      }
      if (transfer->abort_error.empty() && code == CURLE_OK) recycle(*transfer);
      if (!transfer->abort_error.empty()) {
        finish(transfer, std::unexpected(transfer->abort_error));
      } else if (code != CURLE_OK) {
        finish(transfer, std::unexpected(std::string(transfer->error_buffer[0] ? transfer->error_buffer
                                                                               : curl_easy_strerror(code))));
      } else {
        finish(transfer, {});
      }
    }
    check_deadlines();
    curl_waitfd woken{wake_fd_, CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi_, &woken, 1, wait_ms(), nullptr);
    if (woken.revents != 0) {
      eventfd_t count = 0;
      eventfd_read(wake_fd_, &count);
    }
  }
  // Whatever still runs ends with the client.
  std::vector<std::shared_ptr<Transfer>> remaining;
  each_started([&](const std::shared_ptr<Transfer>& transfer) { remaining.push_back(transfer); });
  for (const auto& transfer : remaining) abort(transfer, "the client was closed");
  closed_ = true;
  // What was asked after the last round runs here, and what is asked from now
  // on runs where it is asked: with the loop gone it only hears that the
  // client was closed.
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    left.swap(commands_);
  }
  std::lock_guard inline_lock(inline_mutex_);
  for (auto& command : left) command();
  loop_thread_ = std::thread::id();
}

}  // namespace https_detail

using https_detail::Transfer;

void HttpsCancel::cancel() const {
  auto transfer = transfer_.lock();
  if (!transfer) return;
  // An exchange that has ended needs no round through the loop, whichever
  // thread lets go of it.
  if (transfer->ended) return;
  transfer->loop->post([transfer] { transfer->loop->abort(transfer, "cancelled"); });
}

HttpsExchange::HttpsExchange(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

HttpsExchange& HttpsExchange::operator=(HttpsExchange&& other) noexcept {
  if (this != &other) {
    if (transfer_) cancel();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

HttpsExchange::~HttpsExchange() {
  if (transfer_) cancel();
}

void HttpsExchange::read_body(BodyHandler done) {
  auto transfer = transfer_;
  if (!transfer) return done(std::unexpected(std::string("no exchange")));
  transfer->loop->run_or_post([transfer, done = std::move(done)]() mutable {
    if (transfer->ended || transfer->reader != Transfer::Reader::none) {
      return done(std::unexpected(std::string("the body was already taken")));
    }
    transfer->reader = Transfer::Reader::whole;
    transfer->on_body = std::move(done);
    transfer->loop->resume(transfer);
  });
}

void HttpsExchange::read_chunks(ChunkHandler chunk, DoneHandler done) {
  auto transfer = transfer_;
  if (!transfer) return done(std::unexpected(std::string("no exchange")));
  transfer->loop->run_or_post([transfer, chunk = std::move(chunk), done = std::move(done)]() mutable {
    if (transfer->ended || transfer->reader != Transfer::Reader::none) {
      return done(std::unexpected(std::string("the body was already taken")));
    }
    transfer->reader = Transfer::Reader::chunks;
    transfer->on_chunk = std::move(chunk);
    transfer->on_done = std::move(done);
    transfer->loop->resume(transfer);
  });
}

std::expected<std::string, std::string> HttpsExchange::body_and_wait() {
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = promise->get_future();
  read_body([promise](std::expected<std::string, std::string> body) { promise->set_value(std::move(body)); });
  return future.get();
}

std::expected<std::shared_ptr<HttpsClient>, std::string> HttpsClient::create(HttpsClientSettings settings) {
  init_curl_once();
  std::shared_ptr<HttpsClient> client(new HttpsClient(std::move(settings)));
  if (auto ready = client->loop_->ready(); !ready) return std::unexpected("https client: " + ready.error());
  if (auto started = client->loop_->start(); !started) {
    return std::unexpected("https client: " + started.error());
  }
  return client;
}

HttpsClient::HttpsClient(HttpsClientSettings settings)
    : settings_(std::make_shared<const HttpsClientSettings>(std::move(settings))),
      loop_(std::make_shared<https_detail::Loop>(settings_)) {}

HttpsClient::~HttpsClient() { loop_->stop(); }

HttpsCancel HttpsClient::start(HttpsRequest request, HeadHandler on_head) {
  auto transfer = std::make_shared<Transfer>();
  transfer->loop = loop_;
  transfer->settings = settings_;
  transfer->request = std::move(request);
  transfer->on_head = std::move(on_head);
  transfer->self = transfer;
  loop_->post([transfer] { transfer->loop->add(transfer); });
  return HttpsCancel(transfer);
}

std::expected<HttpsAnswer, std::string> HttpsClient::start_and_wait(HttpsRequest request) {
  auto promise = std::make_shared<std::promise<std::expected<HttpsAnswer, std::string>>>();
  auto future = promise->get_future();
  start(std::move(request), [promise](std::expected<HttpsAnswer, std::string> answer) {
    promise->set_value(std::move(answer));
  });
  return future.get();
}

std::expected<HttpsResponse, std::string> HttpsClient::fetch_and_wait(HttpsRequest request) {
  auto answer = start_and_wait(std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto body = answer->exchange.body_and_wait();
  if (!body) return std::unexpected(std::move(body.error()));
  return HttpsResponse{std::move(answer->head), std::move(*body)};
}

}  // namespace plexa::common
