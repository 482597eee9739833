/*
 * Removes an installation by following the record kept in its folder. Without a readable record,
 * or while the program still runs, it returns before deleting anything. Otherwise the program's
 * files go first, then the menu, desktop and sign-in entries and the registry key that refer to
 * it, and the record after them, so a run cut short can be started again.
 */
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "classic.hpp"
#include "common/files.hpp"
#include "platform/autostart_entries.hpp"
#include "platform/known_folders.hpp"

namespace plexa::classic {
int run_uninstall(const fs::path& own_path, const Switches& switches) {
  // With a folder given, that folder and this executable stay; otherwise this executable's parent
  // is the folder, and both are removed at the end.
  const bool in_place = switches.dir.has_value();
  const fs::path dir = in_place ? *switches.dir : own_path.parent_path();
  const auto record = read_record(dir);
  if (!record) {
    std::fprintf(stderr, "classic uninstaller: %s holds no installation record\n", dir.c_str());
    return kExitFailed;
  }
  const Faults faults = load_faults();
  const fs::path program = dir / record->exe;
  if (!close_running(program)) {
    std::fprintf(stderr, "classic uninstaller: %s still runs\n", program.c_str());
    return kExitStillRunning;
  }
  std::this_thread::sleep_for(faults.delay);

  // Passed to the fs::remove calls so that they don't throw; it is not read, so one failed
  // deletion does not stop the rest.
  std::error_code error;
  remove_stale_temps(dir, record->files);
  for (const auto& file : record->files) {
    if (faults.leave_program && file.name == record->exe) continue;
    fs::remove(dir / file.name, error);
  }
  // Entries that start this program: the menu, the Desktop and sign-in.
  std::vector<fs::path> folders;
  if (const auto data = data_home()) {
    folders.push_back(*data / "applications");
    for (const auto& size : fs::directory_iterator(*data / "icons" / "hicolor", error)) {
      fs::remove(size.path() / "apps" / (record->exe + ".png"), error);
    }
  }
  if (const auto desktop = platform::xdg_desktop_dir()) folders.push_back(*desktop);
  if (const auto autostart = platform::xdg_autostart_dir()) folders.push_back(*autostart);
  for (const auto& folder : folders) {
    for (const auto& entry : entries_naming(folder, program)) fs::remove(entry, error);
  }
  if (auto root = platform::registry_default_root()) {
    auto registry = platform::make_file_registry(*root);
    // The uninstall key, and the keys it alone filled.
    const std::string uninstall = uninstall_key(record->product);
    (void)registry->delete_tree(platform::RegHive::current_user, uninstall);
    (void)registry->prune_key(platform::RegHive::current_user, uninstall.substr(0, uninstall.rfind('\\')));
  }
  fs::remove(dir / kRecordName, error);
  for (const char* folder : {"web-extensions", "icons"}) fs::remove(dir / folder, error);
  if (!in_place) {
    fs::remove(own_path, error);
    // fs::remove deletes a folder only when it is empty, so files outside the record keep it.
    fs::remove(dir, error);
  }
  return faults.exit_code.value_or(0);
}

}  // namespace plexa::classic
