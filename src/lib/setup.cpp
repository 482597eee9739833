#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "lib/core.hpp"
#include "lib/lib.hpp"
#include "status.hpp"

namespace plexa {

Core::Core(std::filesystem::path store_dir_, std::optional<std::filesystem::path> log_path,
           std::shared_ptr<common::Clock> clock_)
    : clock(std::move(clock_)), store_dir(std::move(store_dir_)), status(std::move(log_path), clock) {}

void lib_panic_hook(const fw::App& app, const common::PanicHook& previous, const common::PanicInfo& info) {
  if (auto core = app.try_state<Core>()) status_log_line(core->status, "panic", common::panic_text(info));
  if (previous) previous(info);
}

std::expected<void, std::string> lib_setup(const fw::App& app) {
  auto roaming = app.roaming_data_dir();
  if (!roaming) return std::unexpected(roaming.error());

  std::filesystem::path store_dir = *roaming / "userData";
  if (auto made = common::create_private_dirs(store_dir); !made) return std::unexpected(made.error());

  auto clock = std::make_shared<common::SystemClock>();
  if (auto local = app.local_data_dir(); !local) return std::unexpected(local.error());
  auto core = std::make_shared<Core>(store_dir, *roaming / "vorta.log", clock);

  status_log_line(core->status, "app", fmt::format("Plexa native test {} starting", app.context().version));

  common::set_panic_hook([app, previous = common::take_panic_hook()](const common::PanicInfo& info) {
    lib_panic_hook(app, previous, info);
  });

  if (auto local = app.local_data_dir(); !local) return std::unexpected(local.error());

  app.manage(core);

  if (auto window = lib_build_main_window(app); !window) return std::unexpected(window.error());
  return {};
}

}  // namespace plexa
