// The main page: starts the views and tells the host's log what it found.
import { startHeartbeat } from "./heartbeat.js";
import { call } from "./host.js";
import { reportLiveStatus } from "./live.js";
import { followGameForPerf } from "./perf_game.js";
import { describePolicy, pagePolicy } from "./policy.js";
import { answerQuit } from "./quit.js";
import { startRouter } from "./router.js";
import { watchStatus } from "./status.js";
import { startTray } from "./tray.js";

async function hostVersion() {
  const versionEl = document.getElementById("version");
  try {
    const version = await call.app_version();
    versionEl.textContent = `v${version}`;
    return `host ${version}`;
  } catch (error) {
    versionEl.textContent = "host unavailable";
    return `host unavailable (${error})`;
  }
}

async function start() {
  const tabs = document.getElementById("tabs");
  const view = document.getElementById("view");
  const [host] = await Promise.all([
    hostVersion(), answerQuit(), watchStatus(), startTray(), reportLiveStatus(), followGameForPerf(), startRouter(tabs, view),
  ]);
  const page = location.pathname.replace(/^\//, "") + location.hash;
  await call.log_line({ line: `main page ready at ${page}: ${host}, ${describePolicy(pagePolicy())}` });
}

startHeartbeat();
start().catch((error) => console.error(error));
