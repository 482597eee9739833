#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "classic.hpp"
#include "common/files.hpp"
#include "launchers/launchers.hpp"
#include "payload/payload.hpp"
#include "platform/known_folders.hpp"
#include "platform/launcher.hpp"

namespace plexa::classic {
namespace {

constexpr std::size_t kPiece = 256 * 1024;
constexpr int kGrowthSteps = 16;
// The icon sizes of the hicolor theme that the carried icons fill.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 96, 128, 256};

bool copy_range(int in, std::uint64_t offset, std::uint64_t size, int out, std::chrono::milliseconds pause_each) {
  std::vector<char> piece(kPiece);
  const std::uint64_t step = pause_each.count() > 0 ? std::max<std::uint64_t>(1, size / kGrowthSteps) : kPiece;
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({kPiece, step, size - done}));
    const ssize_t n = ::pread(in, piece.data(), want, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out, piece.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0) return false;
      written += w;
    }
    done += static_cast<std::uint64_t>(n);
    if (pause_each.count() > 0) std::this_thread::sleep_for(pause_each);
  }
  return ::fsync(out) == 0;
}

// A file written beside its target and renamed over it: a running program
// keeps its old file, and no reader sees half of the new one.
bool place_file(int in, std::uint64_t offset, std::uint64_t size, const fs::path& target, std::uint32_t mode) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  std::string temp = (target.parent_path() / fmt::format(".{}.new-XXXXXX", target.filename().string())).string();
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) return false;
  const bool ok = copy_range(in, offset, size, out, {}) && ::fchmod(out, mode) == 0;
  ::close(out);
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// The program written in place, slowly (a test build's fault).
bool grow_file(int in, std::uint64_t offset, std::uint64_t size, const fs::path& target, std::uint32_t mode,
               std::chrono::milliseconds total) {
  ::unlink(target.c_str());
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) return false;
  const bool ok = copy_range(in, offset, size, out, total / kGrowthSteps);
  ::close(out);
  return ok;
}

fs::path default_dir(platform::Registry& registry, const Carried& carried) {
  if (auto recorded = platform::registry_read_text(registry, platform::RegHive::current_user,
                                                   settings_key(carried.publisher, carried.product), "");
      recorded && fs::path(*recorded).is_absolute()) {
    return *recorded;
  }
  auto local = platform::local_app_data();
  return local ? *local / carried.product : fs::path();
}

// Icons, the menu entry and the Desktop launcher; false when one of them
// could not be written. The Desktop launcher is written only when wanted
// (not under /NODESKTOP), and only over nothing or over its own (an entry
// that starts this install's program): a file of that name that is anything
// else is the user's and stays as it is. An update keeps a Desktop without
// the launcher when the user removed it. A written launcher is marked as one
// the user may start; where the desktop keeps no such marks, the log says so
// and the install goes on.
bool write_entries(const Carried& carried, const fs::path& dir, const Switches& switches) {
  bool ok = true;
  std::error_code error;
  if (const auto data = data_home()) {
    for (const int size : kIconSizes) {
      const fs::path icon = dir / "icons" / (std::to_string(size) + ".png");
      if (!fs::exists(icon, error)) continue;
      const fs::path themed = *data / "icons" / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) /
                              "apps" / (carried.exe + ".png");
      fs::create_directories(themed.parent_path(), error);
      ok = fs::copy_file(icon, themed, fs::copy_options::overwrite_existing, error) && ok;
    }
    fs::create_directories(*data / "applications", error);
    ok = common::atomic_write(*data / "applications" / (carried.product + ".desktop"),
                              setup::launcher_text(carried.product, dir / carried.exe, dir / "pl-setup"),
                              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read)
             .has_value() &&
         ok;
  } else {
    ok = false;
  }
  const auto desktop = platform::xdg_desktop_dir();
  if (switches.desktop && desktop && fs::is_directory(*desktop, error)) {
    const fs::path launcher = *desktop / (carried.product + ".desktop");
    const bool present = fs::exists(fs::symlink_status(launcher, error));
    if (present ? entry_starts(launcher, dir / carried.exe) : !switches.update) {
      const bool written = common::atomic_write(launcher, setup::launcher_text(carried.product, dir / carried.exe),
                                                fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read)
                               .has_value();
      if (written && !setup::launcher_mark_trusted(launcher)) {
        std::fprintf(stderr, "classic installer: could not mark %s as trusted\n", launcher.c_str());
      }
      ok = written && ok;
    }
  }
  return ok;
}

// Files an earlier install recorded and this one no longer carries.
void remove_dropped(const fs::path& dir, const Carried& earlier, const Carried& now) {
  std::error_code error;
  for (const auto& file : earlier.files) {
    const bool kept = std::ranges::any_of(now.files, [&](const Carried::File& f) { return f.name == file.name; });
    if (kept) continue;
    fs::remove(dir / file.name, error);
    // Folders that held only dropped files go with them.
    for (fs::path folder = (dir / file.name).parent_path(); folder != dir; folder = folder.parent_path()) {
      if (!fs::remove(folder, error)) break;
    }
  }
}

int install_from(int in, const setup::PayloadSection& section, const Carried& carried, const Switches& switches) {
  const Faults faults = load_faults();
  auto root = platform::registry_default_root();
  if (!root) return kExitFailed;
  auto registry = platform::make_file_registry(*root);
  const fs::path dir = switches.dir ? *switches.dir : default_dir(*registry, carried);
  if (dir.empty()) return kExitFailed;
  const fs::path program = dir / carried.exe;
  if (!close_running(program, switches.update)) {
    std::fprintf(stderr, "classic installer: %s still runs\n", program.c_str());
    return kExitStillRunning;
  }
  std::this_thread::sleep_for(faults.delay);

  const auto earlier = read_record(dir);
  remove_stale_temps(dir, carried.files);
  if (earlier) remove_stale_temps(dir, earlier->files);
  std::error_code error;
  fs::create_directories(dir, error);
  std::uint64_t offset = section.layout.payload_offset;
  bool ok = !error;
  for (const auto& file : carried.files) {
    if (!ok) break;
    const fs::path target = dir / file.name;
    ok = file.name == carried.exe && faults.slow_growth.count() > 0
             ? grow_file(in, offset, file.size, target, file.mode, faults.slow_growth)
             : place_file(in, offset, file.size, target, file.mode);
    offset += file.size;
  }
  // Its uninstaller: its own program without the carried files.
  ok = ok && place_file(in, 0, section.layout.payload_offset, dir / kUninstallerName, 0755);
  if (!ok) {
    std::fprintf(stderr, "classic installer: could not write into %s\n", dir.c_str());
    return kExitFailed;
  }
  if (earlier) remove_dropped(dir, *earlier, carried);

  const bool entries_written = write_entries(carried, dir, switches);
  if (!entries_written) std::fprintf(stderr, "classic installer: could not write every menu entry, icon or launcher\n");

  // The hive values and the record of what was written.
  using platform::RegValue;
  constexpr auto user = platform::RegHive::current_user;
  const std::string key = uninstall_key(carried.product);
  const std::pair<const char*, std::string> values[] = {
      {"DisplayName", carried.product},
      {"DisplayVersion", faults.version.value_or(carried.version)},
      {"Publisher", carried.publisher},
      {"InstallLocation", dir.string()},
      {"UninstallString", (dir / kUninstallerName).string()},
      {"DisplayIcon", program.string()},
  };
  for (const auto& [name, value] : values) {
    if (!registry->set_value(user, key, name, RegValue::text(value), true)) return kExitFailed;
  }
  if (!registry->set_value(user, settings_key(carried.publisher, carried.product), "", RegValue::text(dir.string()),
                           true)) {
    return kExitFailed;
  }
  if (!common::atomic_write(dir / kRecordName, carried_write(carried))) return kExitFailed;

  if (switches.relaunch) (void)platform::launch_detached(program, switches.relaunch_args);
  if (!entries_written) return kExitFailed;
  return faults.exit_code.value_or(0);
}

}  // namespace

int run_install(const fs::path& /*own_path*/, const Switches& switches) {
  // The bytes this process was started from, even when the file it was
  // started from has been replaced or removed since.
  const int in = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (in < 0) return kExitFailed;
  const auto section = setup::read_payload_section(in, kClassicMagic);
  const auto carried = section ? carried_parse(section->manifest, section->layout.payload_len) : std::nullopt;
  if (!carried) {
    ::close(in);
    std::fprintf(stderr, "classic installer: this installer is damaged or incomplete\n");
    return kExitFailed;
  }
  const int code = install_from(in, *section, *carried, switches);
  ::close(in);
  return code;
}

}  // namespace plexa::classic
