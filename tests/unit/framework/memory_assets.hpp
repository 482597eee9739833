// Pages held in memory, for tests of the framework.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/context.hpp"

namespace plexa::fw::test {

// Paths are matched whole, leading slash included: "/index.html" is found, "index.html" is not. No
// method changes the contents after construction.
class MemoryAssets : public AssetSource {
 public:
  explicit MemoryAssets(std::map<std::string, std::string> files, std::vector<std::string> hashes = {})
      : files_(std::move(files)), hashes_(std::move(hashes)) {}
  std::optional<std::string> get(std::string_view path) const override {
    // The map's default ordering cannot search by string_view, hence the temporary string.
    const auto found = files_.find(std::string(path));
    if (found == files_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::string> list() const override {
    std::vector<std::string> paths;
    // Map order, so the paths come out sorted.
    for (const auto& [path, bytes] : files_) paths.push_back(path);
    return paths;
  }
  // The same hashes for any path, even one that is not held.
  std::vector<std::string> csp_hashes(std::string_view) const override { return hashes_; }

 private:
  std::map<std::string, std::string> files_;
  std::vector<std::string> hashes_;
};

}  // namespace plexa::fw::test
