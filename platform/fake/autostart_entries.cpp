/*
 * Keeps autostart entries in memory and logs each call before acting on it, so failed calls appear
 * in the log too.
 */
#include <cerrno>

#include "platform/fake_autostart_entries.hpp"

namespace plexa::platform {

std::optional<AutostartEntry> FakeAutostartEntries::read(std::string_view name) {
  calls.push_back("read " + std::string(name));
  auto it = entries.find(name);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

std::expected<void, int> FakeAutostartEntries::remove(std::string_view name) {
  calls.push_back("remove " + std::string(name));
  // A preset error wins over the lookup and leaves the entry in place; otherwise an unknown name
  // gives ENOENT.
  if (remove_error) return std::unexpected(*remove_error);
  auto it = entries.find(name);
  if (it == entries.end()) return std::unexpected(ENOENT);
  entries.erase(it);
  return {};
}

std::expected<void, std::string> FakeAutostartEntries::write(std::string_view name, std::string_view,
                                                            const std::filesystem::path& program,
                                                            const std::vector<std::string>&) {
  // Only name and program are logged: name a with program /bin/b gives "write a /bin/b". An
  // existing entry is replaced.
  calls.push_back("write " + std::string(name) + " " + program.string());
  entries[std::string(name)] = AutostartEntry{false, program.string()};
  return {};
}

}  // namespace plexa::platform
