// The shared state behind a responder: the first answer wins, and a call
// whose last responder is dropped unanswered gets the default answer.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "framework/backend.hpp"

namespace plexa::fw {

template <class Answer>
class OnceSink {
 public:
  OnceSink(std::function<void(Answer)> finish, Answer dropped)
      : finish_(std::move(finish)), dropped_(std::move(dropped)) {}
  OnceSink(const OnceSink&) = delete;
  OnceSink& operator=(const OnceSink&) = delete;
  ~OnceSink() {
    if (!answered_.exchange(true)) deliver(std::move(dropped_));
  }

  // False when an answer was given already.
  bool answer(Answer value) {
    if (answered_.exchange(true)) return false;
    deliver(std::move(value));
    return true;
  }
  bool answered() const { return answered_.load(); }

 private:
  void deliver(Answer value) noexcept {
    guarded([&] { finish_(std::move(value)); });
  }
  std::function<void(Answer)> finish_;
  Answer dropped_;
  std::atomic<bool> answered_{false};
};

}  // namespace plexa::fw
