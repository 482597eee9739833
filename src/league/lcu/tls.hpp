// Trust for the League client's local endpoints (its REST and WebSocket API
// and the game's live data API). They present certificates issued by one
// fixed root, carried in the program; we trust exactly that root, and only
// for loopback peers.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"

namespace plexa {

// The pinned root's public key. Immutable and shared; usable from any thread.
// The handshake signatures themselves are checked by OpenSSL's default
// provider against the presented certificate's key.
struct PinnedRootVerifier {
  // SubjectPublicKeyInfo of the root, DER, as it appears in the certificate.
  common::Bytes root_spki;
};

// The verifier for the embedded root (plexa::trust). The root must have the
// carried SHA-256 fingerprint and parse; otherwise the program stops ("bundled
// Riot root must parse" or the fingerprint assertion): a correct build never
// gets there.
std::shared_ptr<const PinnedRootVerifier> lcu_tls_root();

// The checks of lcu_tls_root for any PEM text and fingerprint, as a value.
// Errors: "pem: ...", "certs/riotgames.pem is not Riot's published root",
// "root cert: ...".
std::expected<std::shared_ptr<const PinnedRootVerifier>, std::string> lcu_tls_root_from(
    std::string_view pem, std::string_view sha256_hex);

// The judgement of a server's certificate, in this order: the server name
// must be loopback (127.x.x.x, ::1 or "localhost" in any case), the end-entity
// certificate must be signed by the root's key, and `now_unix_seconds` must
// lie within its validity (both bounds included). Intermediates, names in the
// certificate, extensions and revocation are not looked at. The error is the
// text of the first failing step.
std::expected<void, std::string> verify_server_cert(const PinnedRootVerifier& verifier,
                                                    common::ByteView end_entity_der,
                                                    std::string_view server_name,
                                                    std::int64_t now_unix_seconds);

struct SslCtxDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using TlsConfig = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A client context: TLS 1.2 and 1.3, no client certificate, no application
// protocols, server certificates judged by verify_server_cert and nothing
// else. Each connection made from it must be given the name it connects to
// with lcu_tls_set_server_name; a connection without one is refused.
std::expected<TlsConfig, std::string> lcu_tls_config(std::shared_ptr<const PinnedRootVerifier> verifier);

// Records the name a connection connects to (a host name or an IP address,
// IPv6 without brackets) for the certificate check, and sends it as SNI when
// it is a host name. Call before the handshake.
std::expected<void, std::string> lcu_tls_set_server_name(SSL* ssl, std::string_view server_name);

// The text of the failed certificate check of this connection, if it failed.
std::optional<std::string> lcu_tls_failure(const SSL* ssl);

struct LocalHttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct LocalHttpResponse {
  long status = 0;
  // In the order received, names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The largest answer body the local client reads; a longer one fails the
// request.
inline constexpr std::size_t local_http_body_limit = 16 * 1024 * 1024;

// How much a failed request's text says.
enum class LocalHttpFailureText {
  // The client's one-line description, then its causes joined by ": " (the
  // system's reason, such as "Connection refused", and the certificate
  // check's text).
  with_causes,
  // The one-line description alone.
  description,
};

// HTTPS client for the local endpoints: the pinned trust of lcu_tls_config,
// 3 s per request in total, no proxy of any kind, at most 2 idle connections
// kept, no User-Agent, HTTP/1.1, answer bodies up to local_http_body_limit.
// Thread-safe; requests run on the caller's thread. A request that cannot be
// set up exactly so (an option libcurl refuses, such as the certificate check
// under another TLS backend) is refused, never sent. A failed request's text
// never carries request headers.
class LocalHttpClient {
 public:
  ~LocalHttpClient();
  LocalHttpClient(const LocalHttpClient&) = delete;
  LocalHttpClient& operator=(const LocalHttpClient&) = delete;

  std::expected<LocalHttpResponse, std::string> send(
      const LocalHttpRequest& request, LocalHttpFailureText failure_text = LocalHttpFailureText::with_causes) const;

  struct Pool;

 private:
  friend std::shared_ptr<LocalHttpClient> lcu_tls_local_client(std::shared_ptr<const PinnedRootVerifier>);
  LocalHttpClient(std::shared_ptr<const PinnedRootVerifier> verifier, std::unique_ptr<Pool> pool);

  std::shared_ptr<const PinnedRootVerifier> verifier_;
  std::unique_ptr<Pool> pool_;
};

// The client; stops the program ("local http client") should libcurl refuse
// to set one up.
std::shared_ptr<LocalHttpClient> lcu_tls_local_client(std::shared_ptr<const PinnedRootVerifier> verifier);

}  // namespace plexa
