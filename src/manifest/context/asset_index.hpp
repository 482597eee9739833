// The built-in file index: the front end that the program carries inside
// itself, each file brotli-compressed, with the script hashes that the pages'
// Content-Security-Policy admits. The data is produced at build time by
// tools/asset_index_gen and is read here without copying it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.hpp"

namespace plexa {

// One stored file: its path ("/index.html") and its compressed bytes.
struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> bytes;
};

// An immutable view of an index blob. Copies share the blob; the blob must
// outlive every copy (the built-in one lives as long as the program).
// Safe to use from any number of threads at once.
class AssetIndex {
 public:
  // Checks the blob's layout (every table and range within bounds, paths
  // sorted and unique) once, so lookups need no further checks.
  static std::expected<AssetIndex, std::string> from_blob(std::span<const std::uint8_t> blob);

  // The uncompressed bytes of the file at `path`, decompressed afresh on
  // every call; nothing when there is no such path or its bytes do not
  // decompress to a complete stream.
  std::optional<std::string> asset_index_get(std::string_view path) const;

  // Every entry in slot order, with its bytes as stored (compressed).
  auto asset_index_iter() const {
    return std::views::iota(std::uint32_t{0}, file_count_) |
           std::views::transform([index = *this](std::uint32_t slot) { return index.entry(slot); });
  }

  // The script hashes, followed by the inline-script hashes of the page at
  // `page_path` (none for a path that is not a page of the index).
  std::vector<std::string_view> asset_index_csp_hashes(std::string_view page_path) const;

  // The stored entry at exactly `path`: no allocation, exact byte comparison.
  std::optional<AssetEntry> find(std::string_view path) const;

  std::uint32_t size() const noexcept { return file_count_; }
  // The entry in `slot`; slot < size().
  AssetEntry entry(std::uint32_t slot) const;

 private:
  explicit AssetIndex(std::span<const std::uint8_t> blob) : blob_(blob) {}

  std::string_view text(std::size_t ref_at) const;
  std::span<const std::uint8_t> bytes(std::size_t ref_at) const;
  std::uint32_t u32(std::size_t at) const;
  std::optional<std::uint32_t> search(std::size_t table, std::uint32_t count, std::size_t stride,
                                      std::string_view path) const;

  std::span<const std::uint8_t> blob_;
  std::uint32_t file_count_ = 0;
  std::uint32_t script_count_ = 0;
  std::uint32_t page_count_ = 0;
  std::uint32_t page_hash_count_ = 0;
  std::size_t files_at_ = 0;
  std::size_t scripts_at_ = 0;
  std::size_t pages_at_ = 0;
  std::size_t page_hashes_at_ = 0;
};

// The index embedded in the program (the front end of this build).
AssetIndex builtin_asset_index();

// The index behind the framework's asset-source interface.
class AssetIndexSource final : public fw::AssetSource {
 public:
  explicit AssetIndexSource(AssetIndex index) : index_(index) {}

  std::optional<std::string> get(std::string_view path) const override;
  std::vector<std::string> list() const override;
  std::vector<std::string> csp_hashes(std::string_view page_path) const override;

 private:
  AssetIndex index_;
};

}  // namespace plexa
