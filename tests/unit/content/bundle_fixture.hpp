// Signed bundles made on disk for the web-bundle tests: a signing key, the
// manifest and signature texts, and installed bundle folders.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "content/webbundle/formats.hpp"

namespace plexa::test {

// Keys come from a seed filled with one byte, so the same number gives the same key and id in
// every run. A signer with another number serves as a foreign key.
struct BundleSigner {
  explicit BundleSigner(std::uint8_t seed_byte) {
    common::Ed25519Seed seed{};
    seed.fill(seed_byte);
    pair = common::ed25519_keypair_from_seed(seed);
    // The id is derived from the key: the first 16 hex digits of the SHA-256 of the public half.
    id = webbundle_sha256_hex(pair.public_key).substr(0, 16);
  }
  common::Ed25519Keypair pair{};
  std::string id;

  [[nodiscard]] webbundle::TrustedKey trusted() const { return webbundle::TrustedKey{id, pair.public_key}; }
  [[nodiscard]] std::string base64_key() const { return common::base64_encode(pair.public_key); }
  // Signs exactly the bytes given, so text that is serialized again in another form no longer
  // matches.
  [[nodiscard]] std::string sig(std::string_view bytes) const {
    return common::base64_encode(common::ed25519_sign(pair.secret_key, bytes));
  }
  [[nodiscard]] common::Json sig_entry(std::string_view bytes) const {
    return common::Json{{"key", id}, {"sig", sig(bytes)}};
  }
  // The `manifest.sig` text over `bytes`.
  [[nodiscard]] std::string sig_file(std::string_view bytes) const {
    return common::Json{{"sigs", common::Json::array({sig_entry(bytes)})}}.dump();
  }
};

// path -> content, in path order.
using BundleFiles = std::map<std::string, std::string>;

// Sizes and hashes are computed from the contents, so the result is consistent until a test
// changes a field. The list follows the map's order: "assets/app.js" comes before "index.html".
inline common::Json manifest_value(const std::string& version, const BundleFiles& files,
                                   const std::string& channel = "release", const std::string& entry = "index.html") {
  common::Json list = common::Json::array();
  for (const auto& [path, content] : files) {
    list.push_back({{"path", path}, {"size", content.size()}, {"sha256", webbundle_sha256_hex(content)}});
  }
  return common::Json{{"schema", 1},    {"channel", channel}, {"version", version}, {"shellApi", "1.1"},
                      {"minShell", nullptr}, {"commit", "abc"}, {"entry", entry},   {"files", list}};
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is written out before
  // the caller goes on.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Writes `web-bundles/{version}` with its manifest, signature and files.
inline void install_bundle(const std::filesystem::path& bundles, const std::string& version, const BundleFiles& files,
                           const BundleSigner& signer, const std::string& channel = "release") {
  const std::filesystem::path folder = bundles / version;
  // Serialized once, because the signature must cover the same bytes that are written to disk.
  const std::string manifest = manifest_value(version, files, channel).dump();
  write_text(folder / "manifest.json", manifest);
  write_text(folder / "manifest.sig", signer.sig_file(manifest));
  for (const auto& [path, content] : files) write_text(folder / "files" / path, content);
}

// The fixed shell that expected texts refer to: version 1.2.0, shell API 1.1, with the real total
// size cap.
inline webbundle::ShellInfo shell_info(const std::string& channel = "release") {
  return webbundle::ShellInfo{channel, webbundle::Version{1, 2, 0}, 1, 1, webbundle::max_total_bytes};
}

}  // namespace plexa::test
