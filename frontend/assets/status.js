// The host's status snapshot, kept for every view: read from the host when a
// view asks (`readStatus`) and followed through the event `vorta-diag:status`,
// which the host sends on every change. The newer of the two wins.
import { call, on } from "./host.js";

let latest = null;
const watchers = new Set();

function publish(snapshot) {
  if (latest && snapshot.lastUpdate < latest.lastUpdate) return;
  latest = snapshot;
  for (const watcher of watchers) watcher(snapshot);
}

export function watchStatus() {
  return on("vorta-diag:status", publish);
}

// Asks the host for its current snapshot; resolves once it is published.
export async function readStatus() {
  publish(await call.ipc_invoke({ channel: "vorta-diag:getStatus", payload: null }));
}

export const latestStatus = () => latest;

// Calls watcher(snapshot) on every change; returns a function that stops it.
export function onStatus(watcher) {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}
