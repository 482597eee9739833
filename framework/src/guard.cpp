#include <cstdio>
#include <exception>

#include "framework/backend.hpp"

namespace plexa::fw {

void guarded(const char* where, const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown exception\n", where);
  }
}

}  // namespace plexa::fw
