// The performance state's light mode: on for PCs below League's recommended
// processor threads and memory, where the program's own watchers poll less
// often. The monitor that decides it sets it; everyone else only asks.
#pragma once

namespace plexa {

// True while light mode is on. The first call ever creates the performance
// state with light mode off. Takes the state's lock for the moment of the
// read; callable from any thread, several times a second.
bool perf_light_mode();

// Turns light mode on or off.
void perf_set_light_mode(bool on);

}  // namespace plexa
