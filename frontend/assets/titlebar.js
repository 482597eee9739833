// The frameless main window's title bar and edges: the bar moves the window
// (a double click maximises or restores it), its buttons minimise, maximise
// or restore, and close to the tray as the window's own close does (or
// minimise, where no tray shows the icon to come back by); the edges and
// corners resize it.
import { call, on, startResizeDragging } from "./host.js";

const edges = ["North", "South", "East", "West", "NorthEast", "NorthWest", "SouthEast", "SouthWest"];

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
// the icon, else the host minimises it.
function followTray(close) {
  const tell = ({ shown }) => describe(close, shown ? "Close to the tray" : "Minimise (no tray here to close to)");
  on("tray:state", tell).catch((error) => console.warn(`tray:state: ${error}`));
  call.ipc_invoke({ channel: "window-controls:closesToTray", payload: null })
    .then((shown) => tell({ shown }), (error) => console.warn(`closesToTray: ${error}`));
}

export function startTitleBar(bar) {
  const close = controlButton("close", "Close to the tray", "\u2715", () => call.window_to_tray());
  const controls = document.createElement("div");
  controls.className = "window-controls";
  controls.append(
    controlButton("minimize", "Minimise", "\u2013",
      () => call.ipc_invoke({ channel: "window-controls:minimize", payload: null })),
    controlButton("maximize", "Maximise or restore", "\u25a1", () => call.window_toggle_maximize()),
    close,
  );
  bar.append(controls);
  followTray(close);

  bar.addEventListener("mousedown", (event) => {
    if (!onBar(event) || event.detail > 1) return;
    call.window_start_drag().catch((error) => console.error(error));
  });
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
