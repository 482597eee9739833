#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "classic.hpp"
#include "common/files.hpp"
#include "payload/payload.hpp"
#include "platform/desktop_entry.hpp"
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
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".new-XXXXXX")).string();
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

std::string entry_text(const Carried& carried, const fs::path& dir, bool with_uninstall) {
  const std::string exec = platform::desktop_exec_line(dir / carried.exe, {}).value_or("");
  std::string text = "[Desktop Entry]\nType=Application\nName=" + platform::desktop_entry_text_value(carried.product) +
                     "\nExec=" + exec + "\nIcon=" + carried.exe + "\nTerminal=false\nCategories=Game;\n";
  if (with_uninstall) {
    text += "Actions=uninstall;\n\n[Desktop Action uninstall]\nName=Uninstall " +
            platform::desktop_entry_text_value(carried.product) +
            "\nExec=" + platform::desktop_exec_line(dir / "pl-setup", {}).value_or("") + "\n";
  }
  return text;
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

}  // namespace

int run_install(const fs::path& own_path, const Switches& switches) {
  const auto section = setup::read_payload_section(own_path, kClassicMagic);
  const auto carried = section ? carried_parse(section->manifest) : std::nullopt;
  if (!carried) {
    std::fprintf(stderr, "classic installer: this installer is damaged or incomplete\n");
    return kExitFailed;
  }
  const Faults faults = load_faults();
  auto root = platform::registry_default_root();
  if (!root) return kExitFailed;
  auto registry = platform::make_file_registry(*root);
  const fs::path dir = switches.dir ? *switches.dir : default_dir(*registry, *carried);
  if (dir.empty()) return kExitFailed;
  const fs::path program = dir / carried->exe;
  if (!close_running(program)) {
    std::fprintf(stderr, "classic installer: %s still runs\n", program.c_str());
    return kExitStillRunning;
  }
  std::this_thread::sleep_for(faults.delay);

  const int in = ::open(own_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return kExitFailed;
  std::error_code error;
  fs::create_directories(dir, error);
  std::uint64_t offset = section->layout.payload_offset;
  bool ok = !error;
  for (const auto& file : carried->files) {
    if (!ok) break;
    const fs::path target = dir / file.name;
    ok = file.name == carried->exe && faults.slow_growth.count() > 0
             ? grow_file(in, offset, file.size, target, file.mode, faults.slow_growth)
             : place_file(in, offset, file.size, target, file.mode);
    offset += file.size;
  }
  // Its uninstaller: its own program without the carried files.
  ok = ok && place_file(in, 0, section->layout.payload_offset, dir / kUninstallerName, 0755);
  ::close(in);
  if (!ok) {
    std::fprintf(stderr, "classic installer: could not write into %s\n", dir.c_str());
    return kExitFailed;
  }

  // Menu entry, icons and the Desktop launcher.
  if (const auto data = data_home()) {
    for (const int size : kIconSizes) {
      const fs::path icon = dir / "icons" / (std::to_string(size) + ".png");
      if (!fs::exists(icon)) continue;
      const fs::path themed = *data / "icons" / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) /
                              "apps" / (carried->exe + ".png");
      fs::create_directories(themed.parent_path(), error);
      fs::copy_file(icon, themed, fs::copy_options::overwrite_existing, error);
    }
    fs::create_directories(*data / "applications", error);
    (void)common::atomic_write(*data / "applications" / (carried->product + ".desktop"), entry_text(*carried, dir, true),
                               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
  }
  if (const auto desktop = platform::xdg_desktop_dir(); desktop && fs::is_directory(*desktop)) {
    (void)common::atomic_write(*desktop / (carried->product + ".desktop"), entry_text(*carried, dir, false),
                               fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // The hive values and the record of what was written.
  using platform::RegValue;
  constexpr auto user = platform::RegHive::current_user;
  const std::string key = uninstall_key(carried->product);
  const std::pair<const char*, std::string> values[] = {
      {"DisplayName", carried->product},
      {"DisplayVersion", faults.version.value_or(carried->version)},
      {"Publisher", carried->publisher},
      {"InstallLocation", dir.string()},
      {"UninstallString", (dir / kUninstallerName).string()},
      {"DisplayIcon", program.string()},
  };
  for (const auto& [name, value] : values) {
    if (!registry->set_value(user, key, name, RegValue::text(value), true)) return kExitFailed;
  }
  if (!registry->set_value(user, settings_key(carried->publisher, carried->product), "", RegValue::text(dir.string()),
                           true)) {
    return kExitFailed;
  }
  if (!common::atomic_write(dir / kRecordName, carried_write(*carried))) return kExitFailed;

  if (switches.relaunch) (void)platform::launch_detached(program, switches.relaunch_args);
  return faults.exit_code.value_or(0);
}

}  // namespace plexa::classic
