// An in-memory credential store for tests, with switches for the ways a real
// store fails.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credentials.hpp"

namespace plexa::platform {

class FakeCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view target) override {
    std::expected<std::optional<std::string>, std::string> answer;
    std::function<void()> then;
    {
      std::lock_guard lock(mutex);
      ++reads;
      if (read_error) {
        answer = std::unexpected(*read_error);
      } else if (auto found = entries.find(std::string(target)); found != entries.end()) {
        answer = found->second;
      }
      then = std::exchange(after_next_read, nullptr);
    }
    if (then) then();
    return answer;
  }
  std::expected<void, std::string> write(std::string_view target, std::string_view, std::string_view secret) override {
    std::lock_guard lock(mutex);
    ++writes;
    if (write_error) return std::unexpected(*write_error);
    if (!forget_writes) entries[std::string(target)] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view target) override {
    std::lock_guard lock(mutex);
    if (remove_error) return std::unexpected(*remove_error);
    entries.erase(std::string(target));
    return {};
  }
  std::string describe() const override { return "the fake store"; }
  std::string name() const override { return said; }
  std::expected<void, std::string> keep() override {
    std::lock_guard lock(mutex);
    if (keep_error) return std::unexpected(*keep_error);
    ++keeps;
    return {};
  }

  std::mutex mutex;
  std::map<std::string, std::string> entries;
  std::optional<std::string> read_error;
  std::optional<std::string> write_error;
  std::optional<std::string> remove_error;
  std::optional<std::string> keep_error;
  // The store in the player's words.
  std::string said = "the keyring";
  // Writes succeed but keep nothing.
  bool forget_writes = false;
  // Runs once, on the reading thread, after the next read has taken its
  // answer and before it returns it (what others do meanwhile).
  std::function<void()> after_next_read;
  int reads = 0;
  int writes = 0;
  int keeps = 0;
};

}  // namespace plexa::platform
