// The lockfile reader on any bytes: it never throws or crashes, and what it
// accepts is a lockfile written back the way the client writes it.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "league/lcu/lockfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)plexa::lockfile_number(text);
  (void)plexa::lcu_trim_white_space(text, true);
  const auto lockfile = plexa::lockfile_parse(text);
  if (!lockfile) return 0;
  if (lockfile->protocol != "https" && lockfile->protocol != "wss") std::abort();
  // Decimal up to 2^53 - 1, beyond that hexadecimal, as the reader takes them.
  const std::int64_t pid = lockfile->pid;
  const bool decimal = pid >= -9007199254740991 && pid <= 9007199254740991;
  const std::uint64_t magnitude = pid < 0 ? 0 - static_cast<std::uint64_t>(pid) : static_cast<std::uint64_t>(pid);
  const std::string pid_text =
      decimal ? std::to_string(pid) : fmt::format("0x{}{:x}", pid < 0 ? "-" : "", magnitude);
  const std::string written = lockfile->name + ":" + pid_text + ":" +
                              std::to_string(lockfile->port) + ":" + lockfile->password + ":" + lockfile->protocol;
  const auto again = plexa::lockfile_parse(written);
  if (!again || again->name != lockfile->name || again->pid != lockfile->pid || again->port != lockfile->port ||
      again->password != lockfile->password || again->protocol != lockfile->protocol) {
    std::abort();
  }
  return 0;
}
