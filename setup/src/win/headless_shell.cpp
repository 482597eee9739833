#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "win/shell.hpp"

namespace plexa::setup {
namespace {

class Loop {
 public:
  void post(ShellEvent event) {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    queue_.push_back(std::move(event));
    ready_.notify_one();
  }
  std::optional<ShellEvent> next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty(); });
    ShellEvent event = std::move(queue_.front());
    queue_.pop_front();
    return event;
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    queue_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ShellEvent> queue_;
  bool ended_ = false;
};

class HeadlessShell final : public Shell {
 public:
  HeadlessShell() : loop_(std::make_shared<Loop>()) {}

  void run(const std::function<void(ShellEvent)>& on_event) override {
    // The reader outlives the loop only as long as standard input stays
    // open; it holds the loop, never the shell.
    std::thread([loop = loop_] {
      for (std::string line; std::getline(std::cin, line);) {
        loop->post({ShellEvent::Kind::page_message, line, {}});
      }
      loop->post({ShellEvent::Kind::close_request, {}, {}});
    }).detach();
    // Once the input has ended, the close is asked again after each host
    // message, so that it succeeds when the running flow's last one has
    // cleared busy.
    bool input_ended = false;
    while (!exit_) {
      auto event = loop_->next();
      if (!event) continue;
      const ShellEvent::Kind kind = event->kind;
      input_ended = input_ended || kind == ShellEvent::Kind::close_request;
      on_event(std::move(*event));
      if (input_ended && !exit_ && kind == ShellEvent::Kind::host_message) {
        on_event({ShellEvent::Kind::close_request, {}, {}});
      }
    }
    loop_->end();
  }
  void post(ShellEvent event) override { loop_->post(std::move(event)); }
  void exit() override { exit_ = true; }
  void to_page(const common::Json& message) override {
    const std::string line = common::json_write(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void show() override {}
  void minimise() override {}
  void drag() override {}
  std::optional<std::filesystem::path> pick_folder(const std::filesystem::path&) override { return std::nullopt; }

 private:
  std::shared_ptr<Loop> loop_;
  bool exit_ = false;
};

}  // namespace

std::unique_ptr<Shell> make_headless_shell() { return std::make_unique<HeadlessShell>(); }

}  // namespace plexa::setup
