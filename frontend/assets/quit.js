// The page's part of quitting: the host announces `app:before-quit` and
// waits a moment (2.5 s) for `quit_ready` before it closes the window. The
// page keeps nothing that must be written down first, and it never asks for
// an update to be installed on the way out: there is no updater yet.
import { call, on } from "./host.js";

export function answerQuit() {
  return on("app:before-quit", () => {
    call.quit_ready({ update: false }).catch((error) => console.warn(`quit_ready: ${error}`));
  });
}
