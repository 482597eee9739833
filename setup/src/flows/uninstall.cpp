/*
 * Runs an installed copy's own uninstaller and reports to the page through the job's emitter. The
 * folder's size is taken before the start and again on each watch cycle, and the shrinkage is the
 * progress shown. After a successful run the leftovers go and, if the job asks for it, the user's
 * data folders and registry keys. The run ends in one "done" or "failed" message, decided by what
 * is still on the system and not by the exit code alone.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "flows/flows.hpp"
#include "platform/known_folders.hpp"

namespace plexa::setup {
namespace {

namespace fs = std::filesystem;

constexpr int kDataAttempts = 20;
constexpr std::chrono::milliseconds kDataRetry{150};

void failed_with_dir(const FlowEmitter& emit, std::string_view reason, std::optional<std::int32_t> code,
                     const fs::path& dir) {
  emit(common::Json{{"t", "failed"},
                    {"reason", reason},
                    {"code", code ? common::Json(*code) : common::Json()},
                    {"dir", dir.string()}});
}

// Tries up to 20 times with 150 ms after each failure, about 3 seconds of waiting in all, then
// gives up without an error. symlink_status looks at the link itself, so a dangling link still
// counts as present and gets removed.
void remove_data_folder(const fs::path& folder, common::Clock& clock) {
  for (int attempt = 0; attempt < kDataAttempts; ++attempt) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error))) return;
    fs::remove_all(folder, error);
    if (!error) return;
    clock.sleep_for(kDataRetry);
  }
}

}  // namespace

// Symbolic links are neither followed nor counted, so a link to a parent folder cannot cause
// endless recursion.
std::uint64_t flows_folder_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::error_code unreadable;
    const auto status = entry.symlink_status(unreadable);
    if (unreadable) continue;
    if (fs::is_directory(status)) {
      total += flows_folder_size(entry.path());
    } else if (fs::is_regular_file(status)) {
      total += entry.file_size(unreadable);
    }
  }
  return total;
}

void flows_uninstall(UninstallJob job, FlowEnv& env) {
  const FlowEmitter& emit = job.emit;
  const fs::path program = job.dir / job.exe;
  const fs::path uninstaller = job.dir / "uninstall.exe";

  const std::uint64_t total = flows_folder_size(job.dir);
  flows_stage(emit, "remove", 0, total);
  struct stat info {};
  if (::stat(uninstaller.c_str(), &info) != 0) return failed_with_dir(emit, "code", -2, job.dir);
  auto child = Child::start_path(uninstaller, {"/S", "_?=" + job.dir.string()});
  if (!child) return failed_with_dir(emit, "code", -3, job.dir);

  const std::optional<int> exit_code = flows_watch(*child, *env.clock, [&] {
    // The folder may grow past its first size while the uninstaller works, and the unsigned
    // subtraction would then wrap. With total 1000, now 400 reports 600 and now 1200 reports 0.
    const std::uint64_t now = flows_folder_size(job.dir);
    flows_stage(emit, "remove", now >= total ? 0 : total - now, total);
  });

  // An empty exit_code, from a timeout or a failed wait, compares unequal to 0 and so counts as no
  // success.
  const bool success = exit_code == 0;
  std::error_code ignored;
  // What the uninstaller leaves of itself goes only once it has done its
  // part: a failed run keeps its uninstaller for another try.
  if (success && !fs::exists(program, ignored)) {
    fs::remove(uninstaller, ignored);
    // This remove takes only an empty folder, so files the uninstaller left behind keep the folder
    // in place.
    fs::remove(job.dir, ignored);
  }
  if (success && job.data) {
    for (auto folder : {platform::roaming_app_data(), platform::local_app_data()}) {
      if (folder) remove_data_folder(*folder / job.identifier, *env.clock);
    }
    const std::string publisher = "Software\\" + job.publisher;
    if (env.win.registry->open_key(platform::RegHive::current_user, publisher)) {
      (void)env.win.registry->delete_tree(platform::RegHive::current_user, publisher + "\\" + job.product);
      (void)env.win.registry->prune_key(platform::RegHive::current_user, publisher);
    }
  }
  flows_stage(emit, "remove", total, total);

  // An exit code of 0 is not enough: the program file and the uninstall key must both be gone.
  if (success && !fs::exists(program, ignored) && !win_uninstall_key_exists(env.win, job.product)) {
    return emit(common::Json{{"t", "done"}});
  }
  if (win_app_running(program)) return failed_with_dir(emit, "open", exit_code, job.dir);
  // Code -1 stands for a run without an exit code, beside -2 for no uninstaller found and -3 for
  // one that did not start.
  failed_with_dir(emit, "code", exit_code.value_or(-1), job.dir);
}

}  // namespace plexa::setup
