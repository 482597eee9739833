// An overlay panel's own page: a see-through plate with the panel's title on
// its move bar and a resize corner. While the panel takes the mouse, a press
// on the bar has the host move the panel (`overlay_drag`) and a press on the
// corner resizes it; during a Tab hold the host's grip window does the same
// and reports corner presses as "native-overlay:hand". Sizes are the main
// page's to keep, so the corner's movement goes to it over the core bridge.
// Its hint says to hold Tab while the main page's hold-Tab listener is on,
// else where to turn the listener on.
import { call, followState, on } from "./host.js";
import {
  HOLD_TAB_CHANNEL, HOLD_TAB_SWITCH, OVERLAY_STATE_CHANNEL, RESIZE_CHANNEL, surfaceInfo, surfaceOfRoute,
} from "./ingame_rules.js";

// Sends the corner's movement in order, one call at a time; moves that pile
// up while a call runs are folded into the latest.
function resizeSender() {
  const queue = [];
  let sending = false;
  async function drain() {
    sending = true;
    while (queue.length) {
      const payload = queue.shift();
      await call.core_forward({ channel: RESIZE_CHANNEL, payload })
        .catch((error) => console.warn(`resize: ${error}`));
    }
    sending = false;
  }
  return (phase, dx, dy) => {
    const last = queue[queue.length - 1];
    if (phase === "move" && last && last.phase === "move") queue.pop();
    queue.push({ phase, dx, dy });
    if (!sending) drain();
  };
}

function holdTabHint(listening) {
  return listening ? "Hold Tab to move or resize this panel."
    : `To move or resize this panel with Tab, turn on \u201c${HOLD_TAB_SWITCH}\u201d in Plexa's In game view.`;
}

// The main page answers whether its hold-Tab listener is on, and tells each
// change.
function followHoldTab(hint, label) {
  followState(OVERLAY_STATE_CHANNEL, (overlay) => (typeof overlay?.holdTab === "boolean" ? overlay.holdTab : undefined),
    () => call.core_forward({ channel: HOLD_TAB_CHANNEL, payload: null }),
    (listening) => { hint.textContent = holdTabHint(listening === true); }, { target: label });
}

function element(tag, className, text = "") {
  const made = document.createElement(tag);
  made.className = className;
  made.textContent = text;
  return made;
}

export function startPanel(route) {
  const surface = surfaceOfRoute(route);
  const title = surfaceInfo(surface)?.title ?? "Plexa";
  const label = `overlay-${surface}`;
  const bar = element("div", "move-bar");
  bar.append(element("span", "panel-title", title));
  const corner = element("div", "resize-corner");
  corner.title = "Resize";
  const plate = element("div", "plate");
  const hint = element("p", "panel-hint muted", holdTabHint(false));
  plate.append(bar, hint, corner);
  document.body.replaceChildren(plate);
  document.body.className = "panel-page";
  document.title = title;
  // Until the host says otherwise, the page's own visibility tells.
  document.body.dataset.visible = String(document.visibilityState === "visible");

  const resize = resizeSender();
  const announce = () => call.overlay_title({ title }).catch((error) => console.warn(`overlay_title: ${error}`));

  bar.addEventListener("mousedown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    call.overlay_drag().catch((error) => console.warn(`overlay_drag: ${error}`));
  });

  // The corner under the page's own pointer: measured on the screen, since
  // the window grows under it.
  corner.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    corner.setPointerCapture(event.pointerId);
    const start = { x: event.screenX, y: event.screenY };
    const delta = (moved) => [moved.screenX - start.x, moved.screenY - start.y];
    resize("down", 0, 0);
    const move = (moved) => resize("move", ...delta(moved));
    const up = (released) => {
      corner.removeEventListener("pointermove", move);
      corner.removeEventListener("pointerup", up);
      corner.removeEventListener("pointercancel", up);
      resize("up", ...delta(released));
    };
    corner.addEventListener("pointermove", move);
    corner.addEventListener("pointerup", up);
    corner.addEventListener("pointercancel", up);
  });

  // The grip's corner during a Tab hold: points relative to the window's
  // corner at the press, in the page's pixels.
  let handStart = null;
  on("native-overlay:hand", ({ phase, x, y }) => {
    if (phase === "down") {
      handStart = { x, y };
      resize("down", 0, 0);
    } else if (handStart && (phase === "move" || phase === "up")) {
      resize(phase, x - handStart.x, y - handStart.y);
      if (phase === "up") handStart = null;
    }
  }, { target: label });

  on("native:visible", ({ on: visible }) => {
    document.body.dataset.visible = String(visible);
    if (visible) announce();
  }, { target: label });
  announce();
  followHoldTab(hint, label);
}
