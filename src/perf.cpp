#include "perf.hpp"

#include <mutex>

namespace plexa {
namespace {

struct PerfState {
  std::mutex mutex;
  bool light = false;
};

// Created on first use, with light mode off; lives until the process ends.
PerfState& perf_state() {
  static PerfState state;
  return state;
}

}  // namespace

bool perf_light_mode() {
  PerfState& state = perf_state();
  std::lock_guard lock(state.mutex);
  return state.light;
}

void perf_set_light_mode(bool on) {
  PerfState& state = perf_state();
  std::lock_guard lock(state.mutex);
  state.light = on;
}

}  // namespace plexa
