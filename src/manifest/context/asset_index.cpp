/*
 * Serves compressed files and script hashes straight out of one read-only blob. from_blob checks
 * the header, the tables and their references once; after that, find and the hash lookup run a
 * binary search over the path tables and read records without further checks. Paths, hashes and
 * stored bytes are views into the blob, and only asset_index_get produces new data, by inflating
 * an entry. AssetIndexSource passes the framework's requests on to such an index and returns owned
 * strings.
 */
#include "manifest/context/asset_index.hpp"

#include <brotli/decode.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "manifest/context/asset_index_format.hpp"

namespace plexa {

// Defined by the source that tools/asset_index_gen generates (target
// plexa_frontend_index): the blob built from frontend/.
std::span<const std::uint8_t> builtin_asset_blob();

namespace {

namespace blob = asset_blob;

// Reads the stream in 4096-byte pieces and inflates it in 4096-byte pieces,
// so a read never needs more than the output itself. A failure, or input that
// ends before the stream does, gives nothing rather than a partial file.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  constexpr std::size_t kPiece = 4096;
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::string out;
  out.reserve(compressed.size());
  std::array<std::uint8_t, kPiece> piece;
  std::size_t fed = 0;
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = 0;
  for (;;) {
    // Refilled only when the decoder has used up its piece; until then next_in and avail_in keep
    // their place across rounds. An input of 5000 bytes is fed as 4096 and then 904.
    if (avail_in == 0) {
      next_in = compressed.data() + fed;
      avail_in = std::min(kPiece, compressed.size() - fed);
      fed += avail_in;
    }
    std::uint8_t* next_out = piece.data();
    std::size_t avail_out = piece.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appended before the result is looked at, because the last call can deliver bytes together
    // with success.
    out.append(reinterpret_cast<const char*>(piece.data()),
               static_cast<std::size_t>(next_out - piece.data()));
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input has been fed and the decoder still wants more, so the stream is cut short.
        if (fed == compressed.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

// Assembles a little-endian number byte by byte, so neither the host's byte order nor the
// alignment of at matters: bytes 10 01 00 00 (hex) give 16 + 256 = 272. The four bytes must lie
// within the blob; nothing is checked here.
std::uint32_t AssetIndex::u32(std::size_t at) const {
  return std::uint32_t(blob_[at]) | std::uint32_t(blob_[at + 1]) << 8 | std::uint32_t(blob_[at + 2]) << 16 |
         std::uint32_t(blob_[at + 3]) << 24;
}

// A ref stores the offset first and the length four bytes later. subspan does not check them, so
// the ref must already have passed from_blob's tests.
std::span<const std::uint8_t> AssetIndex::bytes(std::size_t ref_at) const {
  return blob_.subspan(u32(ref_at), u32(ref_at + 4));
}

std::string_view AssetIndex::text(std::size_t ref_at) const {
  const auto range = bytes(ref_at);
  return {reinterpret_cast<const char*>(range.data()), range.size()};
}

std::expected<AssetIndex, std::string> AssetIndex::from_blob(std::span<const std::uint8_t> data) {
  if (data.size() < blob::kHeaderSize || !std::ranges::equal(data.first(blob::kMagic.size()), blob::kMagic)) {
    return std::unexpected(std::string("not a file index"));
  }
  AssetIndex index(data);
  std::size_t at = blob::kMagic.size();
  index.file_count_ = index.u32(at);
  index.script_count_ = index.u32(at + 4);
  index.page_count_ = index.u32(at + 8);
  index.page_hash_count_ = index.u32(at + 12);
  index.files_at_ = blob::kHeaderSize;
  // The tables follow one another without gaps. With 2 files, 3 script hashes and 1 page, files
  // start at 24, scripts at 24 + 2 * 16 = 56, pages at 56 + 3 * 8 = 80 and page hashes at 80 + 16
  // = 96.
  index.scripts_at_ = index.files_at_ + std::size_t{index.file_count_} * blob::kFileRecordSize;
  index.pages_at_ = index.scripts_at_ + std::size_t{index.script_count_} * blob::kRefSize;
  index.page_hashes_at_ = index.pages_at_ + std::size_t{index.page_count_} * blob::kPageRecordSize;
  const std::size_t tables_end = index.page_hashes_at_ + std::size_t{index.page_hash_count_} * blob::kRefSize;
  // Must precede the checks below, which read records from these tables through the unchecked u32.
  if (tables_end > data.size()) return std::unexpected(std::string("file index tables cut short"));

  const auto ref_ok = [&](std::size_t ref_at) {
    // The sum is taken in size_t: in 32 bits, offset 4294967295 with length 2 would wrap to 1 and
    // pass.
    return std::size_t{index.u32(ref_at)} + index.u32(ref_at + 4) <= data.size();
  };
  // Binary search needs every table strictly ascending by path.
  const auto sorted_refs_ok = [&](std::size_t table, std::uint32_t count, std::size_t stride) {
    for (std::uint32_t i = 0; i < count; ++i) {
      // Tested before text reads the path; the previous row's ref passed in the round before. The
      // strict comparison that follows also rejects duplicate paths.
      if (!ref_ok(table + i * stride)) return false;
      if (i > 0 && !(index.text(table + (i - 1) * stride) < index.text(table + i * stride))) return false;
    }
    return true;
  };
  if (!sorted_refs_ok(index.files_at_, index.file_count_, blob::kFileRecordSize) ||
      !sorted_refs_ok(index.pages_at_, index.page_count_, blob::kPageRecordSize)) {
    return std::unexpected(std::string("file index paths out of bounds or out of order"));
  }
  for (std::uint32_t i = 0; i < index.file_count_; ++i) {
    if (!ref_ok(index.files_at_ + i * blob::kFileRecordSize + blob::kRefSize)) {
      return std::unexpected(std::string("file index entry out of bounds"));
    }
  }
  const auto refs_ok = [&](std::size_t table, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!ref_ok(table + std::size_t{i} * blob::kRefSize)) return false;
    }
    return true;
  };
  if (!refs_ok(index.scripts_at_, index.script_count_) ||
      !refs_ok(index.page_hashes_at_, index.page_hash_count_)) {
    return std::unexpected(std::string("file index hash out of bounds"));
  }
  // A page record holds positions in the page-hash table, not a byte range. With 5 hashes, first 3
  // and count 2 pass, while count 3 is refused. The limit also keeps the 32-bit sum first + own in
  // asset_index_csp_hashes from wrapping.
  for (std::uint32_t i = 0; i < index.page_count_; ++i) {
    const std::size_t record = index.pages_at_ + std::size_t{i} * blob::kPageRecordSize;
    if (std::size_t{index.u32(record + blob::kRefSize)} + index.u32(record + blob::kRefSize + 4) >
        index.page_hash_count_) {
      return std::unexpected(std::string("file index page hashes out of range"));
    }
  }
  return index;
}

std::optional<std::uint32_t> AssetIndex::search(std::size_t table, std::uint32_t count, std::size_t stride,
                                                std::string_view path) const {
  std::uint32_t low = 0;
  std::uint32_t high = count;
  // The path, if present, lies in slots low up to but not including high. Looking for "/c" among
  // "/a", "/b", "/c" tries slot 1, moves low to 2 and finds slot 2.
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    const int order = text(table + std::size_t{mid} * stride).compare(path);
    if (order == 0) return mid;
    if (order < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return std::nullopt;
}

AssetEntry AssetIndex::entry(std::uint32_t slot) const {
  const std::size_t record = files_at_ + std::size_t{slot} * blob::kFileRecordSize;
  return {text(record), bytes(record + blob::kRefSize)};
}

std::optional<AssetEntry> AssetIndex::find(std::string_view path) const {
  const auto slot = search(files_at_, file_count_, blob::kFileRecordSize, path);
  if (!slot) return std::nullopt;
  return entry(*slot);
}

std::optional<std::string> AssetIndex::asset_index_get(std::string_view path) const {
  const auto found = find(path);
  if (!found) return std::nullopt;
  return brotli_decompress(found->bytes);
}

std::vector<std::string_view> AssetIndex::asset_index_csp_hashes(std::string_view page_path) const {
  std::vector<std::string_view> hashes;
  const auto page = search(pages_at_, page_count_, blob::kPageRecordSize, page_path);
  // For an unknown page this address is computed from slot 0 but never read: first and own become
  // 0, and the result holds the script hashes alone.
  const std::size_t page_record = pages_at_ + std::size_t{page.value_or(0)} * blob::kPageRecordSize;
  const std::uint32_t first = page ? u32(page_record + blob::kRefSize) : 0;
  const std::uint32_t own = page ? u32(page_record + blob::kRefSize + 4) : 0;
  hashes.reserve(script_count_ + own);
  for (std::uint32_t i = 0; i < script_count_; ++i)
    hashes.push_back(text(scripts_at_ + std::size_t{i} * blob::kRefSize));
  for (std::uint32_t i = first; i < first + own; ++i) {
    hashes.push_back(text(page_hashes_at_ + std::size_t{i} * blob::kRefSize));
  }
  return hashes;
}

// The static is initialised on the first call, once even if several threads arrive together; later
// calls just copy the small view.
AssetIndex builtin_asset_index() {
  // The blob is an output of this very build; a layout the reader rejects is
  // a build defect, never a run-time condition.
  static const AssetIndex index = [] {
    auto parsed = AssetIndex::from_blob(builtin_asset_blob());
    if (!parsed) {
      fmt::print(stderr, "built-in file index: {}\n", parsed.error());
      std::abort();
    }
    return *parsed;
  }();
  return index;
}

std::optional<std::string> AssetIndexSource::get(std::string_view path) const {
  return index_.asset_index_get(path);
}

std::vector<std::string> AssetIndexSource::list() const {
  std::vector<std::string> paths;
  paths.reserve(index_.size());
  // The paths are copied into strings, so the list does not depend on the blob's lifetime.
  for (const AssetEntry& entry : index_.asset_index_iter()) paths.emplace_back(entry.path);
  return paths;
}

std::vector<std::string> AssetIndexSource::csp_hashes(std::string_view page_path) const {
  const auto hashes = index_.asset_index_csp_hashes(page_path);
  return {hashes.begin(), hashes.end()};
}

}  // namespace plexa
