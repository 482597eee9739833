// The main page: starts the views and tells the host's log what it found.
// The overlay panels show this same page at a route of their own, and get
// the panel's page instead.
import { startAdRail } from "./ads.js";
import { startBundle } from "./bundle.js";
import { startHeartbeat } from "./heartbeat.js";
import { call } from "./host.js";
import { reportLiveStatus } from "./live.js";
import { startInGame } from "./ingame.js";
import { isPanelRoute } from "./ingame_rules.js";
import { followGameForPerf } from "./perf_game.js";
import { describePolicy, pagePolicy } from "./policy.js";
import { answerQuit } from "./quit.js";
import { startRouter } from "./router.js";
import { watchStatus } from "./status.js";
import { startTitleBar } from "./titlebar.js";
import { startTray } from "./tray.js";
import { startUpdates } from "./update.js";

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
  const [host, , , , , , , , , , bundle] = await Promise.all([
    hostVersion(), answerQuit(), watchStatus(), startTray(), startUpdates(), reportLiveStatus(), followGameForPerf(),
    startInGame(), startRouter(tabs, view),
    startAdRail(document.getElementById("ad-rail")).catch((error) => console.warn(error)),
    startBundle().catch((error) => `bundle unavailable (${error})`),
  ]);
  const page = location.pathname.replace(/^\//, "") + location.hash;
  await call.log_line({ line: `main page ready at ${page}: ${host}, ${bundle}, ${describePolicy(pagePolicy())}` });
}

const route = location.hash.replace(/^#/, "");
if (isPanelRoute(route)) {
  import("./panel.js").then(({ startPanel }) => startPanel(route)).catch((error) => console.error(error));
} else {
  startHeartbeat();
  startTitleBar(document.getElementById("title-bar"));
  start().catch((error) => console.error(error));
}
