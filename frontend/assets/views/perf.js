// Performance: what Plexa itself costs (processor against its budget,
// memory, light mode, efficiency mode during a game), game mode's two
// switches with what they did, and the fullscreen-optimisation facts of
// League's game with the fix.
import { call, on } from "../host.js";
import { cpuLine, gameModeSteps, gameModeSwitches } from "../perf_rules.js";

// The host measures every 15 s and tells only changes of its judgement: the
// view reads the figure again as often while it is shown.
const STATUS_EVERY_MS = 15000;

const LIGHT_TEXT = {
  memory: "on: this PC has less memory than League recommends",
  threads: "on: this PC has fewer processor threads than League recommends",
};

function text(tag, content, className) {
  const el = document.createElement(tag);
  el.textContent = content;
  if (className) el.className = className;
  return el;
}

function drawStatus(box, status) {
  const cpu = cpuLine(status);
  box.replaceChildren(
    text("p", cpu.text, cpu.bad ? "bad" : ""),
    text("p", `Memory: ${status.memoryMB} MB private, ${status.workingSetMB} MB working set, ${status.processes} processes`),
    text("p", `This PC: ${status.threads} threads, ${status.ramMB} MB; light mode ${LIGHT_TEXT[status.light] ?? "off"}`),
    text("p", `Game: ${status.game ? "running" : "none"}; efficiency mode set for ${status.eco.ok}, refused by ${status.eco.fail}`),
  );
}

// One switch and its note under it.
function gameModeSwitch(label, item, shown, onChange) {
  const row = document.createElement("label");
  row.className = "switch";
  const input = document.createElement("input");
  input.type = "checkbox";
  input.setAttribute("role", "switch");
  input.dataset.item = item;
  input.checked = shown.on;
  input.disabled = shown.disabled;
  const track = text("span", "", "switch-track");
  track.setAttribute("aria-hidden", "true");
  row.append(input, track, text("span", label));
  input.addEventListener("change", () => onChange(item, input.checked));
  return [row, text("p", shown.note, "muted")];
}

function drawGameMode(box, state, problem, onChange) {
  const shown = gameModeSwitches(state);
  box.replaceChildren(
    ...gameModeSwitch("High performance power plan", "power", shown.power, onChange),
    ...gameModeSwitch("Background game recording off", "gamedvr", shown.gamedvr, onChange),
  );
  if (problem) box.append(text("p", problem, "bad"));
}

function drawFullscreen(box, facts, problem, onFix) {
  const rows = facts.perExe.map((entry) => {
    const row = text("p", `${entry.hive} ${entry.path}: ${entry.data || "(empty)"}`);
    if (entry.hive === "HKCU" && entry.hasToken) {
      const fix = text("button", "Turn fullscreen optimisations back on", "button");
      fix.addEventListener("click", () => onFix(entry.path));
      row.append(" ", fix);
    }
    return row;
  });
  box.replaceChildren(
    text("p", `Windows build ${facts.windowsBuild ?? "unknown"}; fullscreen behaviour mode ${facts.fseBehaviorMode ?? "not set"}`, "muted"),
    ...(rows.length ? rows : [text("p", "No compatibility entries for League's game.", "muted")]),
  );
  if (problem) box.append(text("p", problem, "bad"));
}

function mount(outlet) {
  const section = document.createElement("section");
  section.className = "card";
  section.innerHTML = `
    <h1>Performance</h1><div data-part="status"></div>
    <h1>Game mode</h1><div data-part="gamemode"></div>
    <h1>Fullscreen optimisations</h1><div data-part="fullscreen"></div>`;
  outlet.append(section);
  const statusBox = section.querySelector('[data-part="status"]');
  const gameBox = section.querySelector('[data-part="gamemode"]');
  const fullBox = section.querySelector('[data-part="fullscreen"]');
  let stopped = false;
  let unlisten = null;
  let gameMode = null;

  function drawnGameMode(state, problem = "") {
    gameMode = state;
    if (!stopped) drawGameMode(gameBox, state, problem, setGameMode);
  }
  async function showGameMode(problem = "") {
    try {
      drawnGameMode(await call.gamemode_status(), problem);
    } catch (error) {
      if (!stopped) gameBox.replaceChildren(text("p", `Game mode is unavailable: ${error}`, "bad"));
    }
  }
  async function setGameMode(item, on) {
    try {
      let state = gameMode;
      for (const step of gameModeSteps(item, on, gameMode)) state = await call.gamemode_set({ item, on: step });
      drawnGameMode(state);
    } catch (error) {
      showGameMode(String(error));
    }
  }
  async function showFullscreen(problem = "") {
    try {
      const facts = await call.fullscreen_facts();
      if (!stopped) drawFullscreen(fullBox, facts, problem, fix);
    } catch (error) {
      if (!stopped) fullBox.replaceChildren(text("p", `Unavailable: ${error}`, "bad"));
    }
  }
  async function fix(path) {
    try {
      await call.fullscreen_fix({ path });
      showFullscreen();
    } catch (error) {
      showFullscreen(String(error));
    }
  }

  function readStatus() {
    call.perf_status().then((status) => { if (!stopped) drawStatus(statusBox, status); })
      .catch((error) => statusBox.replaceChildren(text("p", String(error), "bad")));
  }
  readStatus();
  const statusTimer = setInterval(readStatus, STATUS_EVERY_MS);
  on("perf:budget", (status) => { if (!stopped) drawStatus(statusBox, status); })
    .then((stop) => { if (stopped) stop(); else unlisten = stop; });
  showGameMode();
  showFullscreen();
  return () => {
    stopped = true;
    clearInterval(statusTimer);
    if (unlisten) unlisten();
  };
}

export default { mount };
