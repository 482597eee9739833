// The live-game state of the host's status snapshot, from what the page
// hears of the League client: "ingame" while a game runs, "waiting" from the
// lobby until the game is up, "off" without a client or between games.
import { call, on } from "./host.js";

const waitingPhases = new Set([
  "Lobby", "Matchmaking", "CheckedIntoTournament", "ReadyCheck", "ChampSelect", "GameStart", "Reconnect",
]);

function liveWord(connected, phase) {
  if (!connected) return "off";
  if (phase === "InProgress") return "ingame";
  return waitingPhases.has(phase) ? "waiting" : "off";
}

// Reports the word whenever it changes; resolves once the host replayed its
// League state (or could not).
export async function reportLiveStatus() {
  let connected = false;
  let phase = "None";
  let reported = null;

  function report() {
    const word = liveWord(connected, phase);
    if (word === reported) return;
    reported = word;
    call.set_live_status({ status: word }).catch((error) => {
      reported = null;
      console.warn(`set_live_status: ${error}`);
    });
  }

  try {
    await Promise.all([
      on("lcu:status", (status) => {
        connected = status.connected;
        if (!connected) phase = "None";
        report();
      }),
      on("lcu:gameflow", (flow) => { phase = flow.phase; report(); }),
    ]);
    await call.lcu_resync();
  } catch (error) {
    console.warn(`live status: ${error}`);
  }
}
