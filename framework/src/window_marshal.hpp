// How a Window handle reaches its implementation: queries wait for the
// main thread's answer, operations are queued there.
#pragma once

#include "app_core.hpp"

namespace plexa::fw {

inline std::unexpected<std::string> not_found() { return std::unexpected(std::string("window not found")); }

// A query: waits for the main thread's answer.
template <class R, class F>
std::expected<R, std::string> query(const std::shared_ptr<WindowImpl>& impl, F f) {
  auto core = impl->core();
  if (!core || impl->destroyed()) return not_found();
  return on_main_wait(*core, [impl, f]() -> std::expected<R, std::string> {
    if (impl->destroyed()) return not_found();
    return f(*impl);
  });
}

// An operation: queued for the main thread (done at once there).
template <class F>
std::expected<void, std::string> act(const std::shared_ptr<WindowImpl>& impl, F f) {
  auto core = impl->core();
  if (!core || impl->destroyed()) return not_found();
  return core->run_on_main([impl, f] {
    if (!impl->destroyed()) f(*impl);
  });
}

}  // namespace plexa::fw
