// The process entry: roles, the external-file branch and the bare stub.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app/app.hpp"
#include "common/utf8.hpp"
#include "platform/launcher.hpp"
#include "platform/webview_runtime.hpp"

namespace plexa::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestPiece = 256 * 1024;
constexpr const char* kUsage =
    "usage: pl-setup [--uninstall] [--dir FOLDER] [--product NAME] [--id ID] [--publisher NAME]\n"
    "                [--exe NAME] [--lang TAG] [--version VERSION] [--install-from FILE --app-kb KB]\n"
    "  --install-from FILE  installs from FILE, which is trusted as given: its digest is taken\n"
    "                       from the file itself, so give only a file you trust\n"
    "  FOLDER must be absolute; NAME and ID must be plain names (no \"/\", \"\\\", \".\" or \"..\")\n";
constexpr const char* kDamaged = "this installer is damaged or incomplete: download it again";

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// SHA-256 and length of a whole regular file; nothing when it cannot be read
// or is anything else (a pipe or a device may never end). Opened without
// waiting, so that a pipe without a writer does not hold the open.
std::optional<std::pair<std::string, std::uint64_t>> file_digest(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> piece(kDigestPiece);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    EVP_DigestUpdate(digest.get(), piece.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  common::Sha256Digest sum{};
  unsigned length = 0;
  EVP_DigestFinal_ex(digest.get(), sum.data(), &length);
  return std::pair{flows_hex_digest(sum), total};
}

std::uint64_t own_size(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Copies the program into a fresh private folder of the temp folder and
// starts the copy, from the copied descriptor, as uninstaller of `dir`.
void bare_stub(const fs::path& own_path, const fs::path& dir) {
  // Named after this process, so that no clean-up takes the folder while
  // the copy is being made.
  std::string folder = (setup_temp_dir() / ("Plexa-uninstall-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(folder.data()) == nullptr) return;
  const fs::path copy = fs::path(folder) / "Plexa-uninstall.exe";
  const UniqueFd in(::open(own_path.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (in.get() < 0 || out.get() < 0) return;
  std::vector<char> piece(kDigestPiece);
  for (;;) {
    const ssize_t n = ::read(in.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), piece.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return;
      done += w;
    }
  }
  const UniqueFd copied(::open(("/proc/self/fd/" + std::to_string(out.get())).c_str(), O_RDONLY | O_CLOEXEC));
  out = UniqueFd();
  if (copied.get() < 0) return;
  // The copy's window is its own; until it has one, it speaks on the
  // streams this stub was given.
  (void)platform::launch_detached_fd(copied.get(), copy.string(), {"--uninstall", "--dir", dir.string()},
                                     platform::SpawnStreams::inherit);
}

std::shared_ptr<common::Clock> system_clock() { return std::make_shared<common::SystemClock>(); }

// The page's shell: PL_SETUP_SHELL=stdio puts the page's messages on the
// standard streams (the tests' and scripts' way to play the page), display
// or not; otherwise the window when the webview runtime is there. Without
// it the classic component takes over: handed to the desktop when there is
// one, else run here in the foreground, whose status is the exit code.
int run_mode(const fs::path& own_path, SetupMode mode, const SetupOptions& options,
             const std::shared_ptr<WorkFolder>& work, const Win& win, bool cleanup_after_fallback) {
  auto clock = system_clock();
  std::unique_ptr<Shell> shell;
  if (const char* kind = std::getenv("PL_SETUP_SHELL"); kind && std::string_view(kind) == "stdio") {
    shell = make_headless_shell();
  } else if (!win_webview2_version()) {
    const ClassicRun run = platform::display_reachable() ? ClassicRun::detached : ClassicRun::foreground;
    const int code = app_classic_fallback(own_path, mode, *work, *clock, run);
    if (cleanup_after_fallback) app_cleanup(*work, own_path);
    return code;
  } else if (auto folder = work->get()) {
    const bool install = std::holds_alternative<InstallMode>(mode);
    shell = make_window_shell(install ? "Plexa Setup" : "Plexa Uninstall", *folder / "webview");
  }
  if (!shell) {
    const auto* install = std::get_if<InstallMode>(&mode);
    const bool self = install && install->external;
    const int code = app_classic_fallback(own_path, mode, *work, *clock, ClassicRun::detached);
    app_cleanup(*work, self ? std::optional(own_path) : std::nullopt);
    return code;
  }
  UiState state = app_ui_state(*shell, std::move(mode), options, own_path, work, FlowEnv{win, clock});
  app_run(*shell, state);
  return 0;
}

std::string text_of(const fs::path& path) { return common::utf8_sanitize(path.string()); }

}  // namespace

int app_main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = app_parse_options(args);
  if (!options) {
    std::fprintf(stderr, "pl-setup: %s\n%s", options.error().c_str(), kUsage);
    return 2;
  }
  std::error_code error;
  const fs::path own_path = fs::read_symlink("/proc/self/exe", error);
  if (error) return 1;
  auto work = std::make_shared<WorkFolder>(setup_temp_dir());
  auto win = win_system();
  if (!win) {
    std::fprintf(stderr, "pl-setup: the home folder of this user is unknown\n");
    return 1;
  }

  if (options->install_from && !options->uninstall) {
    // The file is trusted as given: its digest is taken from the file itself.
    const fs::path& file = *options->install_from;
    std::string setup_name = file.has_filename() ? text_of(file.filename()) : "Plexa-installer.exe";
    const std::uint64_t own = own_size(own_path);
    const auto digest = file_digest(file);
    const bool complete = digest && options->product && options->version && options->id && options->publisher &&
                          options->exe && options->app_kb;
    if (!complete || !plain_name(setup_name)) {
      app_shell_open(file, {"/PLCLASSIC"});
      app_cleanup(*work, own_path);
      return 0;
    }
    std::uint64_t app_bytes = 0;
    if (__builtin_mul_overflow(*options->app_kb, std::uint64_t{1024}, &app_bytes)) app_bytes = UINT64_MAX;
    app_bytes = app_bytes > own ? app_bytes - own : 0;
    Manifest manifest{*options->product, *options->version, *options->id, *options->publisher, *options->exe,
                      app_bytes, setup_name, digest->first, true};
    InstallMode mode{manifest, win_installed_copy(*win, manifest.product, manifest.publisher), file, 0,
                     digest->second, true};
    return run_mode(own_path, std::move(mode), *options, work, *win, true);
  }

  const auto payload = read_payload_trailer(own_path);
  if (options->uninstall) {
    fs::path dir = options->dir ? *options->dir : own_path.parent_path();
    UninstallMode mode{dir,
                       options->product.value_or(std::string(kDefaultProduct)),
                       options->id.value_or(std::string(kDefaultIdentifier)),
                       options->publisher.value_or(std::string(kDefaultPublisher)),
                       options->exe.value_or(std::string(kDefaultExe))};
    return run_mode(own_path, std::move(mode), *options, work, *win, false);
  }
  if (!payload) {
    const fs::path folder = own_path.parent_path();
    // Only the copy in an install folder is the uninstall starter; a cut or
    // damaged download must not uninstall from wherever it lies.
    if (!fs::exists(folder / "uninstall.exe", error)) {
      std::fprintf(stderr, "pl-setup: %s\n", kDamaged);
      return 1;
    }
    bare_stub(own_path, folder);
    return 0;
  }
  InstallMode mode{payload->manifest, win_installed_copy(*win, payload->manifest.product, payload->manifest.publisher),
                   own_path, payload->offset, payload->length, false};
  return run_mode(own_path, std::move(mode), *options, work, *win, false);
}

}  // namespace plexa::setup
