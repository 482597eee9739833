// Keys made by the reference `minisign` tool, for the tests and benchmarks
// that hold our verifier against it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/encoding.hpp"
#include "file_text.hpp"

namespace plexa::test {

// Makes `<name>.pub` and `<name>.key` (no password) in `dir`; false when the
// tool fails. The tool writes the key id in the public file's comment without
// leading zeros: about one key in 256 has a file shorter than the 152 Base64
// characters a build embeds. Such a key is made again.
inline bool make_minisign_key_pair(const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path pub = dir / (name + ".pub");
  const std::filesystem::path key = dir / (name + ".key");
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::remove(pub);
    std::filesystem::remove(key);
    const std::string command = "minisign -G -W -p '" + pub.string() + "' -s '" + key.string() + "' >/dev/null";
    if (std::system(command.c_str()) != 0) return false;
    if (common::base64_encode(read_file_text(pub)).size() == 152) return true;
  }
  return false;
}

}  // namespace plexa::test
