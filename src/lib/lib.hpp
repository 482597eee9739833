// Start-up, setup, the main window and the lifecycle of the program.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/threads.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "core/tray.hpp"
#include "platform/tray.hpp"

namespace plexa {

using BackendMaker = std::function<std::expected<std::unique_ptr<fw::Backend>, std::string>()>;
using TrayHostMaker = std::function<std::shared_ptr<platform::TrayHost>()>;

// The program: reads the command line (argv, the program name first), hands
// it to the running instance or claims the single instance, and only then
// makes the backend (the display) and the desktop's tray host, builds the
// application on them and runs it; never returns.
[[noreturn]] void lib_run(const std::vector<std::string>& argv, const BackendMaker& make_backend,
                          const TrayHostMaker& make_tray_host);

// Builds the application context on a thread of its own with an 8 MiB stack
// and waits for it. A thread that cannot be created is a fatal error; a build
// that panics prints its message and ends the process with exit code 101.
fw::Context lib_build_context(const std::function<fw::Context()>& build);

void lib_on_run_event(const fw::App& app, const fw::RunEvent& event);

// Starts a named thread that runs on by itself; the system's error text when
// none could be created.
using DetachedThreadStarter =
    std::function<std::expected<void, std::string>(std::string name, std::move_only_function<void()> body)>;
std::expected<void, std::string> lib_start_detached(std::string name, std::move_only_function<void()> body);

// Runs once on the main thread when the event loop starts.
std::expected<void, std::string> lib_setup(const fw::App& app);
// The same, with the thread "device-key" started by `start_device_key`.
std::expected<void, std::string> lib_setup_with(const fw::App& app,
                                                const DetachedThreadStarter& start_device_key);

// The panic hook installed by setup: one `panic` line, then the previous hook.
void lib_panic_hook(const fw::App& app, const common::PanicHook& previous, const common::PanicInfo& info);

void lib_on_second_launch(const fw::App& app, const std::vector<std::string>& argv, const std::string& cwd);

// The tray's actions: a main window the tray showed counts as shown (and its
// coverage is checked at once); the quit item quits in order.
TrayActions lib_tray_actions();

}  // namespace plexa
