// A child whose command line looks like the League client's under Wine: the
// shell runs under the client's program path as its first word and carries
// the client's options after its script. It can run with an environment of
// its own and, for a test run as root, as another user (`nobody`), as a
// second user's client on a shared machine would. It leads a process group
// of its own, which ends with it (its shell's sleep included).
#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plexa::test {

// The uid and gid of `nobody`, for a test that runs a process as another
// user; nothing when this process may not switch users (not root) or the
// system has no such user.
struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
};
inline std::optional<OtherUser> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
  return OtherUser{nobody->pw_uid, nobody->pw_gid};
}

class WindowsClientProcess {
 public:
  inline static const std::vector<std::string> default_options = {
      "--app-port=54321", "--install-directory=C:/Riot Games/League of Legends"};

  // `program`: the first word ("C:\...\LeagueClientUx.exe"); `options`: the
  // client's options; `environment`: the whole environment ("NAME=value");
  // `as`: another user to run as.
  explicit WindowsClientProcess(std::string program = "C:\\Riot Games\\League of Legends\\LeagueClientUx.exe",
                                std::vector<std::string> options = default_options,
                                std::vector<std::string> environment = {}, std::optional<OtherUser> as = {}) {
    std::vector<std::string> words = {std::move(program), "-c", "sleep 30; exit 0"};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (as && (::setgroups(0, nullptr) != 0 || ::setresgid(as->gid, as->gid, as->gid) != 0 ||
                 ::setresuid(as->uid, as->uid, as->uid) != 0)) {
        ::_exit(126);
      }
      ::execve("/bin/sh", argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~WindowsClientProcess() {
    if (pid_ > 0 && !reaped_) {
      kill_without_reaping();
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WindowsClientProcess(const WindowsClientProcess&) = delete;
  WindowsClientProcess& operator=(const WindowsClientProcess&) = delete;

  void kill_without_reaping() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  void reap() {
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace plexa::test
