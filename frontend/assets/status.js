// The host's status snapshot as the event `vorta-diag:status` delivers it,
// kept for every view. The page hears of it only when it changes, so there is
// none until the first change after the page loaded.
import { on } from "./host.js";

let latest = null;
const watchers = new Set();

export function watchStatus() {
  return on("vorta-diag:status", (snapshot) => {
    latest = snapshot;
    for (const watcher of watchers) watcher(snapshot);
  });
}

export const latestStatus = () => latest;

// Calls watcher(snapshot) on every change; returns a function that stops it.
export function onStatus(watcher) {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}
