// Performance: what Plexa itself costs (processor against its budget,
// memory, light mode, efficiency mode during a game), game mode's two
// switches with what they did, and the fullscreen-optimisation facts of
// League's game with the fix.
import { call, on } from "../host.js";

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
  const cpu = status.cpuPct === null ? "measuring (the first minute)" : `${status.cpuPct} % of one core`;
  box.replaceChildren(
    text("p", `Processor: ${cpu}, budget ${status.budgetPct} %${status.over ? " — over budget" : ""}`,
      status.over ? "bad" : ""),
    text("p", `Memory: ${status.memoryMB} MB private, ${status.workingSetMB} MB working set, ${status.processes} processes`),
    text("p", `This PC: ${status.threads} threads, ${status.ramMB} MB; light mode ${LIGHT_TEXT[status.light] ?? "off"}`),
    text("p", `Game: ${status.game ? "running" : "none"}; efficiency mode set for ${status.eco.ok}, refused by ${status.eco.fail}`),
  );
}

function gameModeSwitch(label, item, state, onChange) {
  const row = document.createElement("label");
  row.className = "switch";
  const input = document.createElement("input");
  input.type = "checkbox";
  input.setAttribute("role", "switch");
  input.dataset.item = item;
  input.checked = state.applied;
  const track = text("span", "", "switch-track");
  track.setAttribute("aria-hidden", "true");
  row.append(input, track, text("span", label));
  input.addEventListener("change", () => onChange(item, input.checked));
  return row;
}

function drawGameMode(box, state, problem, onChange) {
  const power = state.power.available
    ? `active plan: ${state.power.active ?? "unknown"}`
    : "this PC has no High performance plan";
  box.replaceChildren(
    gameModeSwitch("High performance power plan", "power", state.power, onChange),
    text("p", power, "muted"),
    gameModeSwitch("Background game recording off", "gamedvr", state.gamedvr, onChange),
    text("p", `background recording ${state.gamedvr.recording ? "on" : "off"}`, "muted"),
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

  async function showGameMode(problem = "") {
    try {
      const state = await call.gamemode_status();
      if (!stopped) drawGameMode(gameBox, state, problem, setGameMode);
    } catch (error) {
      if (!stopped) gameBox.replaceChildren(text("p", `Game mode is unavailable: ${error}`, "bad"));
    }
  }
  async function setGameMode(item, on) {
    try {
      const state = await call.gamemode_set({ item, on });
      if (!stopped) drawGameMode(gameBox, state, "", setGameMode);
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

  call.perf_status().then((status) => { if (!stopped) drawStatus(statusBox, status); })
    .catch((error) => statusBox.replaceChildren(text("p", String(error), "bad")));
  on("perf:budget", (status) => { if (!stopped) drawStatus(statusBox, status); })
    .then((stop) => { if (stopped) stop(); else unlisten = stop; });
  showGameMode();
  showFullscreen();
  return () => {
    stopped = true;
    if (unlisten) unlisten();
  };
}

export default { mount };
