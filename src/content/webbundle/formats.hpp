// The web bundles' shared definitions: versions, the shell API, trusted
// keys, the signed documents (feed, manifest, signature file), the path rule
// and the checks of installed bundle folders. Every function here is pure or
// reads the disk only; none holds a lock, changes state or logs.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"

namespace plexa::webbundle {

// The shell API this program offers to bundles.
inline constexpr std::string_view shell_api_text = "1.1";
// The largest sum of file sizes a bundle may have.
inline constexpr std::uint64_t max_total_bytes = 28'443'400;
inline constexpr std::size_t feed_cap_bytes = 65'536;
inline constexpr std::size_t manifest_cap_bytes = 1'048'576;
inline constexpr std::size_t sig_file_cap_bytes = 65'536;
inline constexpr std::size_t max_files = 4096;
// Signatures tried per document; later ones are never looked at.
inline constexpr std::size_t max_sigs_tried = 8;

// Folder names beside the installed versions: a download in progress, and an
// installed folder moved aside while the same version replaces it.
inline constexpr std::string_view incoming_prefix = ".incoming-";
inline constexpr std::string_view old_prefix = ".old-";

inline constexpr std::string_view release_channel = "release";
inline constexpr std::string_view test_channel = "test";
inline constexpr std::string_view release_base_path = "/releases/bundle/";
inline constexpr std::string_view test_base_path = "/releases/bundle-test/";

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
  // The three numbers joined by ".".
  [[nodiscard]] std::string text() const;
};

struct ShellApi {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

struct ShellInfo {
  std::string channel;
  Version version;
  std::uint32_t api_major = 1;
  std::uint32_t api_minor = 1;
  std::uint64_t max_total_bytes = webbundle::max_total_bytes;
};

struct TrustedKey {
  std::string id;
  common::Ed25519PublicKey key{};
};

struct Sig {
  std::string key;
  std::string sig;
};

struct FeedEnvelope {
  std::string signed_text;
  std::vector<Sig> sigs;
};

struct FeedEntry {
  std::string version;
  std::string shell_api;
  std::optional<std::string> min_shell;
  std::string manifest_sha256;
  std::uint8_t rollout = 0;
  friend bool operator==(const FeedEntry&, const FeedEntry&) = default;
};

struct Feed {
  std::uint32_t schema = 0;
  std::string channel;
  std::uint64_t seq = 0;
  std::vector<FeedEntry> bundles;
  std::vector<std::string> killed;
  std::optional<std::string> pin;
};

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

struct Manifest {
  std::uint32_t schema = 0;
  std::string channel;
  std::string version;
  std::string shell_api;
  std::optional<std::string> min_shell;
  std::optional<std::string> commit;
  std::string entry;
  std::vector<FileEntry> files;
};

}  // namespace plexa::webbundle

namespace plexa {

// "x.y.z": three parts of 1 to 6 digits, no leading zero but "0" itself.
[[nodiscard]] std::optional<webbundle::Version> webbundle_parse_version(std::string_view text);
// "MAJOR.MINOR": split at the first "."; each part 1 to 4 digits.
[[nodiscard]] std::optional<webbundle::ShellApi> webbundle_parse_shell_api(std::string_view text);
// True for 64 characters of 0-9 and a-f.
[[nodiscard]] bool webbundle_is_digest_text(std::string_view text);
// Nothing when compatible, else the refusal text.
[[nodiscard]] std::optional<std::string> webbundle_check_compat(const webbundle::ShellInfo& shell, std::string_view shell_api,
                                                      const std::optional<std::string>& min_shell);
[[nodiscard]] std::optional<webbundle::TrustedKey> webbundle_parse_trusted_key(std::string_view id, std::string_view key_base64);
// The id of the key that verified, or the refusal text.
[[nodiscard]] std::expected<std::string, std::string> webbundle_verify_sigs(common::ByteView signed_bytes,
                                                                  const std::vector<webbundle::Sig>& sigs,
                                                                  const std::vector<webbundle::TrustedKey>& keys);
[[nodiscard]] bool webbundle_check_path(std::string_view path);
// `{folder}/files/{segment}/.../{segment}`, or "{path}: path refused".
[[nodiscard]] std::expected<std::filesystem::path, std::string> webbundle_file_path(const std::filesystem::path& folder,
                                                                         std::string_view path);
[[nodiscard]] std::string webbundle_sha256_hex(common::ByteView bytes);
// The version, or "baked" for none.
[[nodiscard]] std::string webbundle_version_text(const std::optional<std::string>& version);
// True when an entry of `killed` is the same version, or when neither reads
// as a version.
[[nodiscard]] bool webbundle_is_killed(const std::vector<std::string>& killed, std::string_view version);

// The documents, read with the strict JSON reader; errors are its texts.
[[nodiscard]] std::expected<webbundle::FeedEnvelope, std::string> webbundle_parse_feed_envelope(std::string_view text);
[[nodiscard]] std::expected<webbundle::Feed, std::string> webbundle_parse_feed(std::string_view text);
[[nodiscard]] std::expected<std::vector<webbundle::Sig>, std::string> webbundle_parse_sig_file(std::string_view text);
[[nodiscard]] std::expected<webbundle::Manifest, std::string> webbundle_parse_manifest(std::string_view text);
// The entry rules of the feed: version, shell API and digest texts, rollout
// at most 100.
[[nodiscard]] bool webbundle_feed_entry_well_formed(const webbundle::FeedEntry& entry);

[[nodiscard]] std::expected<webbundle::Manifest, std::string> webbundle_validate_manifest(std::string_view manifest_json,
                                                                     std::string_view manifest_sig,
                                                                     const std::vector<webbundle::TrustedKey>& keys,
                                                                     const webbundle::ShellInfo& shell,
                                                                     std::string_view expected_version);

// The channel that `channel.txt` chooses: "test" when its content, trimmed of
// white space, is "test" in any letter case; "release" otherwise (no file, a
// file that is not a plain file, not UTF-8, or any other content).
[[nodiscard]] std::string webbundle_read_channel(const std::filesystem::path& channel_file);

// ---- installed bundles -----------------------------------------------------

// One bundle file, read afresh and checked against its signed size and
// digest; "{path}: ..." on failure. Never follows a link inside the bundle
// and never opens anything but a regular file.
[[nodiscard]] std::expected<std::string, std::string> webbundle_read_verified(const std::filesystem::path& folder,
                                                                    std::string_view path,
                                                                    std::string_view sha256, std::uint64_t size);
// A whole installed bundle: its manifest, signatures, compatibility and every
// file.
[[nodiscard]] std::expected<webbundle::Manifest, std::string> webbundle_load_installed(const std::filesystem::path& folder,
                                                                  const std::vector<webbundle::TrustedKey>& keys,
                                                                  const webbundle::ShellInfo& shell,
                                                                  std::string_view expected_version);
[[nodiscard]] std::vector<std::string> webbundle_keep_list(const std::optional<std::string>& current,
                                                 const std::optional<std::string>& staged,
                                                 const std::optional<std::string>& loaded);
// Removes every version folder and `.incoming-` folder not kept; answers the
// names removed, in listing order.
[[nodiscard]] std::vector<std::string> webbundle_collect_garbage(const std::filesystem::path& folder,
                                                       const std::vector<std::string>& keep);

}  // namespace plexa
