// The client's own REST resources as the double models them: the game-flow
// session and phase, the champion-select session, the current ranked stats
// and the region, plus the changes that push the matching events to the
// event stream.
#pragma once

#include "state.hpp"

namespace league_double {

// The game-flow session document for the current phase.
json gameflow_session(const State& state);

// The default answer to an authorised request of the API port.
Response answer_rest(const State& state, const Request& request);

// Sets the phase and pushes the game-flow session and phase events.
void set_phase(State& state, std::string phase);

// The current ranked stats document: the queue entries as a list and keyed
// by queue type.
json ranked_stats(const State& state);

// Sets the ranked queue entries and pushes the ranked stats event.
void set_ranked_queues(State& state, json queues);

// Sets (or, with nothing, ends) the champion-select session and pushes its
// event ("Update", or "Delete" with null data).
void set_champ_select(State& state, std::optional<json> session);

}  // namespace league_double
