/*
 * Returns the application's registered settings registry, or builds and registers a file-backed
 * one under a lock, so that concurrent first calls share one instance.
 */
#include "ingame/hive.hpp"

#include <mutex>

namespace plexa {

std::expected<std::shared_ptr<platform::Registry>, std::string> settings_hive(const fw::App& app) {
  static std::mutex building;
  const std::lock_guard lock(building);
  if (auto existing = app.try_state<platform::Registry>()) return existing;
  auto root = platform::registry_default_root();
  if (!root) return std::unexpected(root.error());
  app.manage(platform::make_file_registry(*root));
  return app.try_state<platform::Registry>();
}

}  // namespace plexa
