// The status log: the host's last lines, oldest first, read again every few
// seconds while the view is shown.
import { call } from "../host.js";

const refreshEveryMs = 5000;

function mount(outlet) {
  const section = document.createElement("section");
  section.className = "card";
  const heading = document.createElement("h1");
  heading.textContent = "Status log";
  const note = document.createElement("p");
  note.className = "muted";
  note.textContent = "Reading the log…";
  const refresh = document.createElement("button");
  refresh.className = "button";
  refresh.type = "button";
  refresh.textContent = "Refresh";
  const lines = document.createElement("pre");
  // Lines are the host's and the pages' own words: shown as text, wrapped.
  lines.style.whiteSpace = "pre-wrap";
  lines.style.overflowWrap = "anywhere";
  section.append(heading, note, refresh, lines);
  outlet.append(section);

  let stopped = false;
  async function load() {
    try {
      const log = await call.ipc_invoke({ channel: "vorta-diag:getLog", payload: null });
      if (stopped) return;
      lines.textContent = log.join("\n");
      note.textContent = `${log.length} lines, oldest first`;
      note.classList.remove("bad");
    } catch (error) {
      if (stopped) return;
      note.textContent = `The log is unavailable: ${error}`;
      note.classList.add("bad");
    }
  }

  refresh.addEventListener("click", load);
  load();
  const timer = setInterval(load, refreshEveryMs);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

export default { mount };
