#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "common/files.hpp"
#include "framework/backend.hpp"
#include "framework/internal/opener.hpp"
#include "../url_text.hpp"

extern char** environ;

namespace plexa::fw::opener {

std::expected<std::vector<std::string>, std::string> argv_for(const std::string& url) {
  if (url.empty()) return std::unexpected(std::string("the URL is empty"));
  if (!has_url_scheme(url)) return std::unexpected("not an absolute URL: " + url);
  return std::vector<std::string>{"xdg-open", url};
}

std::expected<void, std::string> XdgOpener::open_url(const std::string& url) {
  auto argv = argv_for(url);
  if (!argv) return std::unexpected(argv.error());
  std::vector<char*> pointers;
  for (std::string& arg : *argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  if (const int error = posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ); error != 0) {
    return std::unexpected("xdg-open: " + common::os_error_text(error));
  }
  // Reap the child when it ends so that it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace plexa::fw::opener
