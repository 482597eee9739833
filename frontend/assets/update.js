// Updates: the page checks the release feed at start, when the tray's
// "Check for updates" is picked and when the PC wakes; a found version is
// offered with Download, a progress bar (indeterminate while the size is
// unknown) and Pause, then "Restart to update" or "Install when I quit".
// After an update the first start says once what changed.
import { call, on } from "./host.js";
import { showNotice } from "./notice.js";

let bar = null;
let found = null;
let installAtQuit = false;

// Whether the page asks the host to install the waiting update on quit.
export function wantsInstallAtQuit() {
  return installAtQuit;
}

function button(text, action) {
  const element = document.createElement("button");
  element.type = "button";
  element.className = "update-action";
  element.textContent = text;
  element.addEventListener("click", action);
  return element;
}

function show(text, ...parts) {
  if (!bar) {
    bar = document.createElement("div");
    bar.className = "update-bar";
    bar.setAttribute("role", "status");
    document.body.append(bar);
  }
  const label = document.createElement("span");
  label.className = "update-text";
  label.textContent = text;
  bar.replaceChildren(label, ...parts);
  bar.hidden = false;
}

function hide() {
  if (bar) bar.hidden = true;
}

function currentTab() {
  const route = location.hash.replace(/^#\/?/, "").split(/[/?]/)[0];
  return route || null;
}

function restartButton(version) {
  return button("Restart to update", () => {
    call.update_install({ tab: currentTab() }).catch((error) => show(`The update did not start: ${error}`,
      button("Try again", () => offerInstall(version))));
  });
}

function offerInstall(version) {
  show(
    `Plexa ${version} is ready.`,
    button("Install when I quit", () => {
      installAtQuit = true;
      show(`Plexa ${version} installs when you quit.`, restartButton(version));
    }),
    restartButton(version),
  );
}

async function download(version) {
  const progress = document.createElement("progress");
  progress.className = "update-progress";
  show(`Downloading Plexa ${version}…`, progress, button("Pause", () => call.update_pause()));
  try {
    await call.update_download();
    call.log_line({ line: `update ${version} downloaded` }).catch(() => {});
    offerInstall(version);
  } catch (error) {
    if (String(error) === "paused") {
      offer(version, "Download paused.");
    } else {
      offer(version, `The download failed: ${error}`);
    }
  }
}

function offer(version, note = "") {
  show(`${note ? `${note} ` : ""}Plexa ${version} is available.`, button("Download", () => download(version)));
}

export async function checkForUpdate(fromUser = false) {
  try {
    const answer = await call.update_check();
    // A choice to install at quit was made for the version found before.
    if (answer.available) {
      if (found !== answer.version) {
        installAtQuit = false;
        offer(answer.version);
      }
      found = answer.version;
    } else {
      found = null;
      installAtQuit = false;
      hide();
      if (fromUser) showNotice("Plexa is up to date.");
    }
  } catch (error) {
    if (fromUser) showNotice(`The update check failed: ${error}`);
  }
}

async function sayResumed() {
  try {
    const info = await call.update_resumed();
    if (!info) return;
    showNotice(`Plexa updated from ${info.from} to ${info.to}.`);
    if (info.tab) location.hash = `#/${info.tab}`;
  } catch (error) {
    console.warn(`update_resumed: ${error}`);
  }
}

export async function startUpdates() {
  await on("update:progress", ({ done, total }) => {
    const progress = bar && bar.querySelector("progress");
    if (!progress) return;
    if (total === null) {
      progress.removeAttribute("value");
    } else {
      progress.max = total;
      progress.value = done;
    }
  });
  await on("tray:check-update", () => checkForUpdate(true));
  await on("update:wake", () => checkForUpdate());
  await sayResumed();
  checkForUpdate();
}
