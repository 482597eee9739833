/*
 * Stops whatever a callback throws, non-standard exceptions included, and reports it with its
 * site.
 */
#include "common/threads.hpp"
#include "framework/backend.hpp"

namespace plexa::fw {

void guarded(const std::function<void()>& fn, std::source_location site) noexcept {
  try {
    fn();
  } catch (...) {
    common::report_escaped_exception(site);
  }
}

}  // namespace plexa::fw
