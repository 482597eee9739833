// The in-game side of the main page, running whatever view is shown: it
// follows the game's window (picked from the foreground reports), opens the
// panels switched on over the game's area while the game's window is there
// (and closes them when it goes: the switches keep the choice), keeps them
// within that area, turns the hold-Tab listener and the shortcuts on as the
// user chose (and tells the panels whether the listener is on), answers the
// panels' corner drags and keeps what the "In game" view shows. The user's
// choices are kept in the page's storage.
import { call, on } from "./host.js";
import {
  HOLD_TAB_CHANNEL, OVERLAY_STATE_CHANNEL, RESIZE_CHANNEL, SURFACES, defaultPlace, gameFrame, isGameWindow,
  panelBounds, placeOf, resized, surfaceInfo, withinFrame,
} from "./ingame_rules.js";

const STORAGE_KEY = "plexa.ingame";

function loadSettings() {
  let saved = {};
  try {
    saved = JSON.parse(localStorage.getItem(STORAGE_KEY) ?? "{}") ?? {};
  } catch {
    saved = {};
  }
  const text = (value) => (typeof value === "string" ? value : "");
  const panels = {};
  for (const { surface } of SURFACES) {
    const panel = saved.panels?.[surface];
    const place = panel?.place;
    const placed = place && ["x", "y", "width", "height"].every((key) => Number.isFinite(place[key]));
    panels[surface] = { open: panel?.open === true, place: placed ? place : defaultPlace(surface) };
  }
  return {
    holdTab: saved.holdTab === true,
    showPanels: saved.showPanels !== false,
    takeMouse: saved.takeMouse === true,
    cycle: text(saved.cycle),
    mouseKey: text(saved.mouseKey),
    panels,
  };
}

const state = {
  settings: loadSettings(),
  game: null,        // { hwnd, area } of the followed game window
  foreground: null,  // the host's last foreground facts
  tabDown: false,
  shown: null,       // { show, why } of the main window
  titles: {},        // surface -> the title its page reported
  problems: {},      // surface -> why the last open or apply failed
  holdTabOn: false,
  shortcutsRegistered: null,  // the host's answer for the cycle shortcut
  displays: [],
};
const watchers = new Set();
const panelWindows = new Map();  // surface -> "opening" or "open": its panel window
const resizing = new Map();  // surface -> bounds at the corner press
let following = 0;           // the window handed to overlay_track

function changed() {
  for (const watcher of watchers) watcher(state);
}

function save() {
  try {
    localStorage.setItem(STORAGE_KEY, JSON.stringify(state.settings));
  } catch (error) {
    console.warn(`in-game settings not kept: ${error}`);
  }
}

// Calls `watcher(state)` now and on every change; answers the unsubscribe.
export function watchInGame(watcher) {
  watchers.add(watcher);
  watcher(state);
  return () => watchers.delete(watcher);
}

function frame() {
  return gameFrame(state.game?.area, state.displays);
}

function boundsOf(surface) {
  return panelBounds(frame(), state.settings.panels[surface].place);
}

function problem(surface, text) {
  if ((state.problems[surface] ?? "") === text) return;
  state.problems[surface] = text;
  changed();
}

// Places, shows or hides one open panel as the settings and the game say.
async function applyPanel(surface, bounds = boundsOf(surface)) {
  const visible = state.settings.showPanels && !state.game?.area?.minimized;
  const plate = { x: 0, y: 0, width: bounds.width, height: bounds.height };
  try {
    await call.overlay_apply({
      surface, visible, takeMouse: state.settings.takeMouse, bounds, plate,
      grabWidth: bounds.width, grabHeight: bounds.height,
    });
    problem(surface, "");
  } catch (error) {
    problem(surface, String(error));
  }
}

// The surfaces switched on.
function openSurfaces() {
  return SURFACES.map(({ surface }) => surface).filter((surface) => state.settings.panels[surface].open);
}

// Panels show over the game's window only: with none followed, the panels
// switched on wait for it.
function applyAll() {
  if (!state.game) return Promise.resolve();
  return Promise.all(openSurfaces().map((surface) => {
    const window = panelWindows.get(surface);
    if (window === "open") return applyPanel(surface);
    return window ? null : openPanel(surface);
  }));
}

async function openPanel(surface) {
  if (!state.game || panelWindows.has(surface)) return;
  panelWindows.set(surface, "opening");
  try {
    await call.overlay_open({ surface, route: surfaceInfo(surface).route, bounds: boundsOf(surface) });
  } catch (error) {
    panelWindows.delete(surface);
    problem(surface, String(error));
    return;
  }
  panelWindows.set(surface, "open");
  // The game may have gone, or the switch turned off, meanwhile.
  if (!state.game || !state.settings.panels[surface].open) return closePanel(surface);
  await applyPanel(surface);
}

function closePanel(surface) {
  panelWindows.delete(surface);
  delete state.titles[surface];
  return call.overlay_close({ surface }).catch((error) => problem(surface, String(error)));
}

export async function setPanelOpen(surface, open) {
  state.settings.panels[surface].open = open;
  save();
  changed();
  if (open) return openPanel(surface);
  problem(surface, "");
  return closePanel(surface);
}

export function setShowPanels(show) {
  state.settings.showPanels = show;
  save();
  changed();
  return applyAll();
}

export function setTakeMouse(take) {
  state.settings.takeMouse = take;
  save();
  changed();
  return applyAll();
}

export async function setHoldTab(on) {
  state.settings.holdTab = on;
  save();
  try {
    await call.keys_hook({ on });
    state.holdTabOn = on;
    call.broadcast_to({ channel: OVERLAY_STATE_CHANNEL, payload: { holdTab: on }, scope: "overlays" })
      .catch((error) => console.warn(`broadcast_to: ${error}`));
  } catch (error) {
    console.warn(`keys_hook: ${error}`);
  }
  changed();
}

async function registerShortcuts() {
  const { cycle, mouseKey } = state.settings;
  const others = mouseKey ? [mouseKey] : [];
  try {
    // An empty cycle shortcut does not parse: the host then drops every
    // shortcut and registers only the others.
    const registered = await call.shortcut_set({ accelerator: cycle, others });
    state.shortcutsRegistered = cycle ? registered : null;
  } catch (error) {
    console.warn(`shortcut_set: ${error}`);
    state.shortcutsRegistered = false;
  }
  changed();
}

// While a shortcut is recorded the host holds no shortcut, so every key
// reaches the page, those of the shortcuts too; afterwards it holds them
// again.
export function pauseShortcuts() {
  return call.shortcut_set({ accelerator: "", others: [] }).catch((error) => console.warn(`shortcut_set: ${error}`));
}

export const resumeShortcuts = registerShortcuts;

// `which` is "cycle" (shows or hides the panels) or "mouseKey" (the panels
// take the mouse or let it through); "" removes the shortcut.
export function setShortcut(which, accelerator) {
  state.settings[which] = accelerator;
  save();
  return registerShortcuts();
}

function follow(facts) {
  state.foreground = facts;
  changed();
  if (!isGameWindow(facts) || facts.hwnd === following) return;
  following = facts.hwnd;
  call.overlay_track({ hwnd: facts.hwnd }).catch((error) => {
    following = 0;
    console.warn(`overlay_track: ${error}`);
  });
}

function heardArea(report) {
  if (report.gone) {
    if (following === report.hwnd) following = 0;
    if (state.game?.hwnd !== report.hwnd) return;
    state.game = null;
    changed();
    Promise.all([...panelWindows.keys()].map(closePanel));
    return;
  }
  state.game = { hwnd: report.hwnd, area: report.area };
  changed();
  applyAll();
}

function heardDrag(drag) {
  if (drag.phase !== "end" || !surfaceInfo(drag.surface)) return;
  state.settings.panels[drag.surface].place = placeOf(frame(), drag.bounds);
  save();
  changed();
}

async function heardResize(surface, { phase, dx, dy }) {
  if (phase === "down") {
    resizing.set(surface, boundsOf(surface));
    return;
  }
  const start = resizing.get(surface);
  if (!start || !Number.isFinite(dx) || !Number.isFinite(dy)) return;
  const bounds = withinFrame(frame(), resized(start, dx, dy));
  state.settings.panels[surface].place = placeOf(frame(), bounds);
  if (phase === "up") {
    resizing.delete(surface);
    save();
    changed();
  }
  await applyPanel(surface, bounds);
}

function reply(request, ok, value) {
  call.core_reply({ id: request.id, ok, value }).catch((error) => console.warn(`core_reply: ${error}`));
}

// The panels' questions through the core bridge; channels of other parts of
// the page are left to them.
async function heardCoreRequest(request) {
  if (request.channel === HOLD_TAB_CHANNEL) {
    reply(request, true, state.holdTabOn);
    return;
  }
  if (request.channel !== RESIZE_CHANNEL) return;
  const surface = String(request.sender).replace(/^overlay-/, "");
  const known = surfaceInfo(surface) && state.settings.panels[surface].open;
  if (known) await heardResize(surface, request.payload ?? {});
  reply(request, Boolean(known), known ? null : "no such open panel");
}

export async function startInGame() {
  try {
    await Promise.all([
      on("fg:change", follow),
      on("game:area", heardArea),
      on("overlay:drag", heardDrag),
      on("overlay:title", ({ surface, title }) => { state.titles[surface] = title; changed(); }),
      on("keys:tab", ({ down }) => { state.tabDown = down; changed(); }),
      on("overlay:cycle", () => setShowPanels(!state.settings.showPanels)),
      on("overlay:hotkey", () => setTakeMouse(!state.settings.takeMouse)),
      on("main:shown", (shown) => { state.shown = shown; changed(); }),
      on("core:request", heardCoreRequest),
    ]);
    const [displays, shown, foreground] = await Promise.all([
      call.overlay_displays(), call.main_shown(), call.overlay_foreground(),
    ]);
    state.displays = displays;
    state.shown = shown;
    if (foreground) follow(foreground);
    if (state.settings.holdTab) await setHoldTab(true);
    if (state.settings.cycle || state.settings.mouseKey) await registerShortcuts();
    await applyAll();
    changed();
  } catch (error) {
    console.warn(`in game: ${error}`);
  }
}
