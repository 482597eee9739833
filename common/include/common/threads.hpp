#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

namespace plexa::common {

// What the panic hook learns about a thread that ended by a panic.
struct PanicInfo {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  // The text of the panic; none when the thread threw something that is
  // neither a Panic nor a std::exception.
  std::optional<std::string> message;
  // The name given at spawn, or "<unnamed>".
  std::string thread_name;
};

// "panicked at FILE:LINE:COLUMN", then ":\n" and the message when there is one.
[[nodiscard]] std::string panic_text(const PanicInfo& info);

// The exception thrown by panic(); carries where panic() was called.
class Panic : public std::exception {
 public:
  Panic(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Ends the current guarded thread (see spawn_named) with `message`, reported
// at the caller's location.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// The process-wide panic hook, called on the panicking thread. The default
// writes "thread '<name>' panicked at file:line:col:\nmessage" and a line feed
// to standard error.
using PanicHook = std::function<void(const PanicInfo&)>;
// Installs `hook` (an empty hook restores the default).
void set_panic_hook(PanicHook hook);
// Returns the installed hook (the default if none was set) and restores the
// default, so a new hook can chain to the one it replaces.
[[nodiscard]] PanicHook take_panic_hook();

// Reports the exception being handled (call it from a catch block) as a
// panic of the running thread: the panic hook gets the Panic's own site, or
// `where` for anything else, with the exception's text and the thread's name.
// Only the task that threw ends; the thread goes on. Never throws.
void report_escaped_exception(std::source_location where) noexcept;

// A thread started by spawn_named. Move-only. Dropping a handle that was not
// joined detaches the thread, which then runs on by itself.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(ThreadHandle&& other) noexcept;
  ThreadHandle& operator=(ThreadHandle&& other) noexcept;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle();

  [[nodiscard]] bool joinable() const noexcept { return joinable_; }
  // Waits for the thread to end. True when its body returned, false when it
  // ended by a panic. Must be joinable (terminates otherwise).
  bool join();
  void detach();

 private:
  friend class ThreadStarter;
  ThreadHandle(pthread_t thread, std::shared_ptr<std::atomic<bool>> panicked)
      : thread_(thread), joinable_(true), panicked_(std::move(panicked)) {}

  pthread_t thread_{};
  bool joinable_ = false;
  std::shared_ptr<std::atomic<bool>> panicked_;
};

// Starts `body` on a new thread. A non-empty `name` becomes the OS thread name
// (cut to 15 bytes on a character boundary). An exception that escapes `body`
// is a panic: the panic hook is called with its PanicInfo (the panic() site
// for a Panic, otherwise `where`, the spawn site) and only this thread ends.
// Fails with the OS error text when no thread can be created.
[[nodiscard]] std::expected<ThreadHandle, std::string> spawn_named(
    std::string name, std::move_only_function<void()> body,
    std::source_location where = std::source_location::current());

// As spawn_named, with a stack of `stack_bytes` (raised to the system minimum
// when smaller).
[[nodiscard]] std::expected<ThreadHandle, std::string> spawn_named_with_stack(
    std::string name, std::size_t stack_bytes, std::move_only_function<void()> body,
    std::source_location where = std::source_location::current());

// The threads this process started through spawn_named that still run, by
// their kernel thread id: the full name given at spawn (the kernel keeps only
// 15 bytes of it) and whether the thread asked to keep its scheduling.
struct NamedThread {
  std::string name;
  bool keeps_scheduling = false;
};
[[nodiscard]] std::map<std::int32_t, NamedThread> named_threads();

// Marks the calling thread, started by spawn_named, as one whose scheduling
// the program never lowers (a keyboard listener that must answer within a
// frame): efficiency mode leaves it as it is. The mark ends with the thread.
// False (and nothing marked) on a thread that spawn_named did not start.
bool keep_scheduling_of_this_thread();

}  // namespace plexa::common
