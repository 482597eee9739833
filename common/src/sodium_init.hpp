#pragma once

namespace plexa::common {

// Initialises libsodium once per process (safe from any thread). Without it
// libsodium cannot pick its implementations or seed its generator, so a
// failure ends the process.
void ensure_sodium();

}  // namespace plexa::common
