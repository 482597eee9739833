// The asset source of the pages: the built-in front end, or the files of one
// verified live bundle, read from disk and checked on every request. The
// live table can be replaced while the program runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/context.hpp"
#include "content/webbundle/formats.hpp"

namespace plexa::webbundle {

struct BundleFile {
  std::string sha256;
  std::uint64_t size = 0;
};

// The file table of one live bundle, built from a fully verified manifest and
// never changed afterwards.
struct BundleTable {
  std::string version;
  std::filesystem::path folder;
  std::unordered_map<std::string, BundleFile> files;
};

using FailureHook = std::function<void(const std::string& version, const std::string& error)>;

class WebBundleProvider {
 public:
  explicit WebBundleProvider(std::shared_ptr<const fw::AssetSource> builtin) : builtin_(std::move(builtin)) {}

  [[nodiscard]] const fw::AssetSource& builtin() const { return *builtin_; }
  // The table a request works with; kept alive by the request until it ends.
  [[nodiscard]] std::shared_ptr<const BundleTable> current_table() const;
  void install_table(std::optional<BundleTable> table);
  // Set once; a second hook is dropped (answers false).
  bool set_failure_hook(FailureHook hook);
  void report_failure(const std::string& version, const std::string& error) const;
  // Runs `swap` while no live file is being read; a read waits until it
  // is done.
  void while_files_unread(const std::function<void()>& swap) const;
  [[nodiscard]] std::shared_lock<std::shared_mutex> reading_files() const;

 private:
  std::shared_ptr<const fw::AssetSource> builtin_;
  mutable std::shared_mutex current_mutex_;
  std::shared_ptr<const BundleTable> current_;
  mutable std::shared_mutex files_mutex_;
  mutable std::mutex hook_mutex_;
  FailureHook failure_hook_;
};

// What the framework serves every page file through.
class BundleAssets final : public fw::AssetSource {
 public:
  explicit BundleAssets(std::shared_ptr<const WebBundleProvider> provider) : provider_(std::move(provider)) {}
  std::optional<std::string> get(std::string_view path) const override;
  // Every key ("/" + path) whose file passes its check; failures are left out
  // without calling the hook.
  std::vector<std::string> list() const override;
  std::vector<std::string> csp_hashes(std::string_view page_path) const override;

 private:
  std::shared_ptr<const WebBundleProvider> provider_;
};

}  // namespace plexa::webbundle

namespace plexa {

[[nodiscard]] webbundle::BundleTable webbundle_build_table(const std::string& version,
                                                           const std::filesystem::path& folder,
                                                           const std::vector<webbundle::FileEntry>& files);

// The process-wide provider: made once by start-up before the application is
// built. Reaching it before that stops the program.
void webbundle_provider_register(std::shared_ptr<webbundle::WebBundleProvider> provider);
[[nodiscard]] const std::shared_ptr<webbundle::WebBundleProvider>& webbundle_provider();

}  // namespace plexa
