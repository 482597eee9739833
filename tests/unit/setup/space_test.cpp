// A full disk and a read-only folder, on small file systems mounted in a
// private mount namespace (needs root, as in CI): the flow names the reason
// and the prior install stays as it was.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "setup_fixture.hpp"

namespace plexa::setup::test {
namespace {

// Runs `body` in a child process with a mount namespace of its own; its
// answer, or nothing when such a namespace cannot be made here.
std::optional<std::string> in_private_mounts(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string answer = "no namespace";
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      answer = body();
    }
    [[maybe_unused]] auto written = ::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (answer == "no namespace") return std::nullopt;
  return answer;
}

bool mount_tmpfs(const fs::path& where, const std::string& size) {
  fs::create_directories(where);
  return ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

using Space = Home;

TEST_F(Space, FullAndReadOnlyFileSystemsFailWithTheirReasonAndKeepThePriorInstall) {
  const auto first = pack("1.0.0");
  const auto second = pack("2.0.0");
  const auto answer = in_private_mounts([&]() -> std::string {
    const fs::path small = root.path() / "small";
    const fs::path target = root.path() / "ro" / "Plexa";
    if (!mount_tmpfs(small, "64k") || !mount_tmpfs(root.path() / "ro", "512m")) return "no tmpfs";
    std::string answer;
    // The prior install, on a file system that then turns read-only.
    answer += install(first, manifest(first, "1.0.0"), true, false, target)->last()["t"].get<std::string>() + " ";
    if (::mount(nullptr, (root.path() / "ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return "no remount";
    answer += install(second, manifest(second, "2.0.0"), true, false, target)->last()["reason"].get<std::string>() + " ";
    answer += std::to_string(fs::file_size(target / "plexa")) + " ";
    answer += registry_text("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Plexa", "DisplayVersion").value_or("-") + " ";
    // A volume without room for the program: refused before anything is written.
    answer += install(second, manifest(second, "2.0.0"), true, false, small / "Plexa")->last()["reason"].get<std::string>() + " ";
    // A temp folder that fills up while the installer is written out.
    auto messages = std::make_shared<Messages>();
    flows_install({messages->emitter(), manifest(second, "2.0.0"), home / "Plexa", true, false, second,
                   std::make_shared<WorkFolder>(small)},
                  flow_env);
    answer += messages->last()["reason"].get<std::string>();
    return answer;
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(*answer, "done folder " + std::to_string(300 * 1024) + " 1.0.0 space space");
}

}  // namespace
}  // namespace plexa::setup::test
