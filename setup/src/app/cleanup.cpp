// The classic fallback and the clean-up after the window.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/app.hpp"
#include "common/files.hpp"
#include "platform/launcher.hpp"

namespace plexa::setup {
namespace {

namespace fs = std::filesystem;

// $1 the setup's process id, $2 the work folder ("" for none), $3 the file to
// delete last ("" for none), $4 a folder to remove when it is then empty (""),
// $5 the temp folder. Paths only ever arrive as arguments, never inside the
// script's text.
//
// Last it removes what earlier setups left in the temp folder (killed ones,
// or ones that handed over to the classic installer): a work or uninstall
// folder of this user whose setup ("Plexa-setup-<pid>-...",
// "Plexa-uninstall-<pid>-...") has ended and from which no program runs.
constexpr const char* kCleanupScript = R"(pid=$1 work=$2 self=$3 holder=$4 temp=$5
runs_from() {
  for p in /proc/[0-9]*; do
    case $(readlink "$p/exe" 2>/dev/null) in "$1"/*) return 0 ;; esac
  done
  return 1
}
while kill -0 "$pid" 2>/dev/null; do sleep 1; done
if [ -n "$work" ]; then
  while runs_from "$work"; do sleep 1; done
  i=0
  while [ "$i" -lt 20 ] && [ -e "$work" ]; do
    sleep 1
    rm -rf -- "$work" 2>/dev/null
    i=$((i + 1))
  done
fi
if [ -n "$self" ]; then
  rm -f -- "$self"
  [ -n "$holder" ] && rmdir -- "$holder" 2>/dev/null
fi
if [ -n "$temp" ]; then
  for left in "$temp"/Plexa-setup-* "$temp"/Plexa-uninstall-*; do
    [ -d "$left" ] && [ ! -L "$left" ] && [ -O "$left" ] || continue
    owner=${left##*/}
    owner=${owner#Plexa-setup-}
    owner=${owner#Plexa-uninstall-}
    owner=${owner%%-*}
    case $owner in '' | *[!0-9]*) ;; *) [ -e "/proc/$owner" ] && continue ;; esac
    runs_from "$left" || rm -rf -- "$left" 2>/dev/null
  done
fi
exit 0
)";

bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

// Starts the classic component `what` with /PLCLASSIC: the program open at
// `program_fd` (named `name`), or the program at the path `name` when it is
// -1.
int start_classic(int program_fd, const std::string& name, std::string_view what, ClassicRun run) {
  const std::vector<std::string> args{"/PLCLASSIC"};
  int start_error = 0;
  if (run == ClassicRun::detached) {
    const auto started = program_fd >= 0 ? platform::launch_detached_fd(program_fd, name, args)
                                         : platform::launch_detached(name, args);
    if (started) return 0;
    start_error = started.error();
  } else {
    // In this process's group, so that it can ask on this terminal.
    const auto pid = platform::spawn_process(program_fd, {name, args.front()}, platform::SpawnGroup::callers,
                                             platform::SpawnStreams::inherit);
    if (pid) {
      int status = 0;
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    start_error = pid.error();
  }
  std::fprintf(stderr, "pl-setup: the classic %.*s did not start: %s\n", static_cast<int>(what.size()), what.data(),
               common::os_error_text(start_error).c_str());
  return 1;
}

int not_written(std::string_view reason) {
  std::fprintf(stderr, "pl-setup: the classic installer could not be written out (%.*s)\n",
               static_cast<int>(reason.size()), reason.data());
  return 1;
}

}  // namespace

bool app_shell_open(const fs::path& file, const std::vector<std::string>& args) {
  return platform::launch_detached(file, args).has_value();
}

std::vector<std::string> app_cleanup_argv(int setup_pid, const std::optional<fs::path>& work,
                                          const std::optional<fs::path>& self_delete, const fs::path& temp_dir) {
  std::string self;
  std::string holder;
  if (self_delete && inside(*self_delete, temp_dir)) {
    self = self_delete->string();
    // The stub's copy lies alone in a folder of its own.
    const fs::path parent = self_delete->parent_path();
    if (parent.filename().string().starts_with("Plexa-uninstall-") && inside(parent, temp_dir)) {
      holder = parent.string();
    }
  }
  return {"-c", kCleanupScript, "pl-setup-cleanup", std::to_string(setup_pid),
          work ? work->string() : std::string(), self, holder, temp_dir.string()};
}

void app_cleanup(const WorkFolder& work, const std::optional<fs::path>& self_delete) {
  (void)platform::launch_detached("/bin/sh", app_cleanup_argv(::getpid(), work.made(), self_delete, setup_temp_dir()));
}

int app_classic_fallback(const fs::path& own_path, const SetupMode& mode, WorkFolder& work, common::Clock& clock,
                         ClassicRun run) {
  if (const auto* uninstall = std::get_if<UninstallMode>(&mode)) {
    return start_classic(-1, (uninstall->dir / "uninstall.exe").string(), "uninstaller", run);
  }
  const auto& install = std::get<InstallMode>(mode);
  if (install.external) return start_classic(-1, install.source.string(), "installer", run);
  auto folder = work.get();
  if (!folder) return not_written(win_io_reason(folder.error()));
  auto installer = flows_extract_payload({own_path, install.offset, install.length, install.manifest.sha256},
                                         *folder / install.manifest.setup_name, nullptr, clock);
  if (!installer) return not_written(installer.error());
  return start_classic(installer->get(), install.manifest.setup_name, "installer", run);
}

}  // namespace plexa::setup
