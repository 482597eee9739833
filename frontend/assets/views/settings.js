// Settings: whether Plexa starts when the user signs in to the desktop. The
// switch shows the state the host reads back, so a change the host could
// not make shows as not made.
import { call } from "../host.js";
import { deviceCard } from "./device.js";

const readChannel = "vorta-diag:getStartOnLogin";
const setChannel = "vorta-diag:setStartOnLogin";

function mount(outlet) {
  const section = document.createElement("section");
  section.className = "card";
  section.innerHTML = `
    <h1>Settings</h1>
    <label class="switch">
      <input type="checkbox" role="switch" disabled>
      <span class="switch-track" aria-hidden="true"></span>
      <span>Start Plexa when I sign in</span>
    </label>
    <p class="muted" hidden></p>`;
  outlet.append(section, deviceCard());
  const toggle = section.querySelector("input");
  const note = section.querySelector("p");
  let stopped = false;

  function show(on, problem = "") {
    if (stopped) return;
    toggle.checked = on;
    toggle.disabled = false;
    note.textContent = problem;
    note.hidden = !problem;
    note.classList.toggle("bad", Boolean(problem));
  }

  async function ask(channel, payload) {
    try {
      const on = await call.ipc_invoke({ channel, payload });
      show(on, payload !== null && on !== payload ? "Start at sign-in could not be changed; the log says why." : "");
    } catch (error) {
      show(toggle.checked, `Start at sign-in is unavailable: ${error}`);
    }
  }

  toggle.addEventListener("change", () => {
    toggle.disabled = true;
    ask(setChannel, toggle.checked);
  });
  ask(readChannel, null);
  return () => { stopped = true; };
}

export default { mount };
