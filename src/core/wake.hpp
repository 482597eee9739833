// The wake watch: tells the main page (`update:wake`) when the PC has just
// come back from sleep, noticed as a jump of the wall clock across a fixed
// sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "framework/app.hpp"

namespace plexa {

inline constexpr std::chrono::milliseconds wake_period{20'000};
// A cycle whose wall-clock time exceeds this counts as a wake.
inline constexpr std::uint64_t wake_jump_ms = 80'000;

// True when the wall clock moved forward by more than the threshold between
// the readings; a clock set back is never a wake.
bool wake_detected(std::uint64_t before_ms, std::uint64_t after_ms);

// One cycle: read the wall clock, sleep the period, read again, and emit
// `update:wake` to `main` when it was a wake (a failed emit is ignored).
// Answers whether it emitted.
bool wakewatch_cycle(const fw::App& app, common::Clock& clock);

// The thread's body: cycles forever.
[[noreturn]] void wakewatch_thread(const fw::App& app, std::shared_ptr<common::Clock> clock);

// Starts the (unnamed) thread; it runs until the process ends.
std::expected<void, std::string> wakewatch_start(const fw::App& app, std::shared_ptr<common::Clock> clock);

}  // namespace plexa
