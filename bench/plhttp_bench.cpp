// The page proxy's cost per GET against plain libcurl, both to the same web
// double over kept-alive TLS connections, in one run.
//
//   proxy:            plhttp_call, the whole road of a page's pl_http: rules,
//                     forwarded headers, the request signature, the
//                     disk-cache lookup, the client's multi thread, the answer
//                     record and its log line;
//   baseline:         one libcurl easy handle, reused, doing the same GET with
//                     the proxy's own signed header lines (the double checks
//                     the signature of both alike);
//   libcurl on a thread: the baseline run on a thread of its own while the
//                     caller waits, i.e. the two thread hand-offs any
//                     non-blocking client pays, and nothing else.
//
// The three alternate GET by GET, so that the load of a shared machine falls
// on all alike. Both libcurl roads and the proxy negotiate the same HTTP
// version (HTTP/1.1: the double offers no h2), keep one connection alive and
// set TCP_NODELAY (libcurl's default). Counters: proxy_us_per_get,
// curl_us_per_get, curl_on_a_thread_us_per_get, proxy_over_curl (the goal is
// 1.1 or less) and proxy_over_curl_on_a_thread, from the mean GET; the same
// two ratios of the median GET (proxy_over_curl_medians,
// proxy_over_curl_on_a_thread_medians), which a few GETs stalled for
// milliseconds on a busy machine do not move. Both lines are printed.
//
// Findings (8 cores shared with other builds, load average 17-36; medians
// of 20 alternated repetitions of 1000 GETs; single runs vary by +-30 %):
//   - Before: 1.7x-2.2x in single runs; median proxy 104 us, plain libcurl
//     52 us, ratio 1.79. perf: the client's thread made a new easy handle per
//     exchange (init, some 20 options, the root blob copied, cleanup); an
//     exchange dropped on that thread posted a cancel to its own loop, one
//     more wake-up per call; the caller's thread read the URL twice (rules
//     and log label), computed held-refusal keys and the empty body's digest
//     on every call, and signed through OpenSSL 3's one-shot HMAC, which
//     fetches its algorithm on each call.
//   - Fixed: idle easy handles keep the client's options, set once (a test
//     checks that method, body and headers never carry over and that the
//     connection is reused); no round for an ended exchange; the URL read
//     once; the keys only for recommendation calls; the empty digest once;
//     HMAC through libsodium. Connection and TLS session were already reused.
//   - After: median proxy 86 us, plain libcurl 54 us, ratio 1.69; libcurl on
//     a thread 59 us (1.09x plain libcurl), so the two hand-offs cost ~5 us
//     and the client alone measured the same as libcurl on a thread.
//   - Then (second pass) callgrind, per GET, user-space instructions of the
//     proxy-only and thread-only runs (the difference of 300 and 100 GETs, so
//     start-up drops out; load-independent): caller 61k + client thread 188k
//     = 249k, against 107k for libcurl on a thread (the caller's wait ~1k,
//     the worker 106k). The extra 142k: the answer body's UTF-8 repair byte by
//     byte (55k for 1 KB), SHA-256 through EVP_sha256() fetching its
//     algorithm on each call (the cache name, ~13k each), the HMAC through
//     libsodium's portable SHA-256 (21k), the URL parsed twice (rules and
//     the client's https check, 10k + 7k), the answer record (6k).
//   - Fixed: the UTF-8 check and repair skip ASCII eight bytes at a time and
//     copy well-formed runs whole (a table test puts sequences at every offset
//     around a word's edge; a fuzz target checks it against ICU); SHA-256 from
//     an EVP_MD fetched once, HMAC-SHA-256 over it (a test checks it against
//     libsodium for keys and messages around the 64-byte block).
//   - After: caller 52k + client thread 133k = 185k instructions per GET, 78k
//     over libcurl on a thread (was 142k). perf stat of proxy-only runs: user
//     time of 5000 GETs 1368/998/1108 ms before, 1186/826/937 ms after.
//   - Timed runs (8 alternated runs of each build, load average 37-43 while
//     other builds ran): before proxy/plain 1.60 1.20 1.48 0.97 0.61 1.88 1.62
//     2.44, median 1.54; after 1.54 0.97 1.82 1.36 1.66 1.10 1.45 0.62, median
//     1.41. At that load single runs spread from 0.6 to 2.4. Again at load
//     average 13.6: before 1.38 1.63 1.53 1.06 1.56 1.52 1.58 1.45, median
//     1.52 (proxy 511 us, plain 384 us); after 1.01 0.99 1.17 1.42 1.50 1.10
//     1.57 1.26, median 1.21 (proxy 465 us, plain 379 us), and the proxy over
//     libcurl on a thread median 0.93 (was 1.07). Libcurl on a thread alone
//     measured 1.08-1.39x plain libcurl (medians of 8): the two thread
//     hand-offs, not the proxy's own work, are now the bulk of the gap.
//   - The floor: any client that keeps the network off the caller's thread
//     pays the two hand-offs, i.e. at least the "libcurl on a thread" ratio;
//     on this machine (a paravirtualised guest where a wake-up of a sleeping
//     thread costs ~15 us of the waker's time under load, perf) that ratio
//     is 1.08-1.39, so 1.1 is not reached steadily. Going below it means
//     sending from the caller's thread: the client on libcurl's socket API
//     (curl_multi_socket_action under a lock, its own epoll set), so that a
//     caller adds and sends its transfer itself and only the answer is
//     handed over. That changes which thread runs the client's handlers for
//     every user of the client (page proxy, web bundles, asset scheme,
//     updater) and is left for a change of its own.
//   - Third pass, tried and not kept: the client on libcurl's socket
//     interface (CURLMOPT_SOCKETFUNCTION/TIMERFUNCTION into an epoll set of
//     its own, an eventfd to wake it). start() added the easy handle and ran
//     curl_multi_socket_action(CURL_SOCKET_TIMEOUT) under the client's lock on
//     the caller's thread, so the request left from there; the client's
//     thread woke on the socket only, and ran every handler outside the lock
//     (handlers queued by whichever thread drove libcurl). The head handler
//     then runs a round after the body's first bytes, so up to 64 KiB were
//     taken with the head instead of pausing the transfer. All HttpsClient,
//     proxy, asset, updater and bundle tests passed (the total limit had to
//     end held bytes read after it, as the unread body's test wants).
//     Context switches per proxy-only GET (perf stat, 2000 GETs): 6.3 before,
//     4.0 after. Callgrind, per GET (300 minus 100 proxy-only GETs): before
//     caller 52k + client thread 134k = 186k; after caller 160k (libcurl's
//     request path, TLS record and send, 90k of it) + client thread 58k =
//     218k: the send moved to the caller but costs more instructions in all
//     (socket and timer callbacks, the deferred handler round; epoll_ctl
//     system calls come on top). Timed, 14 alternated runs of each
//     build at load average 67-73 (other builds and test runs): before
//     proxy/plain 0.59 1.57 1.81 0.91 2.28 1.48 0.90 1.04 1.04 1.46 0.75 1.48
//     1.48 2.18, median 1.47 (proxy 799 us); after 0.89 1.78 1.78 0.68 2.72
//     1.78 1.63 1.14 1.20 1.05 2.95 1.00 1.83 2.70, median 1.71 (proxy
//     1849 us); the proxy's own time was longer after in 13 of the 14 pairs.
//     The caller's thread does the TLS work and the system calls itself and
//     may wait for the client's thread on the lock; on this loaded machine
//     that cost more than the wake-up it saves (not profiled further: the
//     figures were taken at a load too high to tell the parts apart). Not
//     landed; the client stays on its thread.
//   - Fourth pass, the hand-offs themselves. This GET makes exactly two: the
//     caller posts the exchange to the client's thread, and that thread runs
//     the whole answer (no ETag, so no cache write and no pool) and hands it
//     back. perf record of sched_switch, per proxy-only GET (2000 GETs, load
//     average ~30): the client's thread slept 1.55 times in poll and 0.31
//     times on the client's lock, and the caller was preempted 0.31 times in
//     the wake-up's send and 0.30 times when it let go of the lock: the
//     caller woke the loop while still holding the lock, so the woken loop
//     blocked on it and had to be woken a second time. 5.24 switches per GET
//     in all (the web double's included).
//   - Fixed: the loop is woken after the lock is let go, and only by the
//     command that finds the queue empty (later ones ride on that wake-up):
//     no sleep on the lock and no preemption at its release any more, 4.69
//     switches per GET. An exchange dropped on another thread after its end
//     made a round through the loop to cancel nothing (strace: 8 of 50 GETs,
//     when the caller held the last reference; the proxy's pool-side body
//     readers always drop there); the end is now an atomic flag that any
//     thread reads, so the drop costs no wake-up.
//   - A wake-up's price: libcurl 7.88's curl_multi_wakeup sends a byte on a
//     socket pair that curl_multi_poll drains with two reads. A ping-pong of
//     two threads (the waker's signal, the sleeper's poll; the answer by
//     futex), medians of 20 blocks of 300 round trips at load average ~31:
//     socket pair 8.8 us, eventfd 6.4 us, futex alone 6.7 us. The loop now
//     waits on an eventfd of its own passed to curl_multi_poll: ~2.4 us less
//     per wake-up and one read. The caller's side already waits on a futex
//     (std::future), not a condition variable plus mutex.
//   - Tried, not kept: a bounded spin of the loop for the next command after
//     an exchange ended (30 and 100 us). Sleeps in poll per GET 1.80 without,
//     1.64 and 1.63 with: the next command seldom comes within 100 us, since
//     the caller must first be woken and then run plhttp_call (48k
//     instructions). It would burn up to 100 us of CPU per exchange to save a
//     wake-up in one GET of ten.
//   - Not done: the caller preparing the request (URL check, header list,
//     options) and the loop only adding it. Loop::add is 12k of the client
//     thread's 133k instructions per GET (7.6k of it libcurl's URL parser),
//     and on one GET's road the work only moves from after the wake-up to
//     before it: nothing shortens. Sending from the caller would need the
//     multi handle on two threads while one waits in curl_multi_poll, which
//     libcurl does not allow; that is the socket-interface client above.
//   - Timed, 8 alternated runs of each build at load average 41-43 (other
//     builds), ratios of the median GETs: before proxy/plain 1.45 1.32 1.38
//     1.46 1.15 1.37 1.35 1.20, median 1.36 (proxy 266 us, plain 203 us,
//     libcurl on a thread 216 us); after 1.31 1.40 1.34 1.28 1.38 1.33 1.30
//     1.34, median 1.33 (proxy 277 us, plain 207 us, libcurl on a thread 238
//     us). The ratios of the mean GETs in the same runs spread from 0.71 to
//     4.14. Proxy over libcurl on a thread, medians: 1.23 before, 1.19 after.
//   - Where 1.1 is out of reach: by median GETs, libcurl on a thread is
//     1.09-1.13x plain libcurl, so the two hand-offs alone take the whole
//     10 % budget (plain 203 us: 1.1x is 224 us, libcurl on a thread 216-238
//     us). The rest of the gap, proxy over libcurl on a thread ~1.2, is the
//     proxy's own work (callgrind per GET, 300 minus 100 GETs: caller 51k,
//     of it signing 19k with the HMAC 13.7k, the rules' URL parse 11k, the
//     cache file's name 9k; client thread 133k, of it libcurl 105k, the
//     exchange's set-up 12k, the answer record and log line 10.6k; against
//     107k for libcurl on a thread). Even with that work at nothing the
//     ratio would sit at the hand-offs' 1.09-1.13.
//   - Fifth pass, that own work (callgrind per GET, 300 minus 100 proxy-only
//     GETs, two runs of each build). Before: caller 51.0k/50.7k, client
//     thread 133.1k/133.3k (libcurl's curl_multi_perform 105.0k of it).
//   - Fixed: the HMAC hashes the key's inner and outer padded blocks once per
//     key and goes on from copies of those SHA-256 states, 13.7k -> 8.2k (the
//     96-byte signing text still takes three compressions; in a test program
//     a dup'ed EVP_MAC_CTX cost 11.9k, the deprecated SHA256_CTX copied by
//     value 6.6k). The client hands libcurl the CURLU it read for its https
//     check (CURLOPT_CURLU): libcurl 7.88 copies it instead of parsing the
//     text again, but still writes it out once per transfer (curl_url_get in
//     its pre-transfer step, 9k, most of it its printf); Loop::add 12.0k ->
//     10.0k, curl_multi_perform 105k -> ~101k. The URL reader: its
//     percent-encode sets are 256-entry tables (each byte looked itself up in
//     two or three strings with memchr), dot segments are resolved in the
//     output string, labels and IPv4 parts need no vectors and an IPv4 host
//     no format call: 9.9k -> 4.9k (checked against the former reader on 960k
//     mutated addresses; a fuzz target now checks that every address it reads
//     reads again to the same parts). The cache file's name is joined as one
//     string (no path copied under the lock, its parts split once) and only
//     the 32 digits kept are written: 8.9k -> 6.3k, 3.4k of it the SHA-256.
//     The answer's log line is one format instead of three, and the pass
//     text is made for recommendation calls only (it was 1.2k on every call);
//     the signing text, the request label and the request line use compiled
//     formats (FMT_COMPILE, 1.1k).
//   - After: caller 34.9k/35.0k, client thread 126.3k/125.1k (curl_multi_perform
//     100.5k/99.9k: how often the loop wakes before the answer is there
//     moves it by ~2k between runs); 184k -> 160k-161k in all, 53k over
//     libcurl on a thread (108k: caller 0.9k, worker 107k) where it was 76k.
//   - Timed (the build before the compiled formats), 20 alternated runs of each build at load average 34-35, ratios
//     of the median GETs: before proxy/plain 1.73 1.55 1.82 1.84 1.58 1.43
//     1.44 1.52 1.35 1.14 1.64 2.02 1.43 1.48 1.58 1.50 1.49 1.96 1.77 1.63,
//     median 1.56 (proxy 424 us, plain 270 us, libcurl on a thread 354 us);
//     after 1.20 1.55 1.42 1.42 1.36 1.42 1.58 2.41 1.50 1.36 1.44 1.57 1.35
//     1.31 1.87 1.44 1.25 1.37 2.02 1.29, median 1.42 (419, 278, 351 us).
//     Proxy over libcurl on a thread, medians: 1.23 before, 1.11 after.
//     Again, 20 runs each at load average 25-27, the new build first in each
//     pair: before median 1.49 (proxy 425 us, plain 278 us), after 1.42
//     (362 us, 255 us); over libcurl on a thread 1.15 and 1.10.
//     An earlier 16 runs each at load average 43 could not tell the builds
//     apart (1.46 and 1.44; over libcurl on a thread 1.15 and 1.14). The
//     caller's thread alone (perf stat task-clock without the other threads,
//     3000 proxy-only GETs, medians of 12 alternated runs, load average 34):
//     239 ms before, 201 ms after.
//   - Left of the proxy's own work: the HMAC's three compressions (~6k of its
//     8.2k), the cache name's SHA-256 (3.4k, of it ~1.4k OpenSSL's context
//     made and freed per digest), the client's URL parse for the https check
//     (libcurl's parser, 4.7k: our own reading could only be handed over if
//     HttpsRequest carried a parsed address, a change for every user of the
//     client), the answer's JSON record (2k), the signing text (1.3k).
//     libcurl's own writing of the address (9k) is in plain libcurl's count
//     too.
//   - The floor, on a quiet machine (load average below 1, the benchmark
//     alone, 3 runs): medians proxy 333-345 us, plain libcurl 223-242 us,
//     libcurl on a thread 304-343 us; proxy/plain 1.38-1.53, proxy over
//     libcurl on a thread 0.97-1.12. An idle paravirtualised CPU wakes slowly:
//     a thread asleep on a futex runs 19.7-25.6 us (medians of 2000; p90
//     40-47 us) after another thread sets it. A client that keeps the network
//     wait off the caller's thread must wake the caller once the answer is in,
//     even when the caller sends the request itself (the third pass): one
//     wake-up more than plain libcurl, whose own thread wakes from the socket.
//     10 % of a plain GET here is 22-24 us, so that one wake-up takes the
//     whole budget before the proxy does any work of its own. Only a caller
//     that waits on the network itself gets under 1.1, and a command thread
//     must not.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <future>
#include <numeric>
#include <vector>

#include "online/devicekey.hpp"
#include "file_text.hpp"
#include "online/plhttp/mod.hpp"
#include "temp_dir.hpp"
#include "web_double_process.hpp"

namespace {

using namespace plexa;
using Clock = std::chrono::steady_clock;

constexpr const char* kUrl = "https://127.0.0.1/v1/bench?x=1";

class Proxy {
 public:
  Proxy(test::WebDoubleProcess& web, const std::filesystem::path& cache) {
    auto settings = plhttp_client_settings();
    settings.trust.roots_pem = test::read_file_text(test::test_trust_dir / "web-root.pem");
    settings.trust.connect_to = {web.connect_to()};
    state_->client = common::HttpsClient::create(settings).value();
    state_->api_host = "127.0.0.1";
    state_->sign_key.emplace(test::read_file_text(test::test_trust_dir / "request-signing.key"));
    plhttp_set_cache_folder(*state_, cache);
    context_ = {state_, [](std::string_view, std::string_view) {},
                [this](std::function<void()> work) { boost::asio::post(pool_, std::move(work)); }};
  }
  ~Proxy() { pool_.join(); }
  // The header lines of the proxy's own request, signed once: the baseline
  // sends the same bytes, so the double does the same work for both.
  std::vector<std::string> request_header_lines() {
    SignInput input;
    input.method = "GET";
    input.url = kUrl;
    input.target = "/v1/bench?x=1";
    input.headers = {{"accept", "application/json"}};
    input.ts = state_->clock->now_unix_ms();
    std::vector<std::string> lines;
    for (const auto& [name, value] : devicekey_sign_request(*state_, input).headers) {
      lines.push_back(name + ": " + value);
    }
    return lines;
  }
  void get() {
    std::promise<PlAnswer> done;
    plhttp_call(context_, {0, "GET", kUrl, {{"accept", "application/json"}}, std::nullopt},
                [&](PlAnswer answer) { done.set_value(std::move(answer)); });
    if (!done.get_future().get()) std::abort();
  }

 private:
  std::shared_ptr<PlHttpState> state_ = std::make_shared<PlHttpState>();
  boost::asio::thread_pool pool_{8};
  PlHttpContext context_;
};

class PlainCurl {
 public:
  PlainCurl(test::WebDoubleProcess& web, const std::vector<std::string>& header_lines)
      : roots_(test::read_file_text(test::test_trust_dir / "web-root.pem")),
        connect_to_(curl_slist_append(nullptr, web.connect_to().c_str())) {
    // The proxy's client sends no "Expect" either.
    headers_ = curl_slist_append(headers_, "Expect:");
    for (const std::string& line : header_lines) headers_ = curl_slist_append(headers_, line.c_str());
    curl_blob blob{roots_.data(), roots_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy_, CURLOPT_URL, kUrl);
    curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, "Plexa-desktop");
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~PlainCurl() {
    curl_slist_free_all(headers_);
    curl_slist_free_all(connect_to_);
    curl_easy_cleanup(easy_);
  }
  void get() {
    body_.clear();
    if (curl_easy_perform(easy_) != CURLE_OK) std::abort();
  }

 private:
  static size_t keep(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }
  std::string roots_;
  CURL* easy_ = curl_easy_init();
  curl_slist* connect_to_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// The same plain libcurl GET run on a thread of its own while the caller
// waits: the two thread hand-offs of the proxy's road and nothing else.
class CurlOnAThread {
 public:
  CurlOnAThread(test::WebDoubleProcess& web, const std::vector<std::string>& header_lines) : curl_(web, header_lines) {}
  ~CurlOnAThread() { thread_.join(); }
  void get() {
    std::promise<void> done;
    boost::asio::post(thread_, [&] {
      curl_.get();
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  PlainCurl curl_;
  boost::asio::thread_pool thread_{1};
};

// The times of one road's GETs, in microseconds.
class Road {
 public:
  template <class Client>
  void time(Client& client) {
    const auto start = Clock::now();
    client.get();
    us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  double mean() const { return std::accumulate(us_.begin(), us_.end(), 0.0) / static_cast<double>(us_.size()); }
  // Stays put when a busy machine stalls a few GETs by milliseconds.
  double median() {
    std::ranges::nth_element(us_, us_.begin() + static_cast<std::ptrdiff_t>(us_.size() / 2));
    return us_[us_.size() / 2];
  }

 private:
  std::vector<double> us_;
};

void BM_ProxyGetAgainstCurl(benchmark::State& bench) {
  test::TempDir dir;
  test::WebDoubleProcess web(dir.path() / "web");
  if (!web.started() || !web.script({{"path", "/v1/bench"}, {"body_size", 1024}})) {
    bench.SkipWithError("the web double did not start");
    return;
  }
  Proxy proxy(web, dir.path() / "cache");
  const auto header_lines = proxy.request_header_lines();
  PlainCurl curl(web, header_lines);
  CurlOnAThread handed_off(web, header_lines);
  proxy.get();  // connections are made before the clock runs
  curl.get();
  handed_off.get();
  Road proxy_road, curl_road, handed_off_road;
  for (auto _ : bench) {
    proxy_road.time(proxy);
    curl_road.time(curl);
    handed_off_road.time(handed_off);
  }
  const double proxy_us = proxy_road.mean(), curl_us = curl_road.mean(), handed_off_us = handed_off_road.mean();
  bench.counters["proxy_us_per_get"] = proxy_us;
  bench.counters["curl_us_per_get"] = curl_us;
  bench.counters["curl_on_a_thread_us_per_get"] = handed_off_us;
  bench.counters["proxy_over_curl"] = proxy_us / curl_us;
  bench.counters["proxy_over_curl_on_a_thread"] = proxy_us / handed_off_us;
  const double proxy_median = proxy_road.median(), curl_median = curl_road.median();
  const double handed_off_median = handed_off_road.median();
  bench.counters["proxy_over_curl_medians"] = proxy_median / curl_median;
  bench.counters["proxy_over_curl_on_a_thread_medians"] = proxy_median / handed_off_median;
  fmt::print("proxy GET {:.1f} us, plain libcurl GET {:.1f} us: ratio {:.2f}; libcurl on a thread {:.1f} us: "
             "ratio {:.2f}\n",
             proxy_us, curl_us, proxy_us / curl_us, handed_off_us, proxy_us / handed_off_us);
  fmt::print("medians: proxy GET {:.1f} us, plain libcurl GET {:.1f} us: ratio {:.2f}; libcurl on a thread {:.1f} "
             "us: ratio {:.2f}\n",
             proxy_median, curl_median, proxy_median / curl_median, handed_off_median,
             proxy_median / handed_off_median);
}
BENCHMARK(BM_ProxyGetAgainstCurl)->Iterations(1000);

}  // namespace
