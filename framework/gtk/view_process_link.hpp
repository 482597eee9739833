// The program's side of a child webview's own process: it starts the
// process, sends it commands without waiting, and reads its messages on a
// thread of its own, one at a time, each handed to the main thread and taken
// there before the next is read. It watches the process's memory and ends
// it past its bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/internal/view_process.hpp"

namespace plexa::fw::gtk {

inline constexpr std::chrono::milliseconds view_process_memory_check_every{250};
// How long a process asked to end, or that closed its channel, has before
// it is ended.
inline constexpr std::chrono::seconds view_process_end_wait{2};

class ViewProcessLink : public std::enable_shared_from_this<ViewProcessLink> {
 public:
  // Runs a function on the main thread; false when it cannot (the
  // application is gone).
  using Post = std::function<bool(std::function<void()>)>;
  struct Hooks {
    // Each message of the process (main thread).
    std::function<void(ViewEvent event)> on_event;
    // The process ended and why, unless end() asked it to (main thread, once).
    std::function<void(const std::string& why)> on_ended;
  };

  // Starts the process with its first message, from a thread of the
  // link's own (a start waits on the system, never on the main thread): a
  // process that does not start ends at once, with why. Past `memory_max`
  // bytes of private memory it is ended. Fails only when the link cannot be
  // made.
  static std::expected<std::shared_ptr<ViewProcessLink>, std::string> start(const ViewStart& start,
                                                                           std::uint64_t memory_max, Post post,
                                                                           Hooks hooks);
  ViewProcessLink(const ViewProcessLink&) = delete;
  ViewProcessLink& operator=(const ViewProcessLink&) = delete;
  ~ViewProcessLink();

  // Sends a command without waiting; false when it could not go.
  bool send(const ViewCommand& command) const;
  // Asks the process to end (it is ended when it does not); its hooks are
  // called no more.
  void end();

 private:
  ViewProcessLink(int channel, int process_end, std::uint64_t memory_max, Post post, Hooks hooks);
  bool send_text(const std::string& message) const;
  // The reader thread: starts the process, then reads it until it ends.
  void run();
  void read_messages(std::optional<std::string>& why, std::optional<std::string>& told);
  bool hand_over(std::function<void()> fn);
  std::string wait_for_end(bool at_once);

  int channel_;
  // The process's end of the channel, until it has it.
  int process_end_;
  // Reaped only by this link: the id names the process until then (reader
  // thread only).
  int pid_ = -1;
  std::uint64_t memory_max_;
  Post post_;
  Hooks hooks_;
  std::atomic<bool> ending_{false};
};

}  // namespace plexa::fw::gtk
