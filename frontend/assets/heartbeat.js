// The main page's heartbeat. The host reloads a main page that stops calling
// `watchdog_beat`; each beat brings back the incident reports the host's
// watchdog queued since the last one, which the page keeps for its
// diagnostics (the newest 100).
import { call } from "./host.js";

const BEAT_EVERY_MS = 5000;
const REPORTS_KEPT = 100;
const reports = [];

async function beat() {
  try {
    reports.push(...(await call.watchdog_beat()));
    reports.splice(0, Math.max(0, reports.length - REPORTS_KEPT));
  } catch (error) {
    console.warn(`watchdog_beat: ${error}`);
  }
}

// Reports as {kind, title, detail}, oldest first.
export const watchdogReports = () => reports.slice();

// Beats once now, then every 5 s.
export function startHeartbeat() {
  beat();
  setInterval(beat, BEAT_EVERY_MS);
}
