// `pl-setup`'s start-up and its window's host side: the roles (installer and
// updater from a payload, uninstaller, bare stub), the command line, the page
// messages, the classic fallback and the clean-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "flows/flows.hpp"
#include "payload/payload.hpp"
#include "win/shell.hpp"
#include "win/win.hpp"

namespace plexa::setup {

struct SetupOptions {
  bool uninstall = false;
  std::optional<std::filesystem::path> dir;
  std::optional<std::string> product, id, publisher, exe, lang, version;
  std::optional<std::filesystem::path> install_from;
  std::optional<std::uint64_t> app_kb;
  bool operator==(const SetupOptions&) const = default;
};

// The options of the command line (the program name not included). Values
// that would name a path outside their folder (`--id ..`) or a relative
// `--dir` are refused with the message for standard error.
std::expected<SetupOptions, std::string> app_parse_options(const std::vector<std::string>& args);
// "--app-kb": decimal digits with one optional leading "+", surrounding white
// space removed, at most 2^64 - 1.
std::optional<std::uint64_t> app_parse_kb(std::string_view text);

struct InstallMode {
  Manifest manifest;
  std::optional<InstalledCopy> installed;
  std::filesystem::path source;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool external = false;
};

struct UninstallMode {
  std::filesystem::path dir;
  std::string product;
  std::string identifier;
  std::string publisher;
  std::string exe;
};

using SetupMode = std::variant<InstallMode, UninstallMode>;

// The defaults of the uninstaller's names.
inline constexpr std::string_view kDefaultProduct = "Plexa";
inline constexpr std::string_view kDefaultIdentifier = "plexa-app";
inline constexpr std::string_view kDefaultPublisher = "PLEXA LLC";
inline constexpr std::string_view kDefaultExe = "plexa";
// The predecessor desktop app's uninstall key.
inline constexpr std::string_view kPredecessorUninstallKey = "75231244-ff4f-580a-93df-83bb1d9c1e7a";

// The shell's "open" of a program with its arguments; true when it started.
bool app_shell_open(const std::filesystem::path& file, const std::vector<std::string>& args);

// How the classic component runs: handed to the desktop and not waited for,
// or, where there is no desktop, in the foreground on this process's
// terminal.
enum class ClassicRun { detached, foreground };

// Starts the classic component with its own interface. Detached: 0 once it
// started; foreground: its exit status once it ended. A component that
// cannot be written out or started is a message on standard error and 1.
int app_classic_fallback(const std::filesystem::path& own_path, const SetupMode& mode, WorkFolder& work,
                         common::Clock& clock, ClassicRun run);

// Starts the clean-up and returns at once: a detached /bin/sh that waits for
// this process and every component started from the work folder to end, then
// removes the work folder in up to 20 passes, about a second apart, then
// `self_delete` when it lies in the temp folder, and finally the work and
// uninstall folders that earlier setups left in the temp folder once their
// setups have ended and nothing runs from them.
void app_cleanup(const WorkFolder& work, const std::optional<std::filesystem::path>& self_delete);
// The arguments of that /bin/sh (the script is fixed; paths are only ever
// positional arguments).
std::vector<std::string> app_cleanup_argv(int setup_pid, const std::optional<std::filesystem::path>& work,
                                          const std::optional<std::filesystem::path>& self_delete,
                                          const std::filesystem::path& temp_dir);

// The host side of the setup window, owned by the loop's thread.
struct UiState {
  Shell* shell = nullptr;
  SetupMode mode;
  SetupOptions options;
  std::filesystem::path own_path;
  std::filesystem::path chosen;
  std::optional<std::filesystem::path> done_dir;
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> trace;
  std::shared_ptr<WorkFolder> work;
  std::optional<std::filesystem::path> self_delete;
  FlowEnv env;
  // Address of the product's download page.
  std::string download_url;
};

// The state for a new window: the proposed folder, the trace file and the
// self-delete path.
UiState app_ui_state(Shell& shell, SetupMode mode, SetupOptions options, std::filesystem::path own_path,
                     std::shared_ptr<WorkFolder> work, FlowEnv env);
// One event of the loop.
void app_handle_event(UiState& state, ShellEvent event);
// The emitter of the flows and answers: posts host messages to the loop.
FlowEmitter app_emitter(Shell& shell);

// Runs the window on the main thread until it closes, then starts the
// clean-up.
void app_run(Shell& shell, UiState& state);

// The process entry; the exit code.
int app_main(int argc, char** argv);

}  // namespace plexa::setup
