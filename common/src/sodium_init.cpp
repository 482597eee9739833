#include "sodium_init.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace plexa::common {

void ensure_sodium() {
  // A function-local static runs sodium_init exactly once, even when many
  // threads get here together.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("crypto failure: libsodium could not be initialised\n", stderr);
    std::abort();
  }
}

}  // namespace plexa::common
