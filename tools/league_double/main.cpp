// LeagueClientUx.exe: the League client double.
//
// A real process that stands in for the game client on loopback, for the
// integration tests, the event-socket benchmark and for anyone who wants to
// watch plexa connect without the game. Its program name and options are the
// client's, so plexa's process probe reads its command line as it would the
// client's; it writes the client's lockfile, answers HTTPS REST with Basic
// authentication (user "riot", the token as password) and serves the
// WebSocket event stream, and it can be scripted through a control port.
//
// Running it next to plexa (test build, which trusts the test root):
//
//   scripts/run --league-double
//
// starts it on a free port with a random token, and beside it a plexa of
// its own that reads its lockfile; the script prints the port, the token and
// a call that moves the client along. Then watch the diagnostics and League
// views follow:
//
//   curl --cacert build/test-trust/league-root.pem -u riot:<token> -d '{"phase":"ChampSelect"}' https://127.0.0.1:<control_port>/__double/phase
//
// It prints one JSON line when it is ready:
//   {"address":"127.0.0.1","app_pid":..,"control_port":..,"lockfile":"<folder>/lockfile","pid":..,"port":..}
// and the lockfile holds the token ("LeagueClient:pid:port:token:https").
// plexa finds it through the command line (port and token, where they are
// given) and, where it looks, through the lockfile.
//
// control.hpp lists every control command. The certificate defaults to the
// test trust folder's loopback.pem/loopback.key when the build has one; a
// production build of plexa refuses it, as it must.
#include "server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using namespace league_double;

constexpr std::string_view kProgram = "LeagueClientUx.exe";
// The name the client writes as the first field of its lockfile.
constexpr std::string_view kLockfileName = "LeagueClient";

#ifdef LEAGUE_DOUBLE_TRUST_DIR
const std::string kDefaultCert = LEAGUE_DOUBLE_TRUST_DIR "/loopback.pem";
const std::string kDefaultKey = LEAGUE_DOUBLE_TRUST_DIR "/loopback.key";
#else
const std::string kDefaultCert;
const std::string kDefaultKey;
#endif

constexpr std::string_view kHelp = R"(Usage: LeagueClientUx.exe [options]

A stand-in for the League client on loopback: lockfile, HTTPS REST with Basic
authentication (user "riot"), WebSocket event stream, scriptable control port.

Client options (as the client's command line carries them):
  --app-port=N              API port (HTTPS and WebSocket). 0 or absent: a free
                            port, reported on stdout and in the lockfile (the
                            command line then carries no usable port)
  --remoting-auth-token=T   the API password. Absent: a random one, written to
                            the lockfile only
  --app-pid=N               pid written to the lockfile (default: this process)
  --install-directory=DIR   folder that receives DIR/lockfile
                            ("LeagueClient:pid:port:password:https"), removed
                            on exit. Absent: no lockfile
Double options:
  --cert=FILE --key=FILE    PEM certificate chain and key for both ports
                            (default: the test trust folder's loopback.pem/.key)
  --address=ADDR            loopback address to listen on (default 127.0.0.1;
                            ::1 for an IPv6-only client)
  --control-port=N          control port (default: a free one)
  --help                    this text
Other --name=value options are accepted and ignored, as the client has many.

On start it prints one JSON line: address, port, control_port, pid, app_pid,
lockfile. SIGINT or SIGTERM end it and remove the lockfile.

Control (HTTPS on the control port, same Basic authentication, JSON bodies):
  GET  /__double/state                 POST /__double/phase {"phase":"Lobby"}
  GET  /__double/requests              POST /__double/champ-select {"session":{...}|null}
  POST /__double/route {"path":"/x","status":404,"body":"..","delay_ms":0,"drop":false}
  DELETE /__double/route {"path":"/x"} POST /__double/stall {"stage":"tcp|tls|upgrade|none"}
  POST /__double/drop {"how":"reset|close"}
  POST /__double/event {"uri":"/lol-...","eventType":"Update","data":...}
  POST /__double/send {"text":".."} or {"binary":".."} or {"ping":".."}
  POST /__double/burst {"count":100000}  POST /__double/reset
Example:
  curl --cacert league-root.pem -u riot:TOKEN -d '{"phase":"ChampSelect"}' \
       https://127.0.0.1:CONTROL_PORT/__double/phase
)";

struct Options {
  unsigned short app_port = 0;
  std::optional<std::string> token;
  std::optional<std::int64_t> app_pid;
  std::optional<fs::path> install_directory;
  std::string cert = kDefaultCert;
  std::string key = kDefaultKey;
  std::string address = "127.0.0.1";
  unsigned short control_port = 0;
  bool help = false;
};

template <class Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      options.help = true;
      continue;
    }
    auto eq = argument.find('=');
    if (!argument.starts_with("--") || eq == std::string_view::npos) {
      return std::unexpected(fmt::format("unexpected argument {}", argument));
    }
    auto name = argument.substr(0, eq);
    auto value = argument.substr(eq + 1);
    if (name == "--app-port" || name == "--control-port") {
      auto port = parse_number<unsigned short>(value);
      if (!port) return std::unexpected(fmt::format("{} needs a port number, not {}", name, value));
      (name == "--app-port" ? options.app_port : options.control_port) = *port;
    } else if (name == "--app-pid") {
      options.app_pid = parse_number<std::int64_t>(value);
      if (!options.app_pid) return std::unexpected(fmt::format("--app-pid needs a number, not {}", value));
    } else if (name == "--remoting-auth-token") {
      if (value.empty() || value.find(':') != std::string_view::npos) {
        return std::unexpected("--remoting-auth-token must be non-empty and hold no ':' (the lockfile separator)");
      }
      options.token = std::string(value);
    } else if (name == "--install-directory") {
      options.install_directory = fs::path(value);
    } else if (name == "--cert") {
      options.cert = value;
    } else if (name == "--key") {
      options.key = value;
    } else if (name == "--address") {
      options.address = value;
    } else {
      log_line(fmt::format("ignoring option {}", name));  // never its value: it may be a secret
    }
  }
  if (!options.help && (options.cert.empty() || options.key.empty())) {
    return std::unexpected("--cert and --key are required (this build has no test trust folder)");
  }
  return options;
}

// 16 random bytes as unpadded URL-safe Base64, the shape of the client's tokens.
std::expected<std::string, std::string> random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::unexpected("no random bytes for a token");
  std::string token(25, '\0');
  token.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(token.data()), bytes, 16)));
  std::erase(token, '=');
  for (char& c : token) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return token;
}

std::expected<void, std::string> load_certificate(asio::ssl::context& tls, const Options& options) {
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  boost::system::error_code error;
  tls.use_certificate_chain_file(options.cert, error);
  if (error) return std::unexpected(fmt::format("cannot use the certificate {}: {}", options.cert, error.message()));
  tls.use_private_key_file(options.key, asio::ssl::context::pem, error);
  if (error) return std::unexpected(fmt::format("cannot use the key {}: {}", options.key, error.message()));
  return {};
}

// Writes the lockfile through a temporary file in the same folder, so a
// reader never sees half of it. The file holds the password: owner only.
std::expected<fs::path, std::string> write_lockfile(const fs::path& folder, const std::string& content) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), error.message()));
  auto target = folder / "lockfile";
  auto temporary = folder / fmt::format(".lockfile.{}.tmp", ::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}", temporary.string()));
  bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  written = ::close(fd) == 0 && written;
  if (written) fs::rename(temporary, target, error);
  if (!written || error) {
    fs::remove(temporary, error);
    return std::unexpected(fmt::format("cannot write {}", target.string()));
  }
  return target;
}

int run(const Options& options) {
  auto address = [&]() -> std::expected<asio::ip::address, std::string> {
    boost::system::error_code error;
    auto parsed = asio::ip::make_address(options.address, error);
    if (error || !parsed.is_loopback()) return std::unexpected(fmt::format("{} is not a loopback address", options.address));
    return parsed;
  }();
  if (!address) return log_line(address.error()), 2;

  // Declared before the runtime, so they outlive it: destroying the runtime
  // destroys the sessions still suspended in it, and they use both.
  State state;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  if (auto loaded = load_certificate(tls, options); !loaded) return log_line(loaded.error()), 2;
  asio::io_context io(1);

  auto token = options.token ? std::expected<std::string, std::string>(*options.token) : random_token();
  if (!token) return log_line(token.error()), 1;
  state.password = *token;

  auto api = open_listener(io, *address, options.app_port);
  if (!api) return log_line(api.error()), 1;
  auto control = open_listener(io, *address, options.control_port);
  if (!control) return log_line(control.error()), 1;
  auto port = api->local_endpoint().port();
  auto control_port = control->local_endpoint().port();
  auto app_pid = options.app_pid.value_or(::getpid());

  std::optional<fs::path> lockfile;
  if (options.install_directory) {
    auto written = write_lockfile(*options.install_directory,
                                  fmt::format("{}:{}:{}:{}:https", kLockfileName, app_pid, port, state.password));
    if (!written) return log_line(written.error()), 1;
    lockfile = *written;
  }

  start_serving(state, tls, std::move(*api), PortKind::api);
  start_serving(state, tls, std::move(*control), PortKind::control);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

  json ready{{"address", address->to_string()},
             {"port", port},
             {"control_port", control_port},
             {"pid", ::getpid()},
             {"app_pid", app_pid},
             {"lockfile", lockfile ? json(lockfile->string()) : json(nullptr)}};
  fmt::print("{}\n", ready.dump());
  std::fflush(stdout);
  log_line(fmt::format("listening on {} port {} (control port {})", address->to_string(), port, control_port));

  int status = 0;
  try {
    io.run();
  } catch (const std::exception& error) {
    log_line(fmt::format("stopped: {}", error.what()));
    status = 1;
  }
  if (lockfile) {
    std::error_code ignored;
    fs::remove(*lockfile, ignored);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    fmt::print(stderr, "{}: {}\nTry --help.\n", kProgram, options.error());
    return 2;
  }
  if (options->help) {
    fmt::print("{}", kHelp);
    return 0;
  }
  // A peer that goes away mid-write must cost a connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  return run(*options);
}
