// What the Performance view says: the host's own processor use against its
// budget, and game mode's two switches as the player sees them.

// The processor line of a `perf_status` answer: { text, bad }. Red is kept
// for a real overrun: the host judges the application over its budget and
// the figure of the last window is above it (the host's judgement lingers
// until the figure falls well below the budget).
export function cpuLine(status) {
  if (status.cpuPct === null) return { text: "Processor: measuring (the first minute)", bad: false };
  const seconds = Math.round(status.windowMs / 1000);
  const bad = status.over && status.cpuPct > status.budgetPct;
  const text = `Processor: ${status.cpuPct} % of one core over the last ${seconds} s (budget ${status.budgetPct} %)`;
  return { text: bad ? `${text}, over budget: the page scales back` : text, bad };
}

// Each game-mode switch shows what the player wants to know: whether High
// performance is the active plan, whether background recording is off,
// whoever made it so. { on, disabled, note } for `gamemode_status`'s state.
// A switch is disabled where turning it cannot change anything: the PC has
// no High performance plan, or the player (not Plexa) already chose it.
export function gameModeSwitches(state) {
  const { power, gamedvr } = state;
  let powerSwitch;
  if (!power.available) {
    powerSwitch = { on: false, disabled: true, note: "This PC has no High performance power plan." };
  } else if (power.active === "high") {
    powerSwitch = power.applied
      ? { on: true, disabled: false, note: "Plexa switched to High performance; off puts your plan back." }
      : { on: true, disabled: true, note: "High performance is already your active plan." };
  } else if (power.active === null && !power.applied) {
    powerSwitch = { on: false, disabled: true, note: "The active power plan could not be read." };
  } else {
    powerSwitch = { on: false, disabled: false, note: "Another power plan is active." };
  }
  let recordingSwitch;
  if (gamedvr.recording) {
    recordingSwitch = { on: false, disabled: false, note: "Background recording is on." };
  } else if (gamedvr.applied) {
    recordingSwitch = { on: true, disabled: false, note: "Plexa turned background recording off; off turns it back on." };
  } else {
    recordingSwitch = { on: true, disabled: true, note: "Background recording is already off on this PC." };
  }
  return { power: powerSwitch, gamedvr: recordingSwitch };
}

// The `on` values to send with `gamemode_set` for a switch turned to `on`.
// A change Plexa made that the player has since undone (another plan
// chosen, recording turned back on) is first let go, so that turning the
// switch on applies it again instead of answering that it is applied.
export function gameModeSteps(item, on, state) {
  const entry = state[item];
  const inEffect = item === "power" ? entry.active === "high" : !entry.recording;
  return on && entry.applied && !inEffect ? [false, true] : [on];
}
