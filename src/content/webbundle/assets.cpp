/*
 * Serves page files from one of two sources: the built-in front end while no live table is
 * installed, or else a live bundle's folder, where each file is checked against its recorded
 * digest and size as it is read. A request takes a shared reference to the current table and works
 * with that one to its end, so a replacement in between does not change the table under it.
 * Separate locks guard the table pointer, the files on disk and the failure hook. The process-wide
 * provider has to be registered before anything asks for it.
 */
#include "content/webbundle/assets.hpp"

#include <cstdio>
#include <cstdlib>

namespace plexa::webbundle {

namespace {

// Holds the shared file lock for the whole read, so a folder swap made through
// `while_files_unread` cannot fall between opening and checking a file. `error` may be null when
// the caller has no use for the reason.
std::optional<std::string> read_entry(const WebBundleProvider& provider, const BundleTable& table,
                                      const std::string& path, const BundleFile& file, std::string* error) {
  const auto reading = provider.reading_files();
  auto bytes = webbundle_read_verified(table.folder, path, file.sha256, file.size);
  if (bytes) return std::move(*bytes);
  if (error != nullptr) *error = std::move(bytes.error());
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const BundleTable> WebBundleProvider::current_table() const {
  std::shared_lock lock(current_mutex_);
  return current_;
}

void WebBundleProvider::install_table(std::optional<BundleTable> table) {
  std::shared_ptr<const BundleTable> next;
  if (table) next = std::make_shared<const BundleTable>(std::move(*table));
  // The new table is built before the lock is taken, so readers wait only for a pointer swap.
  std::unique_lock lock(current_mutex_);
  current_.swap(next);
  lock.unlock();
  // The old table is released here, outside the lock (requests that took it
  // keep their own reference).
}

bool WebBundleProvider::set_failure_hook(FailureHook hook) {
  std::lock_guard lock(hook_mutex_);
  if (failure_hook_) return false;
  failure_hook_ = std::move(hook);
  return true;
}

void WebBundleProvider::report_failure(const std::string& version, const std::string& error) const {
  // The hook is copied under the lock and called after it, so a slow hook, or one that comes back
  // to this provider, does not hold `hook_mutex_`.
  FailureHook hook;
  {
    std::lock_guard lock(hook_mutex_);
    hook = failure_hook_;
  }
  if (hook) hook(version, error);
}

void WebBundleProvider::while_files_unread(const std::function<void()>& swap) const {
  std::unique_lock lock(files_mutex_);
  swap();
}

std::shared_lock<std::shared_mutex> WebBundleProvider::reading_files() const {
  return std::shared_lock(files_mutex_);
}

std::optional<std::string> BundleAssets::get(std::string_view path) const {
  const auto table = provider_->current_table();
  if (!table) return provider_->builtin().get(path);
  while (path.starts_with('/')) path.remove_prefix(1);
  const auto found = table->files.find(std::string(path));
  // A live table replaces the built-in files completely: a path it lacks is answered as absent,
  // without a look at the built-in source and without a failure report.
  if (found == table->files.end()) return std::nullopt;
  std::string error;
  auto bytes = read_entry(*provider_, *table, found->first, found->second, &error);
  if (!bytes) provider_->report_failure(table->version, error);
  return bytes;
}

std::vector<std::string> BundleAssets::list() const {
  const auto table = provider_->current_table();
  if (!table) return provider_->builtin().list();
  std::vector<std::string> keys;
  for (const auto& [path, file] : table->files) {
    if (read_entry(*provider_, *table, path, file, nullptr)) keys.push_back("/" + path);
  }
  return keys;
}

std::vector<std::string> BundleAssets::csp_hashes(std::string_view page_path) const {
  // Hashes come from the built-in source alone; with a live table in place the list is empty.
  if (provider_->current_table()) return {};
  return provider_->builtin().csp_hashes(page_path);
}

}  // namespace plexa::webbundle

namespace plexa {

namespace {

std::shared_ptr<webbundle::WebBundleProvider>& provider_slot() {
  static std::shared_ptr<webbundle::WebBundleProvider> slot;
  return slot;
}

std::once_flag provider_once;

}  // namespace

webbundle::BundleTable webbundle_build_table(const std::string& version, const std::filesystem::path& folder,
                                             const std::vector<webbundle::FileEntry>& files) {
  webbundle::BundleTable table{version, folder, {}};
  table.files.reserve(files.size());
  // When a path occurs twice in `files`, the later entry wins.
  for (const auto& file : files) table.files.insert_or_assign(file.path, webbundle::BundleFile{file.sha256, file.size});
  return table;
}

void webbundle_provider_register(std::shared_ptr<webbundle::WebBundleProvider> provider) {
  // Only the first registration counts; a later provider is dropped without a message.
  std::call_once(provider_once, [&] { provider_slot() = std::move(provider); });
}

const std::shared_ptr<webbundle::WebBundleProvider>& webbundle_provider() {
  const auto& provider = provider_slot();
  if (!provider) {
    std::fputs("the web bundle provider is made before the app is built\n", stderr);
    std::abort();
  }
  return provider;
}

}  // namespace plexa
