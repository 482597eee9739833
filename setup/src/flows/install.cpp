#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "flows/flows.hpp"
#include "launchers/launchers.hpp"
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

// Renames `from` to `to` unless `to` exists; the OS error otherwise.
std::optional<int> rename_unless_taken(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  if (errno != EINVAL) return errno;
  // A file system without the flag: the check and the rename are two steps.
  std::error_code error;
  if (fs::exists(fs::symlink_status(to, error))) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return std::nullopt;
}

// Writes plexa's Desktop launcher at `link`, a name nothing holds; false
// when it cannot, leaving nothing there.
bool write_new_launcher(const fs::path& link, std::string_view product, const fs::path& program) {
  const int fd = ::open(link.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0744);
  if (fd < 0) return false;
  const std::string text = launcher_text(product, program);
  bool written = ::fchmod(fd, 0744) == 0;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  written = ::fsync(fd) == 0 && written;
  written = ::close(fd) == 0 && written;
  if (!written) ::unlink(link.c_str());
  return written;
}

// The launcher chosen, where a file of the player's holds its name (the
// installer leaves such a file as it is): theirs is set aside under a free
// name beside it, never removed, and plexa's takes the name; where plexa's
// cannot be written, theirs goes back. Runs only once the install has
// succeeded. Where the player's file is kept, when it was moved; the log
// says so.
std::optional<fs::path> set_aside_for_launcher(const fs::path& link, std::string_view product, const fs::path& program) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(link, error)) || launches(link, program)) return std::nullopt;
  constexpr int kNamesTried = 99;
  std::optional<fs::path> kept;
  for (int n = 1; !kept && n <= kNamesTried; ++n) {
    const fs::path aside = link.parent_path() / fmt::format("{} (yours{}){}", link.stem().string(),
                                                            n == 1 ? "" : fmt::format(" {}", n), link.extension().string());
    const auto failed = rename_unless_taken(link, aside);
    if (!failed) kept = aside;
    if (failed && *failed != EEXIST) break;
  }
  if (!kept) {
    std::fprintf(stderr, "pl-setup: %s is not %.*s's launcher and could not be set aside: it stays as it is\n",
                 link.c_str(), static_cast<int>(product.size()), product.data());
    return std::nullopt;
  }
  if (!write_new_launcher(link, product, program)) {
    const bool back = !rename_unless_taken(*kept, link);
    std::fprintf(stderr, "pl-setup: %.*s's launcher could not be written at %s%s\n", static_cast<int>(product.size()),
                 product.data(), link.c_str(), back ? "; the file that was there is back" : "");
    if (back) return std::nullopt;
  } else if (!launcher_mark_trusted(link)) {
    std::fprintf(stderr, "pl-setup: could not mark %s as trusted\n", link.c_str());
  }
  std::fprintf(stderr, "pl-setup: %s was not %.*s's launcher: it is kept as %s\n", link.c_str(),
               static_cast<int>(product.size()), product.data(), kept->c_str());
  return kept;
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

  // 5-7. Run it, with progress from the program file's growth. Without the
  // Desktop launcher chosen, it is told to write none.
  const std::optional<std::uint64_t> noted = program_size(program);
  std::vector<std::string> args{"/S"};
  if (!job.desktop) args.emplace_back("/NODESKTOP");
  args.push_back("/D=" + job.target.string());
  auto child = Child::start_fd(installer->get(), manifest.setup_name, args);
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

  // 10. A launcher the user no longer wants goes, when it is ours.
  const auto desktop_link = desktop_link_path(manifest);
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
    common::Json done{{"t", "done"}, {"dir", job.target.string()}};
    if (job.desktop && desktop_link) {
      if (const auto kept = set_aside_for_launcher(*desktop_link, manifest.product, program)) {
        done["launcherKept"] = kept->string();
      }
    }
    return job.emit(std::move(done));
  }
  flows_failed(emit, "check", std::nullopt);
}

}  // namespace plexa::setup
