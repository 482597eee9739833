// The web bundle this page belongs to: it reports its own version to the
// host, checks for a newer bundle at start and after a wake, downloads it
// with progress, and offers "Restart to update" once one is ready. The state
// is shared with the diagnostics card.
import { call, on } from "./host.js";

const watchers = new Set();
export const bundleState = { info: null, progress: null, busy: "", error: "", ready: false };

function changed() {
  for (const watcher of watchers) watcher(bundleState);
}

// Calls watcher(state) on every change; returns a function that stops it.
export function onBundle(watcher) {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

// A published bundle names its version in bundle-version.js (written by
// scripts/publish-bundle); the built-in pages have none and carry the host's
// own version.
async function pageVersion() {
  try {
    const { version } = await import("./bundle-version.js");
    if (typeof version === "string") return version;
  } catch {
    // the built-in pages
  }
  return call.app_version();
}

export async function refreshInfo() {
  bundleState.info = await call.web_bundle_info();
  changed();
  return bundleState.info;
}

async function step(name, work) {
  bundleState.busy = name;
  bundleState.error = "";
  changed();
  try {
    return await work();
  } catch (error) {
    bundleState.error = String(error);
    throw error;
  } finally {
    bundleState.busy = "";
    await refreshInfo().catch(() => {});
  }
}

export const checkBundle = () => step("checking", () => call.web_bundle_check());
export const pauseBundle = () => call.web_bundle_pause().finally(() => refreshInfo().catch(() => {}));

export function downloadBundle() {
  return step("downloading", async () => {
    const version = await call.web_bundle_download();
    bundleState.ready = true;
    showBanner(version);
    return version;
  });
}

export const switchBundle = (why = "player") => step("switching", () => call.web_bundle_switch_now({ why }));

// Checks, and downloads when the answer says so. A page that is not on screen
// switches at once; otherwise the banner waits for the player.
async function checkAndDownload() {
  const answer = await checkBundle();
  if (!answer.download) return;
  await downloadBundle();
  await call.web_bundle_apply().catch(() => {});
}

function showBanner(version) {
  const banner = document.getElementById("bundle-banner");
  if (!banner) return;
  banner.querySelector("span").textContent = `Plexa ${version} is ready.`;
  banner.hidden = false;
}

export async function startBundle() {
  const version = await pageVersion();
  const ready = await call.web_bundle_ready({ version }).catch((error) => ({ error: String(error) }));
  await on("bundle:progress", (progress) => {
    bundleState.progress = progress;
    changed();
  });
  await on("update:wake", () => checkAndDownload().catch(() => {}));
  document.getElementById("bundle-restart")?.addEventListener("click", () => switchBundle("player").catch(() => {}));
  await refreshInfo().catch(() => {});
  checkAndDownload().catch(() => {});
  return `bundle ${version}${ready.error ? ` (${ready.error})` : ""}`;
}
