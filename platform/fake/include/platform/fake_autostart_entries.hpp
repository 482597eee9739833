// In-memory autostart entries for tests: entries set by the test, a removal
// that can be made to fail, and a record of what was touched.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart_entries.hpp"

namespace plexa::platform {

class FakeAutostartEntries final : public AutostartEntries {
 public:
  std::optional<AutostartEntry> read(std::string_view name) override;
  std::expected<void, int> remove(std::string_view name) override;
  std::expected<void, std::string> write(std::string_view name, std::string_view display_name,
                                         const std::filesystem::path& program,
                                         const std::vector<std::string>& args) override;

  // The entries as they are now.
  std::map<std::string, AutostartEntry, std::less<>> entries;
  // When set, every removal fails with this OS error and changes nothing.
  std::optional<int> remove_error;
  // Every call, in order: "read <name>", "remove <name>", "write <name> <program>".
  std::vector<std::string> calls;
};

}  // namespace plexa::platform
