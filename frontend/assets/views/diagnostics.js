// Diagnostics: who the host is, whether the page policy holds, and the
// host's status snapshot: the current one at once, then every change.
import { call } from "../host.js";
import { bundleCard } from "./bundle_card.js";
import { card, fact } from "./card.js";
import { webApiCard } from "./device.js";
import { phaseText } from "../phases.js";
import { describePolicy, pagePolicy } from "../policy.js";
import { latestStatus, onStatus, readStatus } from "../status.js";

const statusFields = [
  ["clientRunning", "League client running"],
  ["lockfilePath", "Lockfile"],
  ["lcu", "League connection"],
  ["lcuError", "Connection error"],
  ["gameflowPhase", "Game phase"],
  ["liveClient", "Live game data"],
  ["liveClientError", "Live data error"],
  ["lastUpdate", "Last change"],
];

function shown(key, snapshot) {
  const value = snapshot[key];
  if (key === "gameflowPhase") return snapshot.clientRunning ? phaseText(value) : "—";
  if (value === null || value === undefined) return "—";
  if (typeof value === "boolean") return value ? "yes" : "no";
  // The host stamps its first change; until then there is no time to show.
  if (key === "lastUpdate") return value > 0 ? new Date(value).toLocaleTimeString() : "—";
  return String(value);
}

// The lockfile the League connection found in its last look, from its own
// record (the status snapshot carries no path).
async function lockfileText() {
  const league = JSON.parse(await call.diag_report()).leagueClient ?? {};
  if (league.lockfile_path) return league.lockfile_path;
  return league.state ? "none found" : "—";
}

function mount(outlet) {
  const host = card("Host");
  const versionEl = fact(host.list, "Version");
  const policyEl = fact(host.list, "Page policy");
  const policy = pagePolicy();
  policyEl.textContent = describePolicy(policy);
  policyEl.classList.add(policy.inlineScriptBlocked && policy.inlineStyleApplied ? "ok" : "bad");
  call.app_version().then(
    (version) => { versionEl.textContent = version; },
    (error) => { versionEl.textContent = `unavailable: ${error}`; versionEl.classList.add("bad"); },
  );

  const status = card("Status");
  const note = document.createElement("p");
  note.className = "muted";
  note.textContent = "Reading the host's status…";
  const cells = new Map(statusFields.map(([key, label]) => [key, fact(status.list, label)]));
  status.section.insertBefore(note, status.list);

  let lockfileAsked = 0;
  function showLockfile() {
    const asked = ++lockfileAsked;
    lockfileText().then(
      (text) => { if (asked === lockfileAsked) cells.get("lockfilePath").textContent = text; },
      (error) => { if (asked === lockfileAsked) cells.get("lockfilePath").textContent = `unavailable: ${error}`; },
    );
  }
  function render(snapshot) {
    note.hidden = snapshot !== null;
    for (const [key] of statusFields) {
      if (key !== "lockfilePath") cells.get(key).textContent = snapshot ? shown(key, snapshot) : "—";
    }
    showLockfile();
  }
  render(latestStatus());

  const bundle = bundleCard();
  outlet.append(host.section, status.section, bundle.section, webApiCard());
  const stopStatus = onStatus(render);
  readStatus().catch((error) => {
    if (latestStatus()) return;
    note.textContent = `The host's status is unavailable: ${error}`;
    note.classList.add("bad");
  });
  return () => {
    stopStatus();
    bundle.stop();
  };
}

export default { mount };
