// The main page's in-game rules: which routes are panels, which window is
// the game, where panels sit over the game, corner resizing and recorded
// shortcuts.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  MIN_PANEL, SURFACES, defaultPlace, gameFrame, isGameWindow, isPanelRoute, panelBounds, placeOf, recordKey,
  resized, surfaceOfRoute,
} from "../../frontend/assets/ingame_rules.js";

test("each surface has the route its panel window is allowed, and the route names it back", () => {
  const routes = Object.fromEntries(SURFACES.map(({ surface, route }) => [surface, route]));
  assert.equal(routes.build, "/overlay/tool/build");
  assert.equal(routes.pathfinder, "/overlay/tool/pathfinder");
  assert.equal(routes["skill-hud"], "/overlay/hud");
  assert.equal(routes["plan-reminder"], "/overlay/reminder");
  for (const { surface, route } of SURFACES) {
    assert.equal(surfaceOfRoute(route), surface);
    assert.ok(isPanelRoute(route));
  }
  for (const route of ["/overlay/main", "/overlay/tool/Build", "/", "/ingame"]) assert.equal(surfaceOfRoute(route), null, route);
  assert.ok(!isPanelRoute("/ingame") && !isPanelRoute("/") && !isPanelRoute("/overlay"));
});

test("the game is the foreground window of the game's executable, never Plexa's own", () => {
  const game = { hwnd: 7, pid: 40, selfPid: 10, ownOverlay: false, className: "League of Legends.exe" };
  const cases = [
    [game, true],
    [{ ...game, className: "league of legends.exe" }, true],
    [{ ...game, className: "League of Legends" }, false],
    [{ ...game, ownOverlay: true }, false],
    [{ ...game, pid: 10 }, false],
    [{ ...game, className: undefined }, false],
    [null, false],
  ];
  for (const [facts, expected] of cases) assert.equal(isGameWindow(facts), expected, JSON.stringify(facts));
});

test("panels keep their place relative to the game's client area, in page units", () => {
  const area = { client: { x: 300, y: 150, width: 1920, height: 1080 }, monitor: { scale: 1.5 } };
  const frame = gameFrame(area);
  assert.deepEqual(frame, { x: 200, y: 100, width: 1280, height: 720 });
  const place = { x: 20, y: 30, width: 320, height: 240 };
  const bounds = panelBounds(frame, place);
  assert.deepEqual(bounds, { x: 220, y: 130, width: 320, height: 240 });
  assert.deepEqual(placeOf(frame, bounds), place);
  // The game moved: the panel moves with it.
  assert.deepEqual(panelBounds(gameFrame({ ...area, client: { ...area.client, x: 0, y: 0 } }), place),
    { x: 20, y: 30, width: 320, height: 240 });
  // Without a game the first display stands in, then the origin.
  assert.deepEqual(gameFrame(null, [{ x: 1920, y: 0, width: 1280, height: 1024 }]), { x: 1920, y: 0, width: 1280, height: 1024 });
  assert.deepEqual(gameFrame(undefined), { x: 0, y: 0, width: 0, height: 0 });
  // A drag's end with values the host could not write keeps a usable place.
  assert.deepEqual(placeOf({ x: 0, y: 0 }, { x: null, y: 5, width: 10, height: null }),
    { x: 0, y: 5, width: MIN_PANEL.width, height: MIN_PANEL.height });
});

test("untouched panels cascade from the frame's corner, each at its own place", () => {
  const places = SURFACES.map(({ surface }) => defaultPlace(surface));
  assert.equal(new Set(places.map(({ x, y }) => `${x},${y}`)).size, SURFACES.length);
  assert.deepEqual(defaultPlace("build"), { x: 24, y: 96, width: 320, height: 240 });
  assert.equal(defaultPlace("skill-hud").height, 120);
});

test("the corner grows the panel right and down, never below the smallest panel", () => {
  const start = { x: 100, y: 50, width: 320, height: 240 };
  assert.deepEqual(resized(start, 40.4, 10.6), { x: 100, y: 50, width: 360, height: 251 });
  assert.deepEqual(resized(start, -1000, -1000), { x: 100, y: 50, width: MIN_PANEL.width, height: MIN_PANEL.height });
});

test("a recorded key press becomes the host's accelerator text", () => {
  const press = (code, mods = {}) => recordKey({ code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
  const cases = [
    [press("KeyO", { ctrlKey: true, shiftKey: true }), { accelerator: "Ctrl+Shift+O" }],
    [press("Digit5", { altKey: true }), { accelerator: "Alt+5" }],
    [press("F9"), { accelerator: "F9" }],
    [press("F24", { metaKey: true }), { accelerator: "Super+F24" }],
    [press("ArrowUp", { ctrlKey: true }), { accelerator: "Ctrl+Up" }],
    [press("Slash", { ctrlKey: true }), { accelerator: "Ctrl+/" }],
    [press("Space", { altKey: true, ctrlKey: true }), { accelerator: "Ctrl+Alt+Space" }],
    // A key typing needs never stands alone, and a key no shortcut can name
    // is refused: each says why, and the recording goes on.
    [press("KeyO"), { refused: "O needs Ctrl, Alt, Shift or Super with it: only F1 to F24 work alone" }],
    [press("Space"), { refused: "Space needs Ctrl, Alt, Shift or Super with it: only F1 to F24 work alone" }],
    [press("IntlBackslash", { ctrlKey: true }), { refused: "This key cannot be part of a shortcut" }],
    [press("F25"), { refused: "This key cannot be part of a shortcut" }],
    // A modifier alone: keep listening.
    [press("ShiftLeft", { shiftKey: true }), { wait: true }],
    [press("ControlRight", { ctrlKey: true }), { wait: true }],
    [press("MetaLeft", { metaKey: true }), { wait: true }],
    [press("Escape"), { cancel: true }],
    [press("Backspace"), { clear: true }],
    [press("Delete"), { clear: true }],
    [press("Delete", { ctrlKey: true }), { accelerator: "Ctrl+Delete" }],
  ];
  for (const [outcome, expected] of cases) assert.deepEqual(outcome, expected);
});

test("a key bound to the other shortcut is refused with what it does", () => {
  const taken = [{ accelerator: "Ctrl+Shift+O", does: "shows or hides the panels" }, { accelerator: "", does: "x" }];
  const press = (code, mods) => recordKey({ code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods }, taken);
  assert.deepEqual(press("KeyO", { ctrlKey: true, shiftKey: true }),
    { refused: "Ctrl+Shift+O already shows or hides the panels" });
  assert.deepEqual(press("KeyO", { ctrlKey: true }), { accelerator: "Ctrl+O" });
  assert.deepEqual(press("Escape", {}), { cancel: true });
});
