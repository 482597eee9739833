// The status snapshot and status lines, which carry outside texts (errors of
// peers, the client's game-flow phase, lockfile paths), read back by the
// pages and the log's readers: any texts give a record the strict JSON reader
// reads back field for field, and lines of at most 600 bytes that stay UTF-8
// and stay one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "core/status.hpp"

namespace {

// The input as texts separated by NUL bytes.
std::vector<std::string> fields(std::string_view input) {
  std::vector<std::string> out;
  while (out.size() < 4) {
    const std::size_t end = input.find('\0');
    out.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  out.resize(4);
  return out;
}

// No control character that could end the line or start another one: no
// C0 byte, no DEL, no C1 character in its UTF-8 form.
bool one_line(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < line.size() && (static_cast<unsigned char>(line[i + 1]) & 0xE0) == 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto texts = fields(input);
  plexa::StatusSnapshot snapshot;
  snapshot.client_running = size % 2 == 1;
  snapshot.lockfile_path = texts[0];
  snapshot.lcu_error = texts[1];
  snapshot.live_client_error = texts[2];
  snapshot.gameflow_phase = texts[3];
  snapshot.last_update = size;

  // Texts that are not UTF-8 are written with U+FFFD in their place.
  bool all_utf8 = true;
  for (const auto& text : texts) all_utf8 = all_utf8 && plexa::common::utf8_valid(text);
  const std::string written = plexa::common::json_write(plexa::status_snapshot_ordered_json(snapshot));
  const auto read = plexa::common::json_parse_strict(written);
  if (!read || (all_utf8 && *read != plexa::status_snapshot_json(snapshot))) std::abort();

  const std::string line = plexa::status_log_format(size, texts[0], texts[1]);
  if (line.size() > plexa::status_log_line_max_bytes) std::abort();
  if (!one_line(line)) std::abort();
  if (plexa::common::utf8_valid(texts[0]) && plexa::common::utf8_valid(texts[1]) &&
      !plexa::common::utf8_valid(line)) {
    std::abort();
  }
  return 0;
}
