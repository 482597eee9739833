/*
 * Starts pthreads and turns an exception that escapes a thread's body into a PanicInfo for a
 * replaceable, process-wide hook. The starter packs the body, its name and a shared flag into a
 * Launch, which the new thread takes over. That thread enters itself in a table, runs the body
 * and, on an escaped exception, sets the flag that join reads later. The hook and the table each
 * have their own mutex.
 */
#include "common/threads.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <limits.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "common/files.hpp"
#include "common/utf8.hpp"

namespace plexa::common {
namespace {

// Linux thread names hold 15 bytes plus the terminator.
constexpr std::size_t kMaxOsThreadName = 15;

void default_panic_hook(const PanicInfo& info) {
  // One write, so lines from threads panicking together do not interleave.
  const std::string line = fmt::format("thread '{}' {}\n", info.thread_name, panic_text(info));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}

void run_panic_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    const std::lock_guard lock(hook_mutex());
    // The copy also keeps the hook alive while it runs, even if another thread replaces it
    // meanwhile.
    hook = hook_slot();
  }
  // Called outside the lock, so a hook may itself replace the hook.
  if (hook) {
    hook(info);
  } else {
    default_panic_hook(info);
  }
}

PanicInfo make_info(const std::source_location& where, std::optional<std::string> message,
                    const std::string& name) {
  return PanicInfo{where.file_name(), where.line(), where.column(), std::move(message),
                   name.empty() ? std::string("<unnamed>") : name};
}

// Never destroyed: detached threads enter and leave the table until the
// process ends, after the destructors of statics have run.
std::mutex& named_mutex() {
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}

std::map<std::int32_t, NamedThread>& named_table() {
  static auto& table = *new std::map<std::int32_t, NamedThread>;
  return table;
}

// The kernel reuses these ids once a thread has ended, so a table entry must not outlive its
// thread.
std::int32_t this_thread_id() { return static_cast<std::int32_t>(::syscall(SYS_gettid)); }

// Keeps the thread's entry in the table for as long as its body runs.
class NamedEntry {
 public:
  explicit NamedEntry(const std::string& name) : tid_(this_thread_id()) {
    const std::lock_guard lock(named_mutex());
    named_table()[tid_].name = name;
  }
  ~NamedEntry() {
    const std::lock_guard lock(named_mutex());
    named_table().erase(tid_);
  }
  NamedEntry(const NamedEntry&) = delete;
  NamedEntry& operator=(const NamedEntry&) = delete;

 private:
  std::int32_t tid_;
};

// Carries everything the new thread needs through the one pointer pthread_create passes on.
// `where` is the location reported for exceptions that bring none of their own.
struct Launch {
  std::string name;
  std::move_only_function<void()> body;
  std::source_location where;
  std::shared_ptr<std::atomic<bool>> panicked;
};

// Runs the body; an exception that escapes it becomes a PanicInfo.
std::optional<PanicInfo> run_guarded(Launch& launch) {
  try {
    launch.body();
    return std::nullopt;
  } catch (const Panic& p) {
    return make_info(p.where(), p.message(), launch.name);
  } catch (const std::exception& e) {
    return make_info(launch.where, e.what(), launch.name);
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind all the way
  } catch (...) {
    // Reached by thrown types outside std::exception, which offer no text to report.
    return make_info(launch.where, std::nullopt, launch.name);
  }
}

// The OS name of the running thread; empty when it has none.
std::string current_thread_name() {
  char name[kMaxOsThreadName + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

void* thread_main(void* arg) {
  // Taking ownership first frees the Launch on every way out. As `entry` is declared later, it is
  // destroyed earlier: the thread has left the table before the body's captures are destroyed.
  std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
  if (!launch->name.empty()) {
    // Linux refuses a longer name outright instead of shortening it. The cut respects UTF-8: 14
    // ASCII bytes plus a two-byte letter become 14 bytes, not 15. The table keeps the full name.
    const std::string os_name(utf8_cut(launch->name, kMaxOsThreadName));
    pthread_setname_np(pthread_self(), os_name.c_str());
  }
  const NamedEntry entry(launch->name);
  if (auto info = run_guarded(*launch)) {
    // Set before the hook runs, so join reports the panic even if the hook throws. The thread is
    // still in the table during the hook.
    launch->panicked->store(true);
    try {
      run_panic_hook(*info);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A failing hook must not take the process down with this thread.
    }
  }
  return nullptr;
}

// pthread attributes, destroyed on scope exit.
class ThreadAttributes {
 public:
  ThreadAttributes() : status_(pthread_attr_init(&attr_)) {}
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  ~ThreadAttributes() {
    if (status_ == 0) {
      pthread_attr_destroy(&attr_);
    }
  }
  [[nodiscard]] int status() const { return status_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  // Must stay above status_: members are initialised in this order, and computing status_ fills
  // attr_. The other way round, the {} would wipe what pthread_attr_init wrote.
  pthread_attr_t attr_{};
  int status_;
};

}  // namespace

// Starts threads; the only code that builds a joinable ThreadHandle.
class ThreadStarter {
 public:
  static std::expected<ThreadHandle, std::string> start(std::string name,
                                                        std::optional<std::size_t> stack_bytes,
                                                        std::move_only_function<void()> body,
                                                        std::source_location where) {
    ThreadAttributes attributes;
    if (attributes.status() != 0) {
      return std::unexpected(os_error_text(attributes.status()));
    }
    if (stack_bytes) {
      // pthreads rejects a stack below this minimum, so a smaller request is raised to it.
      const std::size_t size = std::max<std::size_t>(*stack_bytes, PTHREAD_STACK_MIN);
      if (const int rc = pthread_attr_setstacksize(attributes.get(), size); rc != 0) {
        return std::unexpected(os_error_text(rc));
      }
    }
    // Shared by the thread and its handle, so the flag lives until both are done with it, also
    // after a detach.
    auto panicked = std::make_shared<std::atomic<bool>>(false);
    auto launch = std::make_unique<Launch>(Launch{std::move(name), std::move(body), where, panicked});
    pthread_t thread{};
    // Until this succeeds the Launch belongs to this function, and a failure frees it without
    // running the body.
    if (const int rc = pthread_create(&thread, attributes.get(), &thread_main, launch.get()); rc != 0) {
      return std::unexpected(os_error_text(rc));
    }
    // The new thread may already have deleted the Launch, so it must not be read from here on; the
    // local `panicked` is a separate reference.
    launch.release();  // now owned by the thread
    return ThreadHandle(thread, std::move(panicked));
  }
};

std::map<std::int32_t, NamedThread> named_threads() {
  // The caller gets a copy made under the lock; threads in it may have ended by the time it is
  // read.
  const std::lock_guard lock(named_mutex());
  return named_table();
}

bool keep_scheduling_of_this_thread() {
  const std::lock_guard lock(named_mutex());
  // Uses find, not [], so that a thread not started here adds no entry that nothing would erase.
  const auto found = named_table().find(this_thread_id());
  if (found == named_table().end()) return false;
  found->second.keeps_scheduling = true;
  return true;
}

std::string panic_text(const PanicInfo& info) {
  std::string text = fmt::format("panicked at {}:{}:{}", info.file, info.line, info.column);
  if (info.message) {
    text += ":\n";
    text += *info.message;
  }
  return text;
}

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

void set_panic_hook(PanicHook hook) {
  // An empty hook brings the default one back.
  const std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

PanicHook take_panic_hook() {
  const std::lock_guard lock(hook_mutex());
  // Leaves the slot empty, so later panics go to the default hook. The result is callable even if
  // none was set, so a new hook can wrap it unchecked.
  PanicHook previous = std::exchange(hook_slot(), PanicHook());
  return previous ? previous : PanicHook(&default_panic_hook);
}

ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept
    : thread_(other.thread_),
      joinable_(std::exchange(other.joinable_, false)),
      panicked_(std::move(other.panicked_)) {}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    // The thread held so far is let go, not waited for. This must come before thread_ is
    // overwritten.
    if (joinable_) {
      detach();
    }
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
    panicked_ = std::move(other.panicked_);
  }
  return *this;
}

ThreadHandle::~ThreadHandle() {
  if (joinable_) {
    detach();
  }
}

bool ThreadHandle::join() {
  // A second join, or one after a detach or a move, ends the process.
  if (!joinable_) {
    std::terminate();
  }
  pthread_join(thread_, nullptr);
  joinable_ = false;
  // The join makes the thread's store to the flag visible here; true means that no panic was
  // recorded.
  return !panicked_->load();
}

void ThreadHandle::detach() {
  if (joinable_) {
    pthread_detach(thread_);
    joinable_ = false;
  }
}

std::expected<ThreadHandle, std::string> spawn_named(std::string name, std::move_only_function<void()> body,
                                                     std::source_location where) {
  return ThreadStarter::start(std::move(name), std::nullopt, std::move(body), where);
}

std::expected<ThreadHandle, std::string> spawn_named_with_stack(std::string name, std::size_t stack_bytes,
                                                                std::move_only_function<void()> body,
                                                                std::source_location where) {
  return ThreadStarter::start(std::move(name), stack_bytes, std::move(body), where);
}

void report_escaped_exception(std::source_location where) noexcept {
  try {
    PanicInfo info;
    try {
      // Rethrows the exception being handled to sort it by type, so this function must be called
      // from a catch block; with no current exception, a bare throw ends the process.
      throw;
    } catch (const Panic& p) {
      info = make_info(p.where(), p.message(), current_thread_name());
    } catch (const std::exception& e) {
      info = make_info(where, e.what(), current_thread_name());
    } catch (...) {
      info = make_info(where, std::nullopt, current_thread_name());
    }
    run_panic_hook(info);
  } catch (...) {
    // A failing hook must not end the thread it reports on.
  }
}

}  // namespace plexa::common
