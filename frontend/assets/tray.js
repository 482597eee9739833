// The tray icon's menu in the page's words ("Check for updates" is
// answered by the updates module), and what closing the main window does:
// while a tray shows the icon it hides the window there, else the host
// minimises it, as there is no icon to bring it back by. Without a tray the
// window itself offers the tray's Quit: Ctrl+Q (the host's) and the title
// bar's "Quit Plexa".
import { call, followState } from "./host.js";

export const labels = { open: "Open Plexa", update: "Check for updates", quit: "Quit Plexa" };

export async function startTray() {
  try {
    await call.tray_labels(labels);
  } catch (error) {
    console.warn(`tray_labels: ${error}`);
  }
}

const trayWatchers = new Set();
let closesToTray = null;  // unknown until the host tells
let following = false;

function heard(shown) {
  closesToTray = shown;
  for (const watcher of trayWatchers) watcher(shown);
}

// Calls `watcher(closesToTray)` once the host has told, and on every change;
// answers the unsubscribe.
export function watchClosesToTray(watcher) {
  trayWatchers.add(watcher);
  if (closesToTray !== null) watcher(closesToTray);
  if (!following) {
    following = true;
    followState("tray:state", ({ shown }) => shown,
      () => call.ipc_invoke({ channel: "window-controls:closesToTray", payload: null }), heard);
  }
  return () => trayWatchers.delete(watcher);
}
