// The League client's game-flow phases in words a player reads. A phase the
// client names that is not listed here is shown as the client names it.
const PHASE_WORDS = {
  None: "no lobby or game",
  Lobby: "in a lobby",
  Matchmaking: "looking for a match",
  CheckedIntoTournament: "checked in to a tournament",
  ReadyCheck: "match found: ready check",
  ChampSelect: "champion select",
  GameStart: "the game is starting",
  FailedToLaunch: "the game did not start",
  InProgress: "in a game",
  Reconnect: "reconnecting to the game",
  WaitingForStats: "waiting for the game's results",
  PreEndOfGame: "the game is ending",
  EndOfGame: "after the game",
  TerminatedInError: "the game ended with an error",
};

export function phaseText(phase) {
  if (typeof phase !== "string" || phase === "") return "\u2014";
  return Object.hasOwn(PHASE_WORDS, phase) ? PHASE_WORDS[phase] : phase;
}
