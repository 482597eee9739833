// The diagnostics card of the web bundles: what runs, what the state holds,
// the last refusal, and the check, download, pause and switch actions.
import { bundleState, checkBundle, downloadBundle, onBundle, pauseBundle, refreshInfo, switchBundle } from "../bundle.js";
import { card, fact } from "./card.js";

const fields = [
  ["running", "Running"],
  ["source", "Source"],
  ["channel", "Channel"],
  ["shell", "Shell"],
  ["current", "Current"],
  ["staged", "Staged"],
  ["feedSeq", "Feed sequence"],
  ["readyMs", "Ready times (ms)"],
  ["bad", "Bad on this PC"],
  ["lastRefusal", "Last refusal"],
];

function shown(key, value) {
  if (value === null || value === undefined) return "—";
  if (key === "readyMs") return value.length ? value.join(", ") : "—";
  if (key === "bad") {
    const entries = Object.entries(value);
    return entries.length ? entries.map(([version, reason]) => `${version}: ${reason}`).join("; ") : "—";
  }
  return String(value);
}

export function bundleCard() {
  const { section, list } = card("Web bundle");
  const cells = new Map(fields.map(([key, label]) => [key, fact(list, label)]));
  const activity = fact(list, "Activity");
  const actions = document.createElement("div");
  actions.className = "actions";
  const buttons = [
    ["Check", () => checkBundle()],
    ["Download", () => downloadBundle()],
    ["Pause", () => pauseBundle()],
    ["Switch", () => switchBundle("player")],
  ].map(([label, action]) => {
    const button = document.createElement("button");
    button.className = "button";
    button.type = "button";
    button.textContent = label;
    button.addEventListener("click", () => action().catch(() => {}));
    return button;
  });
  actions.append(...buttons);
  section.append(actions);

  function render(state) {
    const info = state.info;
    if (info && info.state === "off") {
      cells.get("running").textContent = "built-in pages (web bundles off)";
    } else {
      for (const [key] of fields) cells.get(key).textContent = info ? shown(key, info[key]) : "—";
    }
    const progress = state.progress ? ` ${state.progress.done} of ${state.progress.total} bytes` : "";
    activity.textContent = state.busy ? `${state.busy}${progress}` : state.error || (state.ready ? "ready to switch" : "idle");
    activity.classList.toggle("bad", Boolean(state.error));
  }
  render(bundleState);
  refreshInfo().catch(() => {});
  return { section, stop: onBundle(render) };
}
