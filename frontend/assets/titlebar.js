// The frameless main window's title bar and edges: the bar moves the window
// once the pointer pressed on it moves (so a double click, which maximises
// or restores it, never starts a move), its buttons minimise, maximise or
// restore (the button says which, as the window stands), and close to the
// tray as the window's own close does (or minimise, where no tray shows the
// icon to come back by, and then a "Quit Plexa" button stands beside them);
// the edges and corners resize it. Where the bar is too narrow for every
// tab, the tabs fold into a menu button.
import { call, followState, startResizeDragging } from "./host.js";
import { labels, watchClosesToTray } from "./tray.js";

const edges = ["North", "South", "East", "West", "NorthEast", "NorthWest", "SouthEast", "SouthWest"];

// How far a press on the bar moves before the window follows the pointer.
const DRAG_THRESHOLD_PX = 4;

function controlButton(name, label, glyph, action) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = `window-control ${name}`;
  button.textContent = glyph;
  describe(button, label);
  button.addEventListener("click", () => action().catch((error) => console.error(error)));
  return button;
}

function describe(button, label) {
  button.title = label;
  button.setAttribute("aria-label", label);
}

// Only a press on the bar itself (not on its links or buttons) drags.
function onBar(event) {
  return event.button === 0 && !event.target.closest("a, button, input");
}

// The close button says where the window goes: to the tray while one shows
// the icon, else the host minimises it, and then the tray's Quit is the
// window's own.
function followTray(close, quit) {
  watchClosesToTray((shown) => {
    describe(close, shown ? "Close to the tray" : "Minimise (no tray here to close to; Ctrl+Q quits)");
    quit.hidden = shown;
  });
}

// The maximise button restores the window while it is maximised, and says
// so; the host tells every change of the window's state.
function followMaximised(button) {
  followState("window-controls:state", ({ maximized }) => maximized,
    () => call.ipc_invoke({ channel: "window-controls:isMaximized", payload: null }), (maximized) => {
      button.textContent = maximized ? "\u2750" : "\u25a1";
      describe(button, maximized ? "Restore" : "Maximise");
    });
}

// Folds the tabs of `nav` into a menu button while they do not fit in the
// room the bar leaves them.
function foldNavigation(bar, nav) {
  const slot = document.createElement("div");
  slot.className = "nav-slot";
  const toggle = document.createElement("button");
  toggle.type = "button";
  toggle.className = "tabs-toggle";
  toggle.setAttribute("aria-haspopup", "true");
  nav.replaceWith(slot);
  slot.append(toggle, nav);

  const open = (opened) => {
    bar.classList.toggle("nav-open", opened);
    toggle.setAttribute("aria-expanded", String(opened));
  };
  // The row of tabs' own width, measured while it is shown as a row.
  let needed = 0;
  const fit = () => {
    if (!bar.classList.contains("compact")) needed = nav.scrollWidth;
    const compact = needed > slot.clientWidth;
    bar.classList.toggle("compact", compact);
    if (!compact) open(false);
  };
  const name = () => {
    toggle.textContent = `${nav.querySelector("a.active")?.textContent ?? "Views"} \u25be`;
  };
  new ResizeObserver(fit).observe(slot);
  new ResizeObserver(fit).observe(nav);
  new MutationObserver(name).observe(nav, { subtree: true, childList: true, attributeFilter: ["class"] });
  name();

  toggle.addEventListener("click", () => open(!bar.classList.contains("nav-open")));
  nav.addEventListener("click", (event) => {
    if (event.target.closest("a")) open(false);
  });
  document.addEventListener("mousedown", (event) => {
    if (!slot.contains(event.target)) open(false);
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") open(false);
  });
}

export function startTitleBar(bar) {
  const close = controlButton("close", "Close to the tray", "\u2715", () => call.window_to_tray());
  const maximize = controlButton("maximize", "Maximise", "\u25a1", () => call.window_toggle_maximize());
  const quit = controlButton("quit", `${labels.quit} (Ctrl+Q)`, labels.quit, () => call.app_quit());
  quit.hidden = true;  // until the host tells that no tray shows the icon
  const controls = document.createElement("div");
  controls.className = "window-controls";
  controls.append(
    quit,
    controlButton("minimize", "Minimise", "\u2013",
      () => call.ipc_invoke({ channel: "window-controls:minimize", payload: null })),
    maximize,
    close,
  );
  bar.append(controls);
  followTray(close, quit);
  followMaximised(maximize);
  foldNavigation(bar, bar.querySelector(".tabs"));

  // A press on the bar becomes a move of the window once the pointer moves
  // on; the window manager then takes the pointer until the release.
  let press = null;
  bar.addEventListener("mousedown", (event) => {
    press = onBar(event) && event.detail === 1 ? { x: event.screenX, y: event.screenY } : null;
  });
  document.addEventListener("mousemove", (event) => {
    if (!press) return;
    if ((event.buttons & 1) === 0) {
      press = null;
      return;
    }
    if (Math.hypot(event.screenX - press.x, event.screenY - press.y) < DRAG_THRESHOLD_PX) return;
    press = null;
    call.window_start_drag().catch((error) => console.error(error));
  });
  document.addEventListener("mouseup", () => { press = null; });
  bar.addEventListener("dblclick", (event) => {
    if (!event.target.closest("a, button, input")) call.window_toggle_maximize().catch((error) => console.error(error));
  });

  for (const direction of edges) {
    const edge = document.createElement("div");
    edge.className = "resize-edge";
    edge.dataset.direction = direction;
    edge.addEventListener("mousedown", (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      startResizeDragging(direction).catch((error) => console.error(error));
    });
    document.body.append(edge);
  }
}
