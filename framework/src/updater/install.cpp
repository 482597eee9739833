// Writing a verified installer out and starting it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "framework/updater.hpp"
#include "platform/launcher.hpp"

namespace plexa::fw {
namespace {

namespace fs = std::filesystem;

bool is_elf(common::ByteView bytes) {
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  return bytes.size() >= 4 && std::memcmp(bytes.data(), "\x7f" "ELF", 4) == 0;
}

bool is_zip(common::ByteView bytes) {
  // An archive without entries starts with its end record, PK 05 06. It is recognised here so that
  // zip_single_file refuses it as an archive.
  return bytes.size() >= 4 && (std::memcmp(bytes.data(), "PK\x03\x04", 4) == 0 ||
                               std::memcmp(bytes.data(), "PK\x05\x06", 4) == 0);
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The one regular file of a ZIP archive, by content.
std::expected<common::Bytes, std::string> zip_single_file(common::ByteView bytes) {
  constexpr std::string_view refused = "the update's ZIP archive must hold exactly one program";
  zip_error_t error;
  zip_error_init(&error);
  // The 0 keeps ownership with the caller: libzip reads straight from `bytes`, which must outlive
  // the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return fail(fmt::format("the update's ZIP archive cannot be read: {}", zip_error_strerror(&error)));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    std::string text = fmt::format("the update's ZIP archive cannot be read: {}", zip_error_strerror(&error));
    // The archive takes over the source only when opening succeeds, so it is freed here on failure
    // and nowhere else.
    zip_source_free(source);
    zip_error_fini(&error);
    return fail(text);
  }
  // Discards the archive on each return below. Nothing is written back, as it was opened
  // read-only.
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(archive, zip_discard);
  if (zip_get_num_entries(archive, 0) != 1) return fail(std::string(refused));
  zip_stat_t info;
  zip_stat_init(&info);
  // libzip marks which fields it filled in, so size and name are read only when their bits are
  // set.
  if (zip_stat_index(archive, 0, 0, &info) != 0 || !(info.valid & ZIP_STAT_SIZE) || !(info.valid & ZIP_STAT_NAME)) {
    return fail(std::string(refused));
  }
  const std::string_view name = info.name;
  // A trailing slash marks a directory entry.
  if (name.empty() || name.ends_with('/')) return fail(std::string(refused));
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, 0, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
    // Archives made on Unix keep the file mode in the upper 16 bits. A symbolic link has mode
    // 0120777 there and is refused, while 0 means no mode was recorded and is let through.
    const mode_t mode = attributes >> 16;
    if (mode != 0 && !S_ISREG(mode)) return fail(std::string(refused));
  }
  // The declared size is bounded before memory is allocated for it, since a small archive can
  // announce a very large entry.
  if (info.size > updater_download_max_bytes) return fail(std::string("the update's program is too large"));
  zip_file_t* file = zip_fopen_index(archive, 0, 0);
  if (!file) return fail(fmt::format("the update's ZIP archive cannot be read: {}", zip_strerror(archive)));
  common::Bytes out(static_cast<std::size_t>(info.size));
  const zip_int64_t read = zip_fread(file, out.data(), out.size());
  std::uint8_t extra = 0;
  // One more byte is asked for, and 0 confirms the end of the entry. A longer entry gives 1 and a
  // read error -1. Reading to the end is also what makes libzip compare the checksum.
  const zip_int64_t more = read == static_cast<zip_int64_t>(out.size()) ? zip_fread(file, &extra, 1) : -1;
  zip_fclose(file);
  if (read != static_cast<zip_int64_t>(out.size()) || more != 0) {
    return fail(std::string("the update's ZIP archive is damaged"));
  }
  return out;
}

std::expected<void, std::string> write_all(int fd, common::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the data, so the loop goes on from `done`. A call interrupted by
    // a signal is repeated.
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(common::os_error_text(errno));
    }
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

}  // namespace

StagedInstaller::StagedInstaller(StagedInstaller&& other) noexcept
    : folder(std::move(other.folder)), fd(std::exchange(other.fd, -1)) {}

// Only the descriptor is released. The folder stays on disk until updater_remove_stale takes it
// away.
StagedInstaller::~StagedInstaller() {
  if (fd >= 0) ::close(fd);
}

// The program's own arguments follow /ARGS and are passed only for a relaunch. With relaunch and
// {"a"} the result is /P /UPDATE /R /ARGS a --pl-updated.
std::vector<std::string> updater_installer_args(bool relaunch, const std::vector<std::string>& own_args) {
  std::vector<std::string> args{"/P", "/UPDATE"};
  if (relaunch) {
    args.push_back("/R");
    args.push_back("/ARGS");
    args.insert(args.end(), own_args.begin(), own_args.end());
  }
  args.push_back("--pl-updated");
  return args;
}

// Unpacks the program if it came in a ZIP, requires an ELF file, writes it into a new private
// folder and returns it open for reading, ready for updater_spawn. A failure after mkdir leaves
// the folder behind for updater_remove_stale.
std::expected<StagedInstaller, std::string> updater_stage(const fs::path& local_data, common::ByteView bytes) {
  // `program` may be a view into this buffer, so it is declared out here to live until the file is
  // written.
  common::Bytes unpacked;
  common::ByteView program = bytes;
  if (is_zip(bytes)) {
    auto single = zip_single_file(bytes);
    if (!single) return fail(single.error());
    unpacked = std::move(*single);
    program = unpacked;
  }
  if (!is_elf(program)) return fail(std::string("the update is not a program this system runs"));

  if (auto made = common::create_private_dirs(local_data); !made) return fail(made.error());
  StagedInstaller staged;
  // Eight random bytes become 16 hex digits after the prefix by which updater_remove_stale finds
  // the folder.
  staged.folder = local_data / (std::string(updater_folder_prefix) + common::hex_encode(common::random_bytes(8)));
  // mkdir fails on a name that exists, so a folder prepared by something else is not reused.
  if (::mkdir(staged.folder.c_str(), 0700) != 0) return fail(common::os_error_text(errno));
  const fs::path file = staged.folder / updater_installer_name;
  // O_EXCL makes the open fail unless this call creates the file.
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) return fail(common::os_error_text(errno));
  auto written = write_all(out, program);
  // Each step runs only if the ones before it succeeded, and the error text is taken before close
  // can change errno.
  if (written && ::fsync(out) != 0) written = fail(common::os_error_text(errno));
  struct stat wrote_info{};
  if (written && ::fstat(out, &wrote_info) != 0) written = fail(common::os_error_text(errno));
  ::close(out);
  if (!written) return fail(written.error());
  // A file open for writing cannot run: it is opened again, read-only, and
  // must still be the file just written.
  staged.fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (staged.fd < 0) return fail(common::os_error_text(errno));
  struct stat info{};
  // Device and inode together identify a file, so a different file put at this path in the
  // meantime is noticed.
  if (::fstat(staged.fd, &info) != 0 || info.st_dev != wrote_info.st_dev || info.st_ino != wrote_info.st_ino ||
      !S_ISREG(info.st_mode)) {
    return fail(std::string("the update's program changed after it was written"));
  }
  return staged;
}

// The program is started from the open descriptor and not by its path, so `staged` must still hold
// it. The installer's name becomes argv[0].
std::expected<int, std::string> updater_spawn(const StagedInstaller& staged, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(updater_installer_name)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::spawn_process(staged.fd, argv, platform::SpawnGroup::own_session,
                                       platform::SpawnStreams::inherit);
  if (!child) return fail(fmt::format("the update's program did not start: {}", common::os_error_text(child.error())));
  return *child;
}

// Clears staged folders as far as it can: errors are not reported, and a missing `local_data` ends
// the loop at once. A folder just staged matches the prefix too, so this must not run while one is
// still needed.
void updater_remove_stale(const fs::path& local_data) {
  std::error_code error;
  for (fs::directory_iterator it(local_data, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(updater_folder_prefix)) continue;
    std::error_code ignored;
    // is_directory follows links, so the second test is what leaves a link to a folder alone.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::remove_all(it->path(), ignored);
  }
}

}  // namespace plexa::fw
