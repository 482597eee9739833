// The game-flow phases as the League and Diagnostics views say them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { phaseText } from "../../frontend/assets/phases.js";

test("each phase of the client reads as words, an unknown one as the client names it", () => {
  const cases = [
    ["None", "no lobby or game"],
    ["Lobby", "in a lobby"],
    ["Matchmaking", "looking for a match"],
    ["ReadyCheck", "match found: ready check"],
    ["ChampSelect", "champion select"],
    ["InProgress", "in a game"],
    ["WaitingForStats", "waiting for the game's results"],
    ["EndOfGame", "after the game"],
    ["SomethingNew", "SomethingNew"],
    ["toString", "toString"],
    ["", "\u2014"],
    [null, "\u2014"],
  ];
  for (const [phase, words] of cases) assert.equal(phaseText(phase), words, String(phase));
});
