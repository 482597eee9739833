// Tells the host when a League game runs, from the game-flow phase the page
// hears, so that it puts its own processes into efficiency mode for the game
// and reports on them.
import { call, on } from "./host.js";

// What this page runs on timers, for the host's performance report.
const PAGE_TIMERS = "watchdog heartbeat every 5 s; everything else on events";

export async function followGameForPerf() {
  let declared = false;
  function declare(inGame) {
    if (inGame === declared) return;
    declared = inGame;
    call.perf_game(inGame ? { on: true, page: PAGE_TIMERS } : { on: false }).catch((error) => {
      declared = !inGame;
      console.warn(`perf_game: ${error}`);
    });
  }
  try {
    await Promise.all([
      on("lcu:gameflow", (flow) => declare(flow.phase === "InProgress")),
      on("lcu:status", (status) => { if (!status.connected) declare(false); }),
    ]);
  } catch (error) {
    console.warn(`perf game: ${error}`);
  }
}
