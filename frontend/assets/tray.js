// The tray icon's menu in the page's words, and its "Check for updates".
import { call, on } from "./host.js";
import { showNotice } from "./notice.js";

const labels = { open: "Open Plexa", update: "Check for updates", quit: "Quit Plexa" };

export async function startTray() {
  await on("tray:check-update", () => showNotice("Update checks come with the updater."));
  try {
    await call.tray_labels(labels);
  } catch (error) {
    console.warn(`tray_labels: ${error}`);
  }
}
