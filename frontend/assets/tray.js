// The tray icon's menu in the page's words ("Check for updates" is
// answered by the updates module).
import { call } from "./host.js";

const labels = { open: "Open Plexa", update: "Check for updates", quit: "Quit Plexa" };

export async function startTray() {
  try {
    await call.tray_labels(labels);
  } catch (error) {
    console.warn(`tray_labels: ${error}`);
  }
}
