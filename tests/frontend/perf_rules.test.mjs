// The Performance view's judgements: the processor line and game mode's
// switches.
import { test } from "node:test";
import assert from "node:assert/strict";
import { cpuLine, gameModeSteps, gameModeSwitches } from "../../frontend/assets/perf_rules.js";

test("the processor figure is said plainly and red only while it is over the budget", () => {
  const status = (cpuPct, over) => ({ cpuPct, over, budgetPct: 2, windowMs: 60000 });
  assert.deepEqual(cpuLine(status(0.42, false)),
    { text: "Processor: 0.42 % of one core over the last 60 s (budget 2 %)", bad: false });
  assert.deepEqual(cpuLine(status(4.5, true)),
    { text: "Processor: 4.5 % of one core over the last 60 s (budget 2 %), over budget: the page scales back", bad: true });
  // The host lets go of its judgement only below 1.19 %: meanwhile the
  // figure is within the budget and nothing is red.
  assert.deepEqual(cpuLine(status(1.5, true)),
    { text: "Processor: 1.5 % of one core over the last 60 s (budget 2 %)", bad: false });
  assert.deepEqual(cpuLine(status(null, false)), { text: "Processor: measuring (the first minute)", bad: false });
});

const state = (power, gamedvr) => ({
  power: { active: "other", applied: false, available: true, ...power },
  gamedvr: { applied: false, recording: true, ...gamedvr },
});

test("the recording switch shows whether recording is off, by Plexa or already", () => {
  const cases = [
    [{ recording: true, applied: false }, { on: false, disabled: false }],
    [{ recording: false, applied: true }, { on: true, disabled: false }],
    [{ recording: false, applied: false }, { on: true, disabled: true }],
    // Plexa turned it off, the player turned it back on.
    [{ recording: true, applied: true }, { on: false, disabled: false }],
  ];
  for (const [gamedvr, expected] of cases) {
    const { on, disabled, note } = gameModeSwitches(state({}, gamedvr)).gamedvr;
    assert.deepEqual({ on, disabled }, expected, JSON.stringify(gamedvr));
    assert.ok(note, JSON.stringify(gamedvr));
  }
  assert.equal(gameModeSwitches(state({}, { recording: false })).gamedvr.note,
    "Background recording is already off on this PC.");
});

test("the power plan switch shows whether High performance is active, and is off with its reason without the plan", () => {
  const cases = [
    [{ available: false, active: "other" }, { on: false, disabled: true }],
    [{ active: "high", applied: true }, { on: true, disabled: false }],
    [{ active: "high", applied: false }, { on: true, disabled: true }],
    [{ active: "other", applied: false }, { on: false, disabled: false }],
    [{ active: "other", applied: true }, { on: false, disabled: false }],
    [{ active: null, applied: false }, { on: false, disabled: true }],
  ];
  for (const [power, expected] of cases) {
    const { on, disabled, note } = gameModeSwitches(state(power, {})).power;
    assert.deepEqual({ on, disabled }, expected, JSON.stringify(power));
    assert.ok(note, JSON.stringify(power));
  }
  assert.equal(gameModeSwitches(state({ available: false }, {})).power.note,
    "This PC has no High performance power plan.");
});

test("turning a switch on lets go of a change of Plexa's that the player undid first", () => {
  assert.deepEqual(gameModeSteps("power", true, state({ active: "other", applied: true }, {})), [false, true]);
  assert.deepEqual(gameModeSteps("power", true, state({ active: "other" }, {})), [true]);
  assert.deepEqual(gameModeSteps("power", false, state({ active: "high", applied: true }, {})), [false]);
  assert.deepEqual(gameModeSteps("gamedvr", true, state({}, { recording: true, applied: true })), [false, true]);
  assert.deepEqual(gameModeSteps("gamedvr", true, state({}, { recording: true })), [true]);
  assert.deepEqual(gameModeSteps("gamedvr", false, state({}, { recording: false, applied: true })), [false]);
});
