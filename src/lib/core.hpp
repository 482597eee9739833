// `Core`: the one application state record, built by setup and reached by
// every command and worker through the framework's state registry.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "common/clock.hpp"
#include "status.hpp"

namespace plexa {

struct Core {
  Core(std::filesystem::path store_dir, std::optional<std::filesystem::path> log_path,
       std::shared_ptr<common::Clock> clock);

  std::shared_ptr<common::Clock> clock;
  // The page file store folder (roaming data folder / userData).
  std::filesystem::path store_dir;
  StatusLog status;
  mutable std::mutex snapshot_mutex;
  StatusSnapshot snapshot;
};

}  // namespace plexa
