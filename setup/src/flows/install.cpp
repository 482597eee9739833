#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "flows/flows.hpp"
#include "platform/paths.hpp"
#include "platform/registry.hpp"

namespace plexa::setup {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> program_size(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// Creates the folder and proves it can be written; the OS error otherwise.
std::optional<int> prepare_target(const fs::path& target) {
  std::error_code error;
  fs::create_directories(target, error);
  if (error) return error.value();
  const fs::path probe = target / ".pl-setup-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

// The Desktop launcher named after the product; nothing without a Desktop.
std::optional<fs::path> desktop_link_path(const Manifest& manifest) {
  const auto desktop = win_desktop_dir();
  if (!desktop) return std::nullopt;
  return *desktop / (manifest.product + ".desktop");
}

// Whether the launcher at `link` starts `program`.
bool launches(const fs::path& link, const fs::path& program) {
  const auto target = win_link_target(link);
  return target && win_path_eq(*target, program);
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

void flows_install(InstallJob job, FlowEnv& env) {
  const FlowEmitter& emit = job.emit;
  const Manifest& manifest = job.manifest;
  const fs::path program = job.target / manifest.exe;

  // 1. Room for the payload and the program, on the nearest existing
  // folder; a folder on the way that cannot be searched ends it here.
  fs::path existing = job.target;
  std::error_code error;
  bool found = false;
  while (!(found = fs::exists(existing, error)) && !error && existing != existing.parent_path()) {
    existing = existing.parent_path();
  }
  if (error) return flows_failed(emit, "folder", std::nullopt);
  if (found) {
    if (const auto free = platform::free_bytes(existing)) {
      const std::uint64_t needed = job.payload.length + manifest.app_bytes;
      if (needed < job.payload.length || *free < needed) return flows_failed(emit, "space", std::nullopt);
    }
  }

  // 2. The target folder, written once to prove it.
  if (const auto error = prepare_target(job.target)) return flows_failed(emit, win_io_reason(*error), std::nullopt);

  // 3. The installer, verified on its way out of the payload.
  flows_stage(emit, "unpack", 0, job.payload.length);
  auto work = job.work->get();
  if (!work) return flows_failed(emit, win_io_reason(work.error()), std::nullopt);
  auto installer = flows_extract_payload(job.payload, *work / manifest.setup_name, &emit, *env.clock);
  if (!installer) return flows_failed(emit, installer.error(), std::nullopt);

  // 4. The installer closes a running copy; the page only hears of it.
  if (win_app_running(program)) flows_stage(emit, "close", 0, 0);

  // The installer writes its Desktop launcher only where the name is free or
  // holds its own; a chosen launcher takes the name from one of the user's.
  const auto desktop_link = desktop_link_path(manifest);
  if (job.desktop && desktop_link && !launches(*desktop_link, program)) ::unlink(desktop_link->c_str());

  // 5-7. Run it, with progress from the program file's growth.
  const std::optional<std::uint64_t> noted = program_size(program);
  auto child = Child::start_fd(installer->get(), manifest.setup_name, {"/S", "/D=" + job.target.string()});
  if (!child) return flows_failed(emit, win_io_reason(child.error()), std::nullopt);
  bool size_moved = !noted.has_value();
  std::optional<std::uint64_t> last_progress;
  const std::optional<int> exit_code = flows_watch(*child, *env.clock, [&] {
    const std::uint64_t size = program_size(program).value_or(0);
    if (!size_moved && size != *noted) size_moved = true;
    const std::uint64_t progress = size_moved ? std::min(size, manifest.app_bytes) : 0;
    if (progress != last_progress) flows_stage(emit, "copy", progress, manifest.app_bytes);
    last_progress = progress;
  });

  // 8. The installer's verdict.
  if (exit_code != 0) {
    if (win_app_running(program)) return flows_failed(emit, "open", exit_code);
    return flows_failed(emit, "code", exit_code.value_or(-1));
  }
  flows_stage(emit, "copy", manifest.app_bytes, manifest.app_bytes);
  flows_stage(emit, "finish", 0, 0);

  // 10. A launcher the user did not want goes, when it is ours.
  if (!job.desktop && desktop_link && launches(*desktop_link, program)) ::unlink(desktop_link->c_str());

  // 11. Start at sign-in as chosen; an entry that starts another program is
  // rewritten. The predecessor's entry always goes.
  const auto run_program = win_run_program(env.win, manifest.product);
  const bool ours = run_program && win_path_eq(*run_program, program);
  if (job.startup != win_run_enabled(env.win, manifest.product) || (job.startup && !ours)) {
    (void)win_set_run(env.win, manifest.product, program, job.startup);
  }
  (void)win_set_run(env.win, kPredecessorRunName, program, false);

  // 12. The final check.
  flows_stage(emit, "check", 0, 0);
  const auto key = win_uninstall_key(manifest.product);
  const auto version = platform::registry_read_text(*env.win.registry, platform::RegHive::current_user, key,
                                                    "DisplayVersion");
  const auto size = program_size(program);
  const bool size_ok =
      size && (manifest.size_is_estimate ? *size != 0 : *size == manifest.app_bytes) && ::access(program.c_str(), R_OK) == 0;
  if (version && trimmed(*version) == manifest.version && size_ok) {
    return job.emit(common::Json{{"t", "done"}, {"dir", job.target.string()}});
  }
  flows_failed(emit, "check", std::nullopt);
}

}  // namespace plexa::setup
