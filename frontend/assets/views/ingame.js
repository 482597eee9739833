// In game: the game window Plexa follows and what is in front, whether the
// main window is seen, the panels over the game (open, shown, taking the
// mouse), the hold-Tab switch and the two shortcuts, recorded from a key
// press.
import {
  pauseShortcuts, resumeShortcuts, setHoldTab, setPanelOpen, setShortcut, setShowPanels, setTakeMouse, watchInGame,
} from "../ingame.js";
import { HOLD_TAB_SWITCH, SURFACES, recordKey } from "../ingame_rules.js";
import { card, fact } from "./card.js";

function switchRow(label, name, onChange) {
  const row = document.createElement("label");
  row.className = "switch";
  const input = document.createElement("input");
  input.type = "checkbox";
  input.setAttribute("role", "switch");
  input.name = name;
  const track = document.createElement("span");
  track.className = "switch-track";
  track.setAttribute("aria-hidden", "true");
  const text = document.createElement("span");
  text.textContent = label;
  row.append(input, track, text);
  input.addEventListener("change", () => onChange(input.checked));
  return { row, input, text };
}

function describeArea(game) {
  if (!game) return "none followed";
  const { client, minimized, monitor } = game.area;
  const where = `${client.width}\u00d7${client.height} at ${client.x}, ${client.y}`;
  return `${where}${minimized ? ", minimised" : ""}${monitor.scale !== 1 ? `, scale ${monitor.scale}` : ""}`;
}

function describeForeground(facts) {
  if (!facts) return "nothing";
  if (facts.ownOverlay) return "a Plexa panel";
  if (facts.pid === facts.selfPid) return "Plexa";
  return facts.title || facts.className || `a window of process ${facts.pid}`;
}

// What each shortcut does, as a refusal names it.
const SHORTCUT_DOES = { cycle: "shows or hides the panels", mouseKey: "lets the panels take the mouse" };

// A shortcut field: a button showing the shortcut; pressed, it records the
// next key press with its modifiers (Escape keeps the old one, Backspace
// removes it). Meanwhile the host's shortcuts are off, so that every key
// reaches the field; a key it cannot take is refused with the reason beside
// it, and the recording goes on. `taken()` answers the other shortcuts.
function shortcutField(list, label, which, taken) {
  const value = fact(list, label, "");
  const button = document.createElement("button");
  button.type = "button";
  button.className = "shortcut";
  button.dataset.shortcut = which;
  const hint = document.createElement("span");
  hint.className = "shortcut-hint bad";
  value.append(button, hint);
  let recording = false;
  let current = "";

  function draw() {
    button.textContent = recording ? "Press the keys\u2026" : current || "None";
    button.classList.toggle("recording", recording);
    if (!recording) hint.textContent = "";
  }
  function stop() {
    if (!recording) return;
    recording = false;
    draw();
    resumeShortcuts();
  }
  button.addEventListener("click", () => {
    if (recording) return;
    recording = true;
    draw();
    pauseShortcuts();
  });
  button.addEventListener("blur", stop);
  button.addEventListener("keydown", (event) => {
    if (!recording) return;
    event.preventDefault();
    const outcome = recordKey(event, taken());
    if (outcome.wait) return;
    if (outcome.refused) {
      hint.textContent = outcome.refused;
      return;
    }
    if (outcome.accelerator !== undefined || outcome.clear) {
      current = outcome.accelerator ?? "";
      recording = false;
      draw();
      setShortcut(which, current);
      return;
    }
    stop();
  });
  return (accelerator) => {
    if (recording) return;
    current = accelerator;
    draw();
  };
}

function mount(outlet) {
  const game = card("Game");
  game.section.dataset.part = "game";
  const followed = fact(game.list, "Game window");
  const front = fact(game.list, "In front");
  const shown = fact(game.list, "Main window");

  const panels = card("Panels");
  panels.section.dataset.part = "panels";
  const show = switchRow("Show the panels over the game", "show", setShowPanels);
  const mouse = switchRow("Panels take the mouse (otherwise clicks go to the game)", "mouse", setTakeMouse);
  const rows = SURFACES.map(({ surface, title }) => {
    const row = switchRow(title, `panel-${surface}`, (open) => setPanelOpen(surface, open));
    row.row.dataset.surface = surface;
    const note = document.createElement("span");
    note.className = "muted panel-note";
    row.row.append(note);
    return { surface, title, ...row, note };
  });
  panels.list.before(show.row, mouse.row);
  panels.list.replaceWith(...rows.map((row) => row.row));

  const keys = card("Keys");
  keys.section.dataset.part = "keys";
  const hold = switchRow(HOLD_TAB_SWITCH, "hold-tab", setHoldTab);
  keys.list.before(hold.row);
  const tab = fact(keys.list, "Tab");
  let settings = null;
  const others = (which) => () => Object.entries(SHORTCUT_DOES)
    .filter(([other]) => other !== which && settings)
    .map(([other, does]) => ({ accelerator: settings[other], does }));
  const cycle = shortcutField(keys.list, "Show or hide the panels", "cycle", others("cycle"));
  const mouseKey = shortcutField(keys.list, "Panels take the mouse", "mouseKey", others("mouseKey"));
  const registered = fact(keys.list, "Shortcuts");

  outlet.append(game.section, panels.section, keys.section);

  return watchInGame((state) => {
    settings = state.settings;
    followed.textContent = describeArea(state.game);
    front.textContent = describeForeground(state.foreground);
    shown.textContent = state.shown ? state.shown.why : "\u2014";
    show.input.checked = state.settings.showPanels;
    mouse.input.checked = state.settings.takeMouse;
    for (const row of rows) {
      row.input.checked = state.settings.panels[row.surface].open;
      const reported = state.titles[row.surface];
      // A panel switched on waits for the game's window to open over it.
      const waiting = state.settings.panels[row.surface].open && !state.game;
      row.note.textContent = state.problems[row.surface] ||
        (waiting ? "opens over the game" : reported ? `shows \u201c${reported}\u201d` : "");
      row.note.classList.toggle("bad", Boolean(state.problems[row.surface]));
    }
    hold.input.checked = state.settings.holdTab;
    tab.textContent = !state.holdTabOn ? "not watched" : state.tabDown ? "held" : "up";
    cycle(state.settings.cycle);
    mouseKey(state.settings.mouseKey);
    registered.textContent = state.shortcutsRegistered === null ? "\u2014"
      : state.shortcutsRegistered ? "registered" : "the show-or-hide shortcut could not be registered";
  });
}

export default { mount };
