// The classic installer's list of carried files on any bytes, read both as
// the installer reads its own list (against the length of its payload) and as
// the uninstaller and an update read the install record (no length): the
// reader never crashes, every name it accepts stays inside the install
// folder, a length is met exactly, and what it accepts is written back to a
// list that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "carried.hpp"
#include "payload/payload.hpp"

using namespace plexa::classic;

namespace {

bool same(const Carried& a, const Carried& b) {
  if (a.product != b.product || a.version != b.version || a.publisher != b.publisher || a.exe != b.exe ||
      a.files.size() != b.files.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    if (a.files[i].name != b.files[i].name || a.files[i].size != b.files[i].size || a.files[i].mode != b.files[i].mode) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = carried_parse(text);
  if (!record) return 0;
  std::uint64_t total = 0;
  for (const auto& file : record->files) {
    if (file.mode > 0777 || std::filesystem::path(file.name).is_absolute()) std::abort();
    for (const auto& part : std::filesystem::path(file.name)) {
      if (!plexa::setup::plain_name(part.string())) std::abort();
    }
    total += file.size;  // no overflow: the reader refuses one
  }
  if (!carried_parse(text, total) || carried_parse(text, total + 1)) std::abort();
  const auto again = carried_parse(carried_write(*record));
  if (!again || !same(*again, *record)) std::abort();
  return 0;
}
