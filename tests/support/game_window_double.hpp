// The game window double (tools/game_window_double) as a child: commands on
// its input, lines from its output. `wait` runs until its condition holds
// or gives up (a suite that runs GTK's loop on this thread pumps it while
// waiting).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"

namespace plexa::test {

class GameWindowDouble {
 public:
  using Wait = std::function<bool(const std::function<bool()>&)>;

  explicit GameWindowDouble(Wait wait = [](const std::function<bool()>& done) { return eventually(done); })
      : wait_(std::move(wait)) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(PLEXA_GAME_WINDOW_DOUBLE, PLEXA_GAME_WINDOW_DOUBLE, nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    fcntl(from_, F_SETFL, O_NONBLOCK);
    (void)wait_line("window ");
  }
  ~GameWindowDouble() {
    if (pid_ > 0) {
      send("quit");
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
  }
  GameWindowDouble(const GameWindowDouble&) = delete;
  GameWindowDouble& operator=(const GameWindowDouble&) = delete;

  // The double's window, once the double has said which: it says so when
  // the window is mapped, which on a busy desktop can come after the wait
  // of the constructor.
  Window window() {
    if (window_ == 0) {
      if (const std::string line = first_line("window "); !line.empty()) window_ = std::stoull(line.substr(7));
    }
    return window_;
  }
  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(to_, text.data(), text.size());
  }
  // Sends a command and waits for its "ok".
  void command(const std::string& line) {
    send(line);
    const std::string verb = line.substr(0, line.find(' '));
    wait_line(verb == "destroy" ? "gone" : "ok " + verb);
  }
  std::vector<std::string> lines() {
    read_more();
    return lines_;
  }
  std::size_t count(const std::string& line) {
    read_more();
    return static_cast<std::size_t>(std::ranges::count(lines_, line));
  }
  // The first line that starts with `start`; empty when none came.
  std::string wait_line(const std::string& start) {
    std::string found;
    wait_([&] { return !(found = first_line(start)).empty(); });
    return found;
  }

 private:
  // The first line so far that starts with `start`; empty when none did.
  std::string first_line(const std::string& start) {
    read_more();
    const auto line = std::ranges::find_if(lines_, [&](const std::string& seen) { return seen.starts_with(start); });
    return line == lines_.end() ? std::string() : *line;
  }
  void read_more() {
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(from_, buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<std::size_t>(got));
    std::size_t end = 0;
    while ((end = pending_.find('\n')) != std::string::npos) {
      lines_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
  }

  Wait wait_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  Window window_ = 0;
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace plexa::test
