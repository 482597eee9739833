#include "league/lcu/tls.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "env_guard.hpp"
#include "loopback_port.hpp"
#include "plexa/trust_anchors.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;

const fs::path trust_dir = PLEXA_TEST_TRUST_DIR;

#define REQUIRE_TEST_TRUST() \
  if (!trust::is_test_build || trust_dir.empty()) GTEST_SKIP() << "needs the test build's trust material"

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <typename Object, typename Reader>
Object read_pem(const fs::path& path, Reader reader) {
  const std::string pem = read_text(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Object object(reader(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return object;
}

Cert load_cert(const fs::path& path) { return read_pem<Cert>(path, PEM_read_bio_X509); }
Key load_key(const fs::path& path) { return read_pem<Key>(path, PEM_read_bio_PrivateKey); }

common::Bytes der_of(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  common::Bytes bytes(der, der + std::max(size, 0));
  OPENSSL_free(der);
  return bytes;
}

PinnedRootVerifier verifier_for(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  PinnedRootVerifier verifier{common::Bytes(der, der + std::max(size, 0))};
  OPENSSL_free(der);
  return verifier;
}

Key generate(const char* algorithm, const char* parameter = nullptr) {
  if (std::string_view(algorithm) == "RSA")
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::stoul(parameter)));
  if (std::string_view(algorithm) == "EC") return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", parameter));
  return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm));
}

// A leaf for 127.0.0.1 with the given validity, signed by `issuer_key`.
Cert make_leaf(EVP_PKEY* issuer_key, const EVP_MD* digest, std::int64_t not_before, std::int64_t not_after,
               const char* issuer_cn = "Plexa Test League Root") {
  Key leaf_key = generate("EC", "P-256");
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuer_cn), -1, -1, 0);
  X509_set_pubkey(cert.get(), leaf_key.get());
  if (X509_sign(cert.get(), issuer_key, digest) <= 0) return nullptr;
  return cert;
}

constexpr std::int64_t year_2030 = 1893456000;
constexpr std::int64_t day = 86400;

class TlsVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_TRUST();
    verifier_ = lcu_tls_root();
    loopback_ = der_of(load_cert(trust_dir / "loopback.pem").get());
    foreign_ = der_of(load_cert(trust_dir / "foreign-loopback.pem").get());
    root_key_ = load_key(trust_dir / "league-root.key");
    ASSERT_FALSE(loopback_.empty());
    ASSERT_FALSE(foreign_.empty());
    ASSERT_TRUE(root_key_);
  }

  std::int64_t now() const { return static_cast<std::int64_t>(std::time(nullptr)); }

  std::shared_ptr<const PinnedRootVerifier> verifier_;
  common::Bytes loopback_, foreign_;
  Key root_key_;
};

TEST_F(TlsVerify, PeerNameMustBeLoopback) {
  const struct {
    std::string_view name;
    bool passes;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.1.9", true},
      {"::1", true},
      {"localhost", true},
      {"LOCALHOST", true},
      {"LocalHost", true},
      {"localhost.", false},
      {"192.168.1.20", false},
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"::2", false},
      {"::ffff:127.0.0.1", false},
      {"[::1]", false},
      {"example.com", false},
      {"localhost.example.com", false},
      {"", false},
      {"127.0.0.01", false},
  };
  for (const auto& c : cases) {
    const auto verdict = verify_server_cert(*verifier_, loopback_, c.name, now());
    if (c.passes) {
      EXPECT_TRUE(verdict) << c.name << ": " << verdict.error();
    } else {
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_EQ(verdict.error(), "refusing a non-loopback peer (" + std::string(c.name) + ")");
    }
  }
  // The peer check comes before the certificate is looked at.
  EXPECT_EQ(verify_server_cert(*verifier_, common::Bytes{1, 2, 3}, "10.0.0.1", now()).error(),
            "refusing a non-loopback peer (10.0.0.1)");
}

TEST_F(TlsVerify, ForeignRootIsRefusedWithWhatWasPresented) {
  const auto verdict = verify_server_cert(*verifier_, foreign_, "127.0.0.1", now());
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(),
            "certificate is not signed by Riot's root (signature verification error); presented subject "
            "[CN=127.0.0.1], issuer [O=Plexa Test, CN=Plexa Test Foreign Root], sha256 " +
                common::hex_encode(common::sha256(foreign_)));
}

TEST_F(TlsVerify, MalformedInput) {
  auto verdict = verify_server_cert(*verifier_, common::Bytes{0x30, 0x03, 0x02, 0x01}, "127.0.0.1", now());
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(verdict.error().starts_with("leaf cert: ")) << verdict.error();

  auto trailing = loopback_;
  trailing.push_back(0);
  verdict = verify_server_cert(*verifier_, trailing, "127.0.0.1", now());
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(verdict.error().starts_with("leaf cert: ")) << verdict.error();

  verdict = verify_server_cert(*verifier_, common::Bytes{}, "::1", now());
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(verdict.error().starts_with("leaf cert: ")) << verdict.error();

  const PinnedRootVerifier broken{common::Bytes{0x30, 0x00}};
  verdict = verify_server_cert(broken, loopback_, "127.0.0.1", now());
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(verdict.error().starts_with("root key: ")) << verdict.error();

  // One flipped bit in the signature.
  auto tampered = loopback_;
  tampered[tampered.size() - 5] ^= 0x01;
  verdict = verify_server_cert(*verifier_, tampered, "127.0.0.1", now());
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(
      verdict.error().starts_with("certificate is not signed by Riot's root (signature verification error); "
                                  "presented subject [CN=127.0.0.1]"))
      << verdict.error();
}

TEST_F(TlsVerify, ValidityWindowBoundsIncluded) {
  const Cert leaf = make_leaf(root_key_.get(), EVP_sha256(), year_2030, year_2030 + 10 * day);
  ASSERT_TRUE(leaf);
  const auto der = der_of(leaf.get());
  const std::string outside = "certificate is outside its validity window";
  EXPECT_TRUE(verify_server_cert(*verifier_, der, "127.0.0.1", year_2030));
  EXPECT_TRUE(verify_server_cert(*verifier_, der, "127.0.0.1", year_2030 + 10 * day));
  EXPECT_EQ(verify_server_cert(*verifier_, der, "127.0.0.1", year_2030 - 1).error(), outside);
  EXPECT_EQ(verify_server_cert(*verifier_, der, "127.0.0.1", year_2030 + 10 * day + 1).error(), outside);
  EXPECT_EQ(verify_server_cert(*verifier_, der, "127.0.0.1", 0).error(), outside);

  // Times no calendar of years -9999 to 9999 can show.
  EXPECT_EQ(verify_server_cert(*verifier_, der, "127.0.0.1", 253402300800).error(), "clock: invalid date");
  EXPECT_EQ(verify_server_cert(*verifier_, der, "127.0.0.1", INT64_MIN).error(), "clock: invalid date");
  EXPECT_EQ(verify_server_cert(*verifier_, der, "127.0.0.1", 253402300799).error(), outside);
}

TEST_F(TlsVerify, TheSignatureIsCheckedBeforeTheValidityTimesAreRead) {
  // A leaf whose start time no calendar has (month 13): signed by another
  // key it is refused for its signature; signed by the root, for its time.
  const auto with_bad_time = [](EVP_PKEY* signer) {
    Cert leaf = make_leaf(signer, EVP_sha256(), year_2030, year_2030 + day);
    const std::string_view bad = "301301000000Z";
    ASN1_STRING_set(X509_getm_notBefore(leaf.get()), bad.data(), static_cast<int>(bad.size()));
    X509_sign(leaf.get(), signer, EVP_sha256());
    return der_of(leaf.get());
  };
  const Key other = generate("EC", "P-256");
  const auto foreign = verify_server_cert(*verifier_, with_bad_time(other.get()), "127.0.0.1", year_2030);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().starts_with("certificate is not signed by Riot's root")) << foreign.error();
  const auto ours = verify_server_cert(*verifier_, with_bad_time(root_key_.get()), "127.0.0.1", year_2030);
  ASSERT_FALSE(ours);
  EXPECT_EQ(ours.error(), "leaf cert: bad validity time");
}

TEST(TlsVerifyAlgorithms, WhichRootKeysAndSignaturesAreAccepted) {
  const std::string unsupported =
      "certificate is not signed by Riot's root (signature unsupported algorithm)";
  const std::string bad = "certificate is not signed by Riot's root (signature verification error)";
  const struct {
    const char* label;
    const char* algorithm;
    const char* parameter;
    const EVP_MD* digest;
    std::string expected_prefix;  // empty: accepted
  } cases[] = {
      {"ECDSA P-256 / SHA-256", "EC", "P-256", EVP_sha256(), ""},
      {"ECDSA P-384 / SHA-384", "EC", "P-384", EVP_sha384(), ""},
      {"ECDSA P-256 / SHA-384", "EC", "P-256", EVP_sha384(), ""},
      {"ECDSA P-521 / SHA-256", "EC", "P-521", EVP_sha256(), unsupported},
      {"ECDSA P-256 / SHA-512", "EC", "P-256", EVP_sha512(), unsupported},
      {"Ed25519", "ED25519", nullptr, nullptr, ""},
      {"RSA 2048 / SHA-512", "RSA", "2048", EVP_sha512(), ""},
      {"RSA 2048 / SHA-224", "RSA", "2048", EVP_sha224(), unsupported},
      {"RSA 1024 / SHA-1", "RSA", "1024", EVP_sha1(), ""},
      {"RSA 1024 / SHA-256", "RSA", "1024", EVP_sha256(), bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Key root = generate(c.algorithm, c.parameter);
    ASSERT_TRUE(root);
    const Cert leaf = make_leaf(root.get(), c.digest, year_2030 - day, year_2030 + day);
    ASSERT_TRUE(leaf);
    const auto verdict =
        verify_server_cert(verifier_for(root.get()), der_of(leaf.get()), "127.0.0.1", year_2030);
    if (c.expected_prefix.empty()) {
      EXPECT_TRUE(verdict) << verdict.error();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_TRUE(verdict.error().starts_with(c.expected_prefix)) << verdict.error();
    }
  }
  // A leaf signed with RSA, checked against an EC root.
  const Key rsa = generate("RSA", "2048");
  const Key ec = generate("EC", "P-256");
  const Cert leaf = make_leaf(rsa.get(), EVP_sha256(), year_2030 - day, year_2030 + day);
  const auto verdict = verify_server_cert(verifier_for(ec.get()), der_of(leaf.get()), "::1", year_2030);
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(verdict.error().starts_with(unsupported)) << verdict.error();
}

TEST(LcuTlsRoot, ChecksTheEmbeddedRoot) {
  REQUIRE_TEST_TRUST();
  const std::string pem = read_text(trust_dir / "league-root.pem");
  const auto verifier = lcu_tls_root_from(pem, trust::league_root_sha256);
  ASSERT_TRUE(verifier) << verifier.error();
  EXPECT_EQ((*verifier)->root_spki, lcu_tls_root()->root_spki);
  EXPECT_EQ((*verifier)->root_spki,
            verifier_for(X509_get0_pubkey(load_cert(trust_dir / "league-root.pem").get())).root_spki);

  EXPECT_EQ(lcu_tls_root_from(pem, std::string(64, '0')).error(),
            "certs/riotgames.pem is not Riot's published root");
  EXPECT_EQ(lcu_tls_root_from(read_text(trust_dir / "foreign-root.pem"), trust::league_root_sha256).error(),
            "certs/riotgames.pem is not Riot's published root");
  EXPECT_TRUE(lcu_tls_root_from("no pem here", trust::league_root_sha256).error().starts_with("pem: "));

  // A block that is not a certificate, with the fingerprint of its bytes.
  const common::Bytes junk = {0x30, 0x03, 0x01, 0x01, 0xFF};
  const std::string junk_pem =
      "-----BEGIN CERTIFICATE-----\n" + common::base64_encode(junk) + "\n-----END CERTIFICATE-----\n";
  const auto parsed = lcu_tls_root_from(junk_pem, common::hex_encode(common::sha256(junk)));
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().starts_with("root cert: ")) << parsed.error();
}

TEST(LcuTlsRoot, ProductionRootMatchesItsFingerprint) {
  const std::string pem = read_text(fs::path(PLEXA_SOURCE_DIR) / "certs" / "riotgames.pem");
  const auto verifier =
      lcu_tls_root_from(pem, "ca8c9d325b4cdc464c6c94a585c85e91ec23d40ba5bf3ae2822b951a4a504ea3");
  ASSERT_TRUE(verifier) << verifier.error();
  EXPECT_FALSE((*verifier)->root_spki.empty());
}

// --- real handshakes on loopback ----------------------------------------------

// A small TLS server on 127.0.0.1: answers every request with 200 and "ok"
// (announced as `announced_length` bytes when set), or, when told to stall,
// accepts connections and never speaks.
class TestTlsServer {
 public:
  struct Options {
    std::string cert = "loopback";
    bool stall = false;
    int max_version = TLS1_3_VERSION;
    std::optional<std::size_t> announced_length;
  };

  explicit TestTlsServer(Options options) : options_(std::move(options)) {
    // Either side may write to a connection the other has dropped after a
    // refused handshake; that must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(context_, options_.max_version);
    SSL_CTX_use_certificate_chain_file(context_, (trust_dir / (options_.cert + ".pem")).c_str());
    SSL_CTX_use_PrivateKey_file(context_, (trust_dir / (options_.cert + ".key")).c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(
        context_,
        [](SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned, void* self) {
          static_cast<TestTlsServer*>(self)->alpn_offered_ = true;
          return SSL_TLSEXT_ERR_NOACK;
        },
        this);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TestTlsServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }

  std::uint16_t port() const { return port_; }
  bool alpn_offered() const { return alpn_offered_; }
  std::string last_request() const {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  void serve() {
    std::vector<int> held;
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      if (options_.stall) {
        held.push_back(connection);
        continue;
      }
      timeval timeout{5, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, connection);
      if (SSL_accept(ssl) == 1) answer(ssl);
      SSL_free(ssl);
      ::close(connection);
      ERR_clear_error();
    }
    for (int connection : held) ::close(connection);
  }

  void answer(SSL* ssl) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      last_request_ = request;
    }
    const std::string reply =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nX-Test: yes\r\nConnection: close\r\n\r\nok",
                    options_.announced_length.value_or(2));
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    SSL_shutdown(ssl);
  }

  Options options_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> alpn_offered_{false};
  mutable std::mutex mutex_;
  std::string last_request_;
  std::thread thread_;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class LcuLocalClient : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_TRUST();
    client_ = lcu_tls_local_client(lcu_tls_root());
  }

  std::expected<LocalHttpResponse, std::string> get(std::uint16_t port, std::string host = "127.0.0.1") {
    LocalHttpRequest request;
    request.url = fmt::format("https://{}:{}/lol-gameflow/v1/session", host, port);
    request.headers = {{"Authorization", "Basic cmlvdDpzM2NyZXQtcHc="}, {"Accept", "application/json"}};
    return client_->send(request);
  }

  std::shared_ptr<LocalHttpClient> client_;
};

TEST_F(LcuLocalClient, AcceptsALeafOfTheRootOverTls13And12) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    TestTlsServer server({.max_version = version});
    const auto response = get(server.port());
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "ok");
    EXPECT_NE(std::find(response->headers.begin(), response->headers.end(),
                        std::pair<std::string, std::string>("X-Test", "yes")),
              response->headers.end());
    const std::string head = lower(server.last_request());
    EXPECT_TRUE(head.starts_with("get /lol-gameflow/v1/session http/1.1\r\n")) << head;
    EXPECT_NE(head.find(lower("authorization: Basic cmlvdDpzM2NyZXQtcHc=\r\n")), std::string::npos);
    EXPECT_EQ(head.find("user-agent"), std::string::npos) << head;
    EXPECT_FALSE(server.alpn_offered());
  }
}

TEST_F(LcuLocalClient, RefusesALeafOfAnotherRoot) {
  TestTlsServer server({.cert = "foreign-loopback"});
  const auto response = get(server.port());
  ASSERT_FALSE(response);
  EXPECT_NE(
      response.error().find("certificate is not signed by Riot's root (signature verification error); "
                            "presented subject [CN=127.0.0.1], issuer [O=Plexa Test, CN=Plexa Test Foreign "
                            "Root]"),
      std::string::npos)
      << response.error();
  EXPECT_EQ(response.error().find("s3cret"), std::string::npos);
  EXPECT_EQ(response.error().find("cmlvdDpzM2NyZXQtcHc"), std::string::npos);
  EXPECT_FALSE(lower(response.error()).starts_with("http "));
}

TEST_F(LcuLocalClient, RefusedConnectionSaysSo) {
  const test::RefusingLoopbackPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const auto response = get(refusing.port());
  ASSERT_FALSE(response);
  EXPECT_NE(lower(response.error()).find("refused"), std::string::npos) << response.error();
}

TEST_F(LcuLocalClient, SilentPeerTimesOutAfterThreeSeconds) {
  TestTlsServer server({.stall = true});
  const auto started = std::chrono::steady_clock::now();
  const auto response = get(server.port());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response);
  EXPECT_NE(lower(response.error()).find("timed out"), std::string::npos) << response.error();
  // Not before the limit; a loaded machine only ever makes it later.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
}

TEST_F(LcuLocalClient, IgnoresProxySettings) {
  test::EnvGuard env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(name, "http://127.0.0.1:9");
  env.set("no_proxy", std::nullopt);
  env.set("NO_PROXY", std::nullopt);
  TestTlsServer server({});
  const auto response = get(server.port());
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "ok");
}

TEST_F(LcuLocalClient, AnswerBodiesOverTheLimitAreRefused) {
  TestTlsServer server({.announced_length = local_http_body_limit + 1});
  const auto response = get(server.port());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(),
            fmt::format("error sending request: the answer's body is larger than {} bytes", local_http_body_limit));
}

TEST_F(LcuLocalClient, RefusesHeadersThatWouldSplitTheRequest) {
  LocalHttpRequest request;
  request.url = "https://127.0.0.1:9/x";
  request.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  const auto response = client_->send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error sending request: invalid header");
}

// The OpenSSL context alone, as the event socket uses it.
std::expected<void, std::string> handshake(std::uint16_t port, std::optional<std::string_view> server_name) {
  auto config = lcu_tls_config(lcu_tls_root());
  if (!config) return std::unexpected(config.error());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::unexpected(std::string("connect failed"));
  }
  SSL* ssl = SSL_new(config->get());
  SSL_set_fd(ssl, fd);
  std::expected<void, std::string> result;
  if (server_name) {
    if (auto named = lcu_tls_set_server_name(ssl, *server_name); !named)
      result = std::unexpected(named.error());
  }
  if (result && SSL_connect(ssl) != 1) {
    result = std::unexpected(lcu_tls_failure(ssl).value_or("handshake failed without a certificate verdict"));
  } else if (result && lcu_tls_failure(ssl)) {
    result = std::unexpected("handshake passed despite " + *lcu_tls_failure(ssl));
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return result;
}

TEST(TlsHandshake, ContextDecidesByTheVerifier) {
  REQUIRE_TEST_TRUST();
  TestTlsServer good({});
  EXPECT_TRUE(handshake(good.port(), "127.0.0.1"));
  EXPECT_TRUE(handshake(good.port(), "localhost"));
  EXPECT_EQ(handshake(good.port(), "example.com").error(), "refusing a non-loopback peer (example.com)");
  // A connection that never said where it connects to is refused.
  EXPECT_EQ(handshake(good.port(), std::nullopt).error(), "refusing a non-loopback peer ()");

  TestTlsServer foreign({.cert = "foreign-loopback"});
  const auto refused = handshake(foreign.port(), "127.0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().starts_with("certificate is not signed by Riot's root (signature verification error)"))
      << refused.error();
}

}  // namespace
}  // namespace plexa
