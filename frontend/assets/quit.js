// The page's part of quitting: the host announces `app:before-quit` and
// waits a moment (2.5 s) for `quit_ready` before it closes the window. The
// page keeps nothing that must be written down first; it asks for a waiting
// update to be installed when the user chose "Install when I quit".
import { call, on } from "./host.js";
import { wantsInstallAtQuit } from "./update.js";

export function answerQuit() {
  return on("app:before-quit", () => {
    call.quit_ready({ update: wantsInstallAtQuit() }).catch((error) => console.warn(`quit_ready: ${error}`));
  });
}
