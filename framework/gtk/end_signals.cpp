// The system's requests to end the program (kEndSignals), held back on the
// main thread since the start (hold_end_signals), read from a signal
// descriptor by the main loop: the handler runs as any other main-thread
// work, never inside a signal handler, and the web views' processes, which
// inherited the hold, live on to hear the pages' last words. With the first
// signal they are released, so that a second one ends the process at once,
// whatever the loop is doing by then.
#include <glib-unix.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "gtk_backend.hpp"

namespace plexa::fw::gtk {
namespace {

struct EndSignalWatch {
  int fd = -1;
  std::function<void(std::string_view signal)> on_signal;
};

gboolean on_end_signal(gint fd, GIOCondition, gpointer data) {
  signalfd_siginfo info{};
  if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return G_SOURCE_CONTINUE;
  release_end_signals();
  const auto heard = std::ranges::find(kEndSignals, static_cast<int>(info.ssi_signo), &EndSignal::number);
  if (heard != kEndSignals.end()) static_cast<EndSignalWatch*>(data)->on_signal(heard->name);
  return G_SOURCE_REMOVE;
}

}  // namespace

void GtkBackend::watch_end_signals(std::function<void(std::string_view signal)> on_signal) {
  const sigset_t held = held_end_signals();
  const int fd = ::signalfd(-1, &held, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    // Nothing would read them: they end the process as they would have.
    release_end_signals();
    return;
  }
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, on_end_signal, new EndSignalWatch{fd, std::move(on_signal)},
                     [](gpointer data) {
                       const auto* watch = static_cast<EndSignalWatch*>(data);
                       ::close(watch->fd);
                       delete watch;
                     });
}

}  // namespace plexa::fw::gtk
