/*
 * Copies a payload out of a larger file into a new executable file, hashing it on the way, and
 * hands back a read-only descriptor only if the digest matches. Each piece is read once into a
 * buffer that feeds both the digest and the output, so what is hashed is what is written. Failures
 * come back as short reason strings, which callers can pass on to flows_failed. The two message
 * helpers give stage and failure reports one shape for the flows.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "flows/flows.hpp"
#include "platform/paths.hpp"

namespace plexa::setup {
namespace {

// The last piece may be shorter: a payload of 600 KiB is copied as 256, 256 and 88 KiB.
constexpr std::size_t kPiece = 256 * 1024;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// read() may deliver less than asked, so this loops until `size` bytes are in. End of file before
// that counts as failure, which is how a truncated source is noticed.
bool read_exact(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns 0 or the errno of the failed write. A short write continues with the rest, and an
// interrupted call is repeated.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::unexpected<std::string> io_failure(int error) { return std::unexpected(win_io_reason(error)); }

}  // namespace

void flows_stage(const FlowEmitter& emit, std::string_view stage, std::uint64_t done, std::uint64_t total) {
  emit(common::Json{{"t", "stage"}, {"stage", stage}, {"done", done}, {"total", total}});
}

// Without a code the message still carries the key, as null.
void flows_failed(const FlowEmitter& emit, std::string_view reason, std::optional<std::int32_t> code) {
  emit(common::Json{{"t", "failed"}, {"reason", reason}, {"code", code ? common::Json(*code) : common::Json()}});
}

std::expected<UniqueFd, std::string> flows_extract_payload(const PayloadSource& source,
                                                           const std::filesystem::path& destination,
                                                           const FlowEmitter* emit, common::Clock& clock) {
  const UniqueFd in(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC));
  // The payload starts at `offset` within the source, so reading begins there and the loop below
  // stops after `length` bytes.
  if (in.get() < 0 || ::lseek(in.get(), static_cast<off_t>(source.offset), SEEK_SET) < 0) {
    return std::unexpected(std::string("damaged"));
  }
  std::error_code error;
  std::filesystem::create_directories(destination.parent_path(), error);
  if (error) return io_failure(error.value());
  // Never through a link or a file someone else laid there.
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT) return io_failure(errno);
  // O_EXCL makes the open fail if something takes the name again after the unlink. Mode 0700 lets
  // the owner run the result.
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.get() < 0) return io_failure(errno);

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(std::string("damaged"));
  std::vector<char> piece(kPiece);
  auto last_report = clock.monotonic_now();
  // A length of 0 skips the loop, so no progress is sent and the digest is that of empty input.
  for (std::uint64_t written = 0; written < source.length;) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, source.length - written));
    if (!read_exact(in.get(), piece.data(), size)) return std::unexpected(std::string("damaged"));
    EVP_DigestUpdate(digest.get(), piece.data(), size);
    if (const int failed = write_all(out.get(), piece.data(), size)) return io_failure(failed);
    written += size;
    if (emit != nullptr) {
      const auto now = clock.monotonic_now();
      // The first test makes sure the full count is reported even when the last piece falls within
      // the waiting time.
      if (written == source.length || now - last_report >= kWatchCycle) {
        flows_stage(*emit, "unpack", written, source.length);
        last_report = now;
      }
    }
  }
  // Write errors the system had put off can surface here, before the file is accepted.
  if (::fsync(out.get()) != 0) return io_failure(errno);
  common::Sha256Digest sum{};
  unsigned length = 0;
  EVP_DigestFinal_ex(digest.get(), sum.data(), &length);
  // This compares text, so the expected digest must use the same hex form and letter case as
  // flows_hex_digest.
  if (flows_hex_digest(sum) != source.sha256) {
    ::unlink(destination.c_str());
    return std::unexpected(std::string("damaged"));
  }
  // A read-only descriptor of this very file: the writer closes, so the file
  // can run, and nothing put at its path later is what runs.
  UniqueFd verified(::open(("/proc/self/fd/" + std::to_string(out.get())).c_str(), O_RDONLY | O_CLOEXEC));
  if (verified.get() < 0) return io_failure(errno);
  return verified;
}

}  // namespace plexa::setup
