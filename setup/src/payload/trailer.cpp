/*
 * Finds and reads what is appended to a program file, working backwards from its end. The last 24
 * bytes give two lengths and a magic, the lengths are checked against the file size, and the
 * offsets follow by subtraction. Only the manifest is loaded; the payload is reported by offset
 * and length. The path overload opens the file and hands over to the descriptor overload, and
 * read_payload_trailer adds the parsing of the manifest.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "payload/payload.hpp"

namespace plexa::setup {
namespace {

// Goes from the last byte to the first, so the lowest byte comes first in the file whatever the
// machine's byte order: 01 02 followed by six zeros gives 0x0201, or 513. The caller must pass at
// least 8 bytes.
std::uint64_t read_u64(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 8; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

void append_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The size of out sets how much is wanted. pread may return less, so the loop goes on from where
// it stopped; reaching the end of the file early is a failure.
bool read_exact_at(int fd, std::string& out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string payload_trailer_bytes(std::uint64_t payload_len, std::uint64_t manifest_len, std::string_view magic) {
  std::string out;
  append_u64(out, payload_len);
  append_u64(out, manifest_len);
  out += magic.substr(0, 8);
  return out;
}

std::optional<PayloadLayout> payload_layout(std::string_view trailer, std::uint64_t file_size,
                                            std::string_view magic) {
  // This comes first because the substr calls below count on 24 bytes.
  if (trailer.size() != kTrailerSize || file_size < kTrailerSize) return std::nullopt;
  if (trailer.substr(16) != magic) return std::nullopt;
  const std::uint64_t payload_len = read_u64(trailer.substr(0, 8));
  const std::uint64_t manifest_len = read_u64(trailer.substr(8, 8));
  std::uint64_t sum = 0;
  // The lengths come from the file, so each addition is checked for overflow. Equality is refused
  // as well, to leave a byte for the program: lengths 100 and 50 need 174 bytes with the trailer,
  // so 174 fails, while 175 puts the payload at 1 and the manifest at 101.
  if (payload_len == 0 || manifest_len == 0 || __builtin_add_overflow(payload_len, manifest_len, &sum) ||
      __builtin_add_overflow(sum, kTrailerSize, &sum) || sum >= file_size) {
    return std::nullopt;
  }
  const std::uint64_t manifest_offset = file_size - kTrailerSize - manifest_len;
  return PayloadLayout{manifest_offset - payload_len, payload_len, manifest_offset, manifest_len};
}

std::optional<PayloadSection> read_payload_section(int fd, std::string_view magic) {
  struct stat info {};
  // st_size gives a content length only for a regular file, so pipes and devices are turned away.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::string trailer(kTrailerSize, '\0');
  if (size < kTrailerSize || !read_exact_at(fd, trailer, size - kTrailerSize)) return std::nullopt;
  const auto layout = payload_layout(trailer, size, magic);
  // The limit is tested before the buffer is allocated, so a huge stated length costs no memory.
  if (!layout || layout->manifest_len > kManifestMaxBytes) return std::nullopt;
  std::string manifest(layout->manifest_len, '\0');
  if (!read_exact_at(fd, manifest, layout->manifest_offset)) return std::nullopt;
  return PayloadSection{*layout, std::move(manifest)};
}

std::optional<PayloadSection> read_payload_section(const std::filesystem::path& path, std::string_view magic) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto section = read_payload_section(fd, magic);
  ::close(fd);
  return section;
}

std::optional<PayloadInfo> read_payload_trailer(const std::filesystem::path& path) {
  auto section = read_payload_section(path, kSetupMagic);
  if (!section) return std::nullopt;
  auto manifest = manifest_parse(section->manifest);
  if (!manifest) return std::nullopt;
  return PayloadInfo{std::move(*manifest), section->layout.payload_offset, section->layout.payload_len};
}

}  // namespace plexa::setup
