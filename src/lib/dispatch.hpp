// The command dispatcher: every page call that the command authority let
// through arrives here.
#pragma once

#include "framework/app.hpp"
#include "framework/invoke.hpp"

namespace plexa {

// Selects the command whose name equals the call's exactly; an unknown name
// is rejected with "Command <name> not found". A command that runs on the
// main thread is decoded, run and answered before this returns; a pool
// command is handed to a task at once, which decodes, runs and answers it
// (bad arguments are rejected from the task). Every call is answered exactly
// once: a JSON value, raw bytes, or the rejection text.
void lib_invoke_handler(const fw::App& app, fw::Invoke invoke);

}  // namespace plexa
