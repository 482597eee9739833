// The in-game rules that need no host: the panels' surfaces and routes, which
// window is the game, where a panel sits over the game, how a corner drag
// resizes it, and how a key press becomes a shortcut's accelerator text.
// Sizes and positions are in page units (physical pixels divided by the
// scale), as the host's overlay commands take them.

// The ten panels, in the host's order: their surface, the route their page
// shows, their title and their size when first opened.
export const SURFACES = Object.freeze([
  { surface: "build", title: "Build", width: 320, height: 240 },
  { surface: "math-items", title: "Item math", width: 320, height: 240 },
  { surface: "skill-sequence", title: "Skill order", width: 320, height: 160 },
  { surface: "gold-read", title: "Gold", width: 280, height: 160 },
  { surface: "duel-check", title: "Duel check", width: 320, height: 200 },
  { surface: "focus-target", title: "Focus target", width: 280, height: 160 },
  { surface: "live-intel", title: "Live intel", width: 320, height: 240 },
  { surface: "pathfinder", title: "Pathfinder", width: 320, height: 240 },
  { surface: "skill-hud", title: "Skill HUD", width: 360, height: 120, route: "/overlay/hud" },
  { surface: "plan-reminder", title: "Plan reminder", width: 320, height: 120, route: "/overlay/reminder" },
].map((entry) => Object.freeze({ route: `/overlay/tool/${entry.surface}`, ...entry })));

const bySurface = new Map(SURFACES.map((entry) => [entry.surface, entry]));

export function surfaceInfo(surface) {
  return bySurface.get(surface) ?? null;
}

// The surface whose page a route shows, for a panel's own page; null for a
// route of the main page. "/overlay/main" serves any tool, so it names none.
export function surfaceOfRoute(route) {
  const found = SURFACES.find((entry) => entry.route === route);
  return found ? found.surface : null;
}

export function isPanelRoute(route) {
  return route.startsWith("/overlay/");
}

// The game's window as Wine shows it: its class is the game's executable.
const GAME_CLASS = "league of legends.exe";

// Whether the foreground facts the host reports are the game's window.
export function isGameWindow(facts) {
  return Boolean(facts) && !facts.ownOverlay && facts.pid !== facts.selfPid &&
    typeof facts.className === "string" && facts.className.toLowerCase() === GAME_CLASS;
}

// A panel asks the main page to resize it through the core bridge on this
// channel, with { phase: "down" | "move" | "up", dx, dy }: the corner's move
// since the press, in page units.
export const RESIZE_CHANNEL = "overlay:resize";

// A panel asks the main page on this channel whether the hold-Tab listener
// is on (the answer: true or false); the main page tells the panels of each
// change on the shared overlay channel, as { holdTab }.
export const HOLD_TAB_CHANNEL = "overlay:hold-tab";
export const OVERLAY_STATE_CHANNEL = "vorta-overlay:state";

// The "In game" view's switch of the hold-Tab listener, as the view and the
// panels name it.
export const HOLD_TAB_SWITCH = "Hold Tab to move and resize panels";

// Smallest panel a corner drag leaves, in page units.
export const MIN_PANEL = Object.freeze({ width: 160, height: 80 });

// The game's client area in page units; without a game, the first display
// (or the origin) stands in for it.
export function gameFrame(area, displays = []) {
  if (area && area.client) {
    const scale = area.monitor && area.monitor.scale > 0 ? area.monitor.scale : 1;
    const { x, y, width, height } = area.client;
    return { x: x / scale, y: y / scale, width: width / scale, height: height / scale };
  }
  const first = displays[0];
  return first ? { x: first.x, y: first.y, width: first.width, height: first.height } : { x: 0, y: 0, width: 0, height: 0 };
}

// Where a panel of `surface` sits when the user never placed it: cascaded
// from the frame's top-left corner, in the surfaces' order.
export function defaultPlace(surface) {
  const index = Math.max(0, SURFACES.findIndex((entry) => entry.surface === surface));
  const info = SURFACES[index];
  return { x: 24 + 28 * index, y: 96 + 28 * index, width: info.width, height: info.height };
}

// A panel's place is kept relative to the game's frame, so it follows the
// game when the game moves; the panel is fitted into the frame, so it never
// hangs off the game's edge (the place itself is kept for a larger game).
export function panelBounds(frame, place) {
  return withinFrame(frame, { x: frame.x + place.x, y: frame.y + place.y, width: place.width, height: place.height });
}

// `bounds` moved (and, if it is larger, shrunk) into `frame`; a frame of no
// size leaves them as they are.
export function withinFrame(frame, bounds) {
  if (!(frame.width > 0 && frame.height > 0)) return bounds;
  const width = Math.min(bounds.width, frame.width);
  const height = Math.min(bounds.height, frame.height);
  const clamp = (value, low, high) => Math.min(Math.max(value, low), high);
  return {
    x: clamp(bounds.x, frame.x, frame.x + frame.width - width),
    y: clamp(bounds.y, frame.y, frame.y + frame.height - height),
    width,
    height,
  };
}

export function placeOf(frame, bounds) {
  const number = (value, fallback) => (Number.isFinite(value) ? value : fallback);
  return {
    x: number(bounds.x, 0) - frame.x,
    y: number(bounds.y, 0) - frame.y,
    width: Math.max(MIN_PANEL.width, number(bounds.width, MIN_PANEL.width)),
    height: Math.max(MIN_PANEL.height, number(bounds.height, MIN_PANEL.height)),
  };
}

// A drag of the panel's bottom-right corner by (dx, dy) from `start`: the
// panel grows right and down, never below MIN_PANEL.
export function resized(start, dx, dy) {
  return {
    x: start.x,
    y: start.y,
    width: Math.max(MIN_PANEL.width, Math.round(start.width + dx)),
    height: Math.max(MIN_PANEL.height, Math.round(start.height + dy)),
  };
}

const MODIFIERS = [["ctrlKey", "Ctrl"], ["altKey", "Alt"], ["shiftKey", "Shift"], ["metaKey", "Super"]];

const NAMED_CODES = {
  Space: "Space", Tab: "Tab", Enter: "Enter", Backspace: "Backspace", Delete: "Delete", Insert: "Insert",
  Home: "Home", End: "End", PageUp: "PageUp", PageDown: "PageDown",
  ArrowLeft: "Left", ArrowUp: "Up", ArrowRight: "Right", ArrowDown: "Down",
  Minus: "-", Equal: "=", Comma: ",", Period: ".", Slash: "/", Semicolon: ";", Quote: "'",
  BracketLeft: "[", BracketRight: "]", Backslash: "\\", Backquote: "`",
};

const MODIFIER_CODE = /^(?:Shift|Control|Alt|Meta|OS)(?:Left|Right)$|^AltGraph$/;

// The key of a keyboard event as the host's accelerator syntax names it, by
// its place on the keyboard (`code`), so that Shift does not change it;
// null for a modifier or a key a shortcut cannot use.
function keyName(code) {
  let match;
  if ((match = /^Key([A-Z])$/.exec(code))) return match[1];
  if ((match = /^(?:Digit|Numpad)([0-9])$/.exec(code))) return match[1];
  if ((match = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code))) return `F${match[1]}`;
  return NAMED_CODES[code] ?? null;
}

// What a key press does to a shortcut field being recorded:
// { accelerator } a finished shortcut ("Ctrl+Shift+O"); { cancel } Escape
// alone; { clear } Backspace or Delete alone; { wait } a modifier alone;
// { refused } why the key cannot be taken: a key no shortcut can name, a
// key that needs a modifier (only function keys stand alone, so a shortcut
// never takes a key that typing needs), or the accelerator of a shortcut in
// `taken` ({ accelerator, does }).
export function recordKey(event, taken = []) {
  const modifiers = MODIFIERS.filter(([flag]) => event[flag]).map(([, name]) => name);
  const key = keyName(event.code);
  if (!modifiers.length) {
    if (event.code === "Escape") return { cancel: true };
    if (event.code === "Backspace" || event.code === "Delete") return { clear: true };
  }
  if (MODIFIER_CODE.test(event.code)) return { wait: true };
  if (!key) return { refused: "This key cannot be part of a shortcut" };
  if (!modifiers.length && !/^F\d+$/.test(key)) {
    return { refused: `${key} needs Ctrl, Alt, Shift or Super with it: only F1 to F24 work alone` };
  }
  const accelerator = [...modifiers, key].join("+");
  const owner = taken.find((shortcut) => shortcut.accelerator === accelerator);
  if (owner) return { refused: `${accelerator} already ${owner.does}` };
  return { accelerator };
}
