// The payload a program file carries behind its own code, closed by a fixed
// trailer, and the setup manifest that describes it.
//
//   program (at least one byte) | payload | manifest | trailer (24 bytes)
//   trailer: payload_len (u64 LE) | manifest_len (u64 LE) | magic (8 bytes)
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.hpp"

namespace plexa::setup {

inline constexpr std::uint64_t kTrailerSize = 24;
// The magic of `pl-setup`'s payload.
inline constexpr std::string_view kSetupMagic = "PLSETUP1";
// A manifest longer than this is not read.
inline constexpr std::uint64_t kManifestMaxBytes = 1024 * 1024;

// Where the parts of a file with a valid trailer lie.
struct PayloadLayout {
  std::uint64_t payload_offset = 0;
  std::uint64_t payload_len = 0;
  std::uint64_t manifest_offset = 0;
  std::uint64_t manifest_len = 0;
  bool operator==(const PayloadLayout&) const = default;
};

// The 24 trailer bytes.
std::string payload_trailer_bytes(std::uint64_t payload_len, std::uint64_t manifest_len, std::string_view magic);

// The layout that the last 24 bytes of a file of `file_size` bytes describe,
// or nothing when the trailer is not valid: wrong magic, a length of 0, a
// sum that overflows, or no byte left for the program.
std::optional<PayloadLayout> payload_layout(std::string_view trailer, std::uint64_t file_size,
                                            std::string_view magic);

// The layout and manifest bytes of a file; nothing when it cannot be read,
// has no valid trailer or a manifest above kManifestMaxBytes (not read).
struct PayloadSection {
  PayloadLayout layout;
  std::string manifest;
};
std::optional<PayloadSection> read_payload_section(const std::filesystem::path& path, std::string_view magic);
// The same from an open descriptor (read at offsets; its position is kept).
std::optional<PayloadSection> read_payload_section(int fd, std::string_view magic);

struct Manifest {
  std::string product;
  std::string version;
  std::string identifier;
  std::string publisher;
  std::string exe;
  std::uint64_t app_bytes = 0;
  std::string setup_name;
  std::string sha256;
  bool size_is_estimate = false;
  bool operator==(const Manifest&) const = default;
};

// A manifest from its JSON: an object (every key but size_is_estimate
// required, a key given twice refused, other keys ignored) or an array of
// the values in the order of the fields above (size_is_estimate may be left
// out). Names that become file or folder names (product, identifier,
// publisher, exe, setup_name) must be plain names (plain_name).
std::expected<Manifest, std::string> manifest_parse(std::string_view text);
std::string manifest_write(const Manifest& manifest);

// One plain path component: not "", ".", "..", no "/" or "\", no control
// character, valid UTF-8.
bool plain_name(std::string_view name);

struct PayloadInfo {
  Manifest manifest;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The manifest, payload offset and length of a `pl-setup` program file, or
// nothing (a damaged manifest included).
std::optional<PayloadInfo> read_payload_trailer(const std::filesystem::path& path);

// 64 lower-case hexadecimal digits.
std::string flows_hex_digest(const common::Sha256Digest& digest);

}  // namespace plexa::setup
