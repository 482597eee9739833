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
// 1.1 or less) and proxy_over_curl_on_a_thread; the ratios are printed too.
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
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "devicekey.hpp"
#include "file_text.hpp"
#include "plhttp/mod.hpp"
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
    state_->sign_key = test::read_file_text(test::test_trust_dir / "request-signing.key");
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

template <class Client>
double timed(Client& client) {
  const auto start = Clock::now();
  client.get();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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
  double proxy_total = 0, curl_total = 0, handed_off_total = 0;
  std::int64_t gets = 0;
  for (auto _ : bench) {
    proxy_total += timed(proxy);
    curl_total += timed(curl);
    handed_off_total += timed(handed_off);
    ++gets;
  }
  bench.counters["proxy_us_per_get"] = proxy_total / gets * 1e6;
  bench.counters["curl_us_per_get"] = curl_total / gets * 1e6;
  bench.counters["curl_on_a_thread_us_per_get"] = handed_off_total / gets * 1e6;
  bench.counters["proxy_over_curl"] = proxy_total / curl_total;
  bench.counters["proxy_over_curl_on_a_thread"] = proxy_total / handed_off_total;
  fmt::print("proxy GET {:.1f} us, plain libcurl GET {:.1f} us: ratio {:.2f}; libcurl on a thread {:.1f} us: "
             "ratio {:.2f}\n",
             proxy_total / gets * 1e6, curl_total / gets * 1e6, proxy_total / curl_total,
             handed_off_total / gets * 1e6, proxy_total / handed_off_total);
}
BENCHMARK(BM_ProxyGetAgainstCurl)->Iterations(1000);

}  // namespace
