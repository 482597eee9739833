// The screen as a test sees it, kept for a person to look at: with
// PLEXA_TEST_SHOTS naming a folder, take_screenshot saves the whole screen
// there as <name>.png (ImageMagick's import); without it, nothing happens.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "child_process.hpp"

namespace plexa::test {

// `settle`: how long the screen is left first (a tooltip shows after a
// while under a resting pointer).
inline void take_screenshot(const std::string& name, std::chrono::milliseconds settle = {}) {
  const char* folder = std::getenv("PLEXA_TEST_SHOTS");
  if (folder == nullptr || *folder == '\0') return;
  std::this_thread::sleep_for(settle);
  const std::filesystem::path shots(folder);
  std::filesystem::create_directories(shots / ".import");
  ChildProcess import("/usr/bin/import", {"-window", "root", (shots / (name + ".png")).string()}, {},
                      shots / ".import");
  (void)import.wait(std::chrono::seconds(60));
}

}  // namespace plexa::test
