#include "league/lcu/tls.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/threads.hpp"
#include "plexa/trust_anchors.hpp"

namespace plexa {
namespace {

// The League connection's threads run until the process ends and may be in
// a TLS call when it does; OpenSSL's own exit handler would free its locks
// under them. Asked before anything else initialises OpenSSL (at static
// initialisation), OpenSSL leaves its state to the end of the process.
[[maybe_unused]] const bool openssl_left_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// --- small OpenSSL helpers --------------------------------------------------

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The reason of the most recent OpenSSL error (or `fallback`); clears the
// thread's error queue either way.
std::string openssl_error(std::string_view fallback) {
  unsigned long last = 0;
  while (unsigned long code = ERR_get_error()) last = code;
  const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// Whole DER values only: trailing bytes make them malformed.
std::expected<X509Ptr, std::string> parse_certificate(common::ByteView der) {
  const unsigned char* cursor = der.data();
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(openssl_error("malformed certificate"));
  if (cursor != der.data() + der.size())
    return std::unexpected(std::string("trailing data after the certificate"));
  return cert;
}

std::expected<PkeyPtr, std::string> parse_public_key(common::ByteView der) {
  const unsigned char* cursor = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key) return std::unexpected(openssl_error("malformed public key"));
  if (cursor != der.data() + der.size())
    return std::unexpected(std::string("trailing data after the public key"));
  return key;
}

std::string name_text(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  constexpr unsigned long flags = XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | XN_FLAG_DUMP_UNKNOWN_FIELDS |
                                  (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// --- time ---------------------------------------------------------------------

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

constexpr std::int64_t seconds_per_day = 86400;

std::optional<std::int64_t> asn1_time_seconds(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  return days_from_civil(parts.tm_year + 1900, static_cast<unsigned>(parts.tm_mon + 1),
                         static_cast<unsigned>(parts.tm_mday)) *
             seconds_per_day +
         parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
}

// --- the peer name ----------------------------------------------------------

bool is_loopback_name(std::string_view name) {
  const std::string text(name);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  constexpr std::string_view localhost = "localhost";
  if (name.size() != localhost.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + ('a' - 'A')) : name[i];
    if (c != localhost[i]) return false;
  }
  return true;
}

// --- the signature ----------------------------------------------------------

constexpr std::string_view bad_signature = "signature verification error";
constexpr std::string_view unsupported_signature = "signature unsupported algorithm";

struct RsaRule {
  int min_bits, max_bits;
};

// Whether the root key may check a signature of `signature_nid`, following
// the table of accepted algorithms; the error is the failure text.
std::expected<void, std::string_view> check_algorithm(int signature_nid, EVP_PKEY* root_key) {
  const int key_type = EVP_PKEY_get_base_id(root_key);
  std::optional<RsaRule> rsa;
  switch (signature_nid) {
    case NID_sha1WithRSAEncryption:
    case NID_sha1WithRSA:
      rsa = RsaRule{1024, 8192};
      break;
    case NID_sha256WithRSAEncryption:
    case NID_sha384WithRSAEncryption:
    case NID_sha512WithRSAEncryption:
      rsa = RsaRule{2048, 8192};
      break;
    case NID_ecdsa_with_SHA256:
    case NID_ecdsa_with_SHA384: {
      if (key_type != EVP_PKEY_EC) return std::unexpected(unsupported_signature);
      char curve[64] = {};
      if (EVP_PKEY_get_group_name(root_key, curve, sizeof curve, nullptr) != 1) {
        return std::unexpected(unsupported_signature);
      }
      const std::string_view group = curve;
      if (group != "prime256v1" && group != "secp384r1") return std::unexpected(unsupported_signature);
      return {};
    }
    case NID_ED25519:
      if (key_type != EVP_PKEY_ED25519) return std::unexpected(unsupported_signature);
      return {};
    default:
      return std::unexpected(unsupported_signature);
  }
  if (key_type != EVP_PKEY_RSA) return std::unexpected(unsupported_signature);
  const int bits = EVP_PKEY_get_bits(root_key);
  if (bits < rsa->min_bits || bits > rsa->max_bits) return std::unexpected(bad_signature);
  return {};
}

// --- connection state kept by OpenSSL objects -------------------------------

// What the verify callback of one context needs. Owned by the context.
struct ContextCheck {
  std::shared_ptr<const PinnedRootVerifier> verifier;
  // The name every connection of this context connects to (libcurl makes one
  // context per connection); otherwise each connection names its own.
  std::optional<std::string> server_name;
  // Where a failure text goes for the request that made the context.
  std::shared_ptr<std::string> failure_sink;
};

// What one connection knows: its server name and its failure.
struct ConnectionCheck {
  std::optional<std::string> server_name;
  std::optional<std::string> failure;
};

template <typename T>
void free_slot(void*, void* slot, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<T*>(slot);
}

int context_slot() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_slot<ContextCheck>);
  return index;
}

int connection_slot() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_slot<ConnectionCheck>);
  return index;
}

ConnectionCheck* connection_check(SSL* ssl, bool create) {
  auto* check = static_cast<ConnectionCheck*>(SSL_get_ex_data(ssl, connection_slot()));
  if (check == nullptr && create) {
    auto fresh = std::make_unique<ConnectionCheck>();
    if (SSL_set_ex_data(ssl, connection_slot(), fresh.get()) != 1) return nullptr;
    check = fresh.release();
  }
  return check;
}

// Replaces OpenSSL's chain verification: the handshake goes on only when
// verify_server_cert accepts the end-entity certificate. Nothing may escape
// this C callback.
int verify_callback(X509_STORE_CTX* store, void* arg) noexcept {
  std::string failure;
  try {
    const auto* context = static_cast<const ContextCheck*>(arg);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    ConnectionCheck* connection = ssl != nullptr ? connection_check(ssl, true) : nullptr;
    std::optional<std::string> server_name = context->server_name;
    if (connection != nullptr && connection->server_name) server_name = connection->server_name;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    const int der_size = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
    if (der_size < 0) {
      failure = "leaf cert: no certificate presented";
    } else {
      auto verdict =
          verify_server_cert(*context->verifier, common::ByteView(der, static_cast<std::size_t>(der_size)),
                             server_name.value_or(""), static_cast<std::int64_t>(std::time(nullptr)));
      if (!verdict) failure = std::move(verdict.error());
    }
    OPENSSL_free(der);
    if (failure.empty()) {
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
    if (connection != nullptr) connection->failure = failure;
    if (context->failure_sink) *context->failure_sink = failure;
  } catch (...) {
    // Only allocation can throw here; the connection is refused.
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

std::expected<void, std::string> configure_context(SSL_CTX* context, std::unique_ptr<ContextCheck> check) {
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    return std::unexpected("tls: " + openssl_error("cannot set the protocol versions"));
  }
  // SSL_VERIFY_PEER makes a failed check end the handshake (with
  // SSL_VERIFY_NONE OpenSSL would only note it); the callback below replaces
  // OpenSSL's own chain building, so no trust store is consulted.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  delete static_cast<ContextCheck*>(SSL_CTX_get_ex_data(context, context_slot()));
  if (SSL_CTX_set_ex_data(context, context_slot(), check.get()) != 1) {
    return std::unexpected("tls: " + openssl_error("cannot attach the verifier"));
  }
  SSL_CTX_set_cert_verify_callback(context, verify_callback, check.release());
  return {};
}

}  // namespace

// --- the root -----------------------------------------------------------------

namespace {
constexpr std::string_view root_fingerprint_mismatch = "certs/riotgames.pem is not Riot's published root";
}

std::expected<std::shared_ptr<const PinnedRootVerifier>, std::string> lcu_tls_root_from(
    std::string_view pem, std::string_view sha256_hex) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected("pem: " + openssl_error("out of memory"));
  unsigned char* der = nullptr;
  long der_size = 0;
  char* name = nullptr;
  if (PEM_bytes_read_bio(&der, &der_size, &name, PEM_STRING_X509, bio.get(), nullptr, nullptr) != 1) {
    return std::unexpected("pem: " + openssl_error("no certificate block"));
  }
  const common::Bytes der_bytes(der, der + der_size);
  OPENSSL_free(der);
  OPENSSL_free(name);

  const std::string fingerprint = common::hex_encode(common::sha256(der_bytes));
  if (fingerprint.size() != 64 || fingerprint != sha256_hex) {
    return std::unexpected(std::string(root_fingerprint_mismatch));
  }
  auto cert = parse_certificate(der_bytes);
  if (!cert) return std::unexpected("root cert: " + cert.error());
  unsigned char* spki = nullptr;
  const int spki_size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert->get()), &spki);
  if (spki_size < 0) return std::unexpected("root cert: " + openssl_error("no public key"));
  auto verifier = std::make_shared<PinnedRootVerifier>();
  verifier->root_spki.assign(spki, spki + spki_size);
  OPENSSL_free(spki);
  return verifier;
}

std::shared_ptr<const PinnedRootVerifier> lcu_tls_root() {
  auto verifier = lcu_tls_root_from(trust::league_root_pem, trust::league_root_sha256);
  if (!verifier) {
    if (verifier.error() == root_fingerprint_mismatch) common::panic(verifier.error());
    common::panic("bundled Riot root must parse: " + verifier.error());
  }
  return std::move(*verifier);
}

// --- the check ----------------------------------------------------------------

std::expected<void, std::string> verify_server_cert(const PinnedRootVerifier& verifier,
                                                    common::ByteView end_entity_der,
                                                    std::string_view server_name,
                                                    std::int64_t now_unix_seconds) {
  if (!is_loopback_name(server_name)) {
    return std::unexpected(fmt::format("refusing a non-loopback peer ({})", server_name));
  }
  auto leaf = parse_certificate(end_entity_der);
  if (!leaf) return std::unexpected("leaf cert: " + leaf.error());

  auto root_key = parse_public_key(verifier.root_spki);
  if (!root_key) return std::unexpected("root key: " + root_key.error());

  auto signature = check_algorithm(X509_get_signature_nid(leaf->get()), root_key->get());
  if (signature && X509_verify(leaf->get(), root_key->get()) != 1) signature = std::unexpected(bad_signature);
  ERR_clear_error();
  if (!signature) {
    return std::unexpected(fmt::format(
        "certificate is not signed by Riot's root ({}); presented subject [{}], issuer [{}], sha256 {}",
        signature.error(), name_text(X509_get_subject_name(leaf->get())),
        name_text(X509_get_issuer_name(leaf->get())), common::hex_encode(common::sha256(end_entity_der))));
  }

  // Calendar years -9999 to 9999.
  static const std::int64_t earliest = days_from_civil(-9999, 1, 1) * seconds_per_day;
  static const std::int64_t after_latest = days_from_civil(10000, 1, 1) * seconds_per_day;
  if (now_unix_seconds < earliest || now_unix_seconds >= after_latest) {
    return std::unexpected(std::string("clock: invalid date"));
  }
  // The validity times are read only now: the root key and the signature
  // come first, whatever the certificate says of its dates.
  const auto not_before = asn1_time_seconds(X509_get0_notBefore(leaf->get()));
  const auto not_after = asn1_time_seconds(X509_get0_notAfter(leaf->get()));
  if (!not_before || !not_after) return std::unexpected(std::string("leaf cert: bad validity time"));
  if (now_unix_seconds < *not_before || now_unix_seconds > *not_after) {
    return std::unexpected(std::string("certificate is outside its validity window"));
  }
  return {};
}

// --- OpenSSL contexts ---------------------------------------------------------

std::expected<TlsConfig, std::string> lcu_tls_config(std::shared_ptr<const PinnedRootVerifier> verifier) {
  TlsConfig context(SSL_CTX_new(TLS_client_method()));
  if (!context) return std::unexpected("tls: " + openssl_error("cannot make a context"));
  auto configured =
      configure_context(context.get(), std::make_unique<ContextCheck>(ContextCheck{std::move(verifier)}));
  if (!configured) return std::unexpected(configured.error());
  return context;
}

std::expected<void, std::string> lcu_tls_set_server_name(SSL* ssl, std::string_view server_name) {
  ConnectionCheck* check = connection_check(ssl, true);
  if (check == nullptr) return std::unexpected("tls: " + openssl_error("cannot record the server name"));
  check->server_name = std::string(server_name);
  // SNI carries host names only, never addresses.
  const std::string name(server_name);
  in6_addr address{};
  if (inet_pton(AF_INET, name.c_str(), &address) != 1 && inet_pton(AF_INET6, name.c_str(), &address) != 1 &&
      SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return std::unexpected("tls: " + openssl_error("cannot set the server name"));
  }
  return {};
}

std::optional<std::string> lcu_tls_failure(const SSL* ssl) {
  const auto* check = static_cast<const ConnectionCheck*>(SSL_get_ex_data(ssl, connection_slot()));
  if (check == nullptr) return std::nullopt;
  return check->failure;
}

// --- the local HTTP client ------------------------------------------------------

namespace {

constexpr long request_timeout_ms = 3000;
constexpr std::size_t max_idle_handles = 2;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the context callback of one request needs.
struct RequestTls {
  std::shared_ptr<const PinnedRootVerifier> verifier;
  std::string host;
  std::shared_ptr<std::string> failure = std::make_shared<std::string>();
};

CURLcode on_ssl_context(CURL*, void* context, void* data) noexcept {
  try {
    const auto* request = static_cast<const RequestTls*>(data);
    auto check =
        std::make_unique<ContextCheck>(ContextCheck{request->verifier, request->host, request->failure});
    if (!configure_context(static_cast<SSL_CTX*>(context), std::move(check))) return CURLE_SSL_CERTPROBLEM;
    return CURLE_OK;
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
}

// The answer body as it arrives, up to the limit.
struct BodySink {
  std::string* body;
  bool over_limit = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* sink = static_cast<BodySink*>(user);
  if (size * count > local_http_body_limit - sink->body->size()) {
    sink->over_limit = true;
    return 0;
  }
  try {
    sink->body->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  try {
    auto* response = static_cast<LocalHttpResponse*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line starts a new head (after a 100 Continue, say).
    if (line.starts_with("HTTP/")) {
      response->headers.clear();
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  } catch (...) {
    return 0;
  }
}

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::expected<std::string, std::string> url_host(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::unexpected(std::string("out of memory"));
  char* host = nullptr;
  std::expected<std::string, std::string> result = std::unexpected(std::string("invalid URL"));
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    result = std::string(name);
  }
  curl_free(host);
  curl_url_cleanup(parsed);
  return result;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Idle easy handles; each keeps at most one connection alive.
struct LocalHttpClient::Pool {
  std::mutex mutex;
  std::vector<EasyPtr> idle;

  EasyPtr take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        EasyPtr handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return EasyPtr(curl_easy_init());
  }

  void give_back(EasyPtr handle) {
    std::lock_guard lock(mutex);
    if (idle.size() < max_idle_handles) idle.push_back(std::move(handle));
  }
};

LocalHttpClient::LocalHttpClient(std::shared_ptr<const PinnedRootVerifier> verifier,
                                 std::unique_ptr<Pool> pool)
    : verifier_(std::move(verifier)), pool_(std::move(pool)) {}

LocalHttpClient::~LocalHttpClient() = default;

std::expected<LocalHttpResponse, std::string> LocalHttpClient::send(const LocalHttpRequest& request,
                                                                    LocalHttpFailureText failure_text) const {
  constexpr std::string_view what = "error sending request";
  if (request.method.empty() || has_line_break_or_nul(request.method)) {
    return std::unexpected(fmt::format("{}: invalid method", what));
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find(':') != std::string::npos || has_line_break_or_nul(name) ||
        has_line_break_or_nul(value)) {
      return std::unexpected(fmt::format("{}: invalid header", what));
    }
  }
  auto host = url_host(request.url);
  if (!host) return std::unexpected(fmt::format("{}: {}", what, host.error()));

  EasyPtr handle = pool_->take();
  if (!handle) return std::unexpected(fmt::format("{}: out of memory", what));
  CURL* curl = handle.get();
  curl_easy_reset(curl);

  RequestTls tls{verifier_, *host};
  LocalHttpResponse response;
  BodySink body{&response.body};
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // Keeps curl from adding "Expect: 100-continue" to larger bodies.
  headers.reset(curl_slist_append(nullptr, "Expect:"));
  if (!headers) return std::unexpected(fmt::format("{}: out of memory", what));
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // Appending keeps the head of a non-empty list.
    if (curl_slist_append(headers.get(), line.c_str()) == nullptr) {
      return std::unexpected(fmt::format("{}: out of memory", what));
    }
  }

  // Every option must take: a request set up only in part (a libcurl whose
  // TLS backend has no context callback would check nothing) is not sent.
  CURLcode refused = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (refused == CURLE_OK) refused = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, request_timeout_ms);
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_MAXCONNECTS, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_ENABLE_ALPN, 0L);
  // libcurl's own check would consult the system trust store and compare
  // names; ours (installed on every connection's context below) replaces it
  // and still fails the handshake on its own.
  set(CURLOPT_SSL_VERIFYPEER, 0L);
  set(CURLOPT_SSL_VERIFYHOST, 0L);
  set(CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  set(CURLOPT_SSL_CTX_DATA, &tls);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &body);
  // An announced length over the limit is refused before the body comes.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(local_http_body_limit));
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &response);
  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, request.body->data());
  }

  const CURLcode code = refused == CURLE_OK ? curl_easy_perform(curl) : refused;
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle may hold pointers to this frame; none is used after reset.
  curl_easy_reset(curl);
  pool_->give_back(std::move(handle));
  if (code == CURLE_OK) return response;

  if (refused != CURLE_OK) {
    return std::unexpected(fmt::format("{}: the request could not be set up ({})", what, curl_easy_strerror(refused)));
  }
  if (body.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(fmt::format("{}: the answer's body is larger than {} bytes", what, local_http_body_limit));
  }
  std::string text =
      fmt::format("{}: {}", what, error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
  if (failure_text == LocalHttpFailureText::description) return std::unexpected(std::move(text));
  if (os_errno != 0) {
    const std::string reason = common::os_error_text(static_cast<int>(os_errno));
    if (text.find(reason.substr(0, reason.find(" (os error"))) == std::string::npos) text += ": " + reason;
  }
  if (!tls.failure->empty()) text += ": " + *tls.failure;
  return std::unexpected(std::move(text));
}

std::shared_ptr<LocalHttpClient> lcu_tls_local_client(std::shared_ptr<const PinnedRootVerifier> verifier) {
  init_curl_once();
  EasyPtr probe(curl_easy_init());
  if (!probe) common::panic("local http client");
  auto pool = std::make_unique<LocalHttpClient::Pool>();
  pool->idle.push_back(std::move(probe));
  return std::shared_ptr<LocalHttpClient>(new LocalHttpClient(std::move(verifier), std::move(pool)));
}

}  // namespace plexa
