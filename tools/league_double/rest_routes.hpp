// The client's own REST resources as the double models them: the game-flow
// session and phase, the champion-select session and the region, plus the
// changes that push the matching events to the event stream.
#pragma once

#include "state.hpp"

namespace league_double {

// The game-flow session document for the current phase.
json gameflow_session(const State& state);

// The default answer to an authorised request of the API port.
Response answer_rest(const State& state, const Request& request);

// Sets the phase and pushes the game-flow session and phase events.
void set_phase(State& state, std::string phase);

// Sets (or, with nothing, ends) the champion-select session and pushes its
// event ("Update", or "Delete" with null data).
void set_champ_select(State& state, std::optional<json> session);

}  // namespace league_double
