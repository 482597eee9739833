// Layout constants of the built-in file index blob, shared by the generator
// (tools/asset_index_gen, whose header comment describes the whole format)
// and the reader (asset_index.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace plexa::asset_blob {

inline constexpr std::array<std::uint8_t, 8> kMagic = {'P', 'L', 'X', 'I', 'D', 'X', '0', '1'};

// Header: magic, then four counts (files, script hashes, pages, page hashes).
inline constexpr std::size_t kHeaderSize = kMagic.size() + 4 * 4;
// A ref is (offset, length) of a byte range of the blob.
inline constexpr std::size_t kRefSize = 8;
// A file record: path ref, compressed-bytes ref.
inline constexpr std::size_t kFileRecordSize = 2 * kRefSize;
// A page record: path ref, index of its first page hash, number of hashes.
inline constexpr std::size_t kPageRecordSize = kRefSize + 8;

}  // namespace plexa::asset_blob
