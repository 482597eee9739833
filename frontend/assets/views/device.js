// This installation's identity (settings) and a status call to the web API
// through the host's proxy (diagnostics).
import { call } from "../host.js";
import { API_HOST } from "../api.js";
import { card, fact } from "./card.js";

// The device id and name the host signs requests with.
export function deviceCard() {
  const { section, list } = card("This device");
  const idEl = fact(list, "Device id");
  const nameEl = fact(list, "Name");
  call.device_identity().then(
    (identity) => {
      idEl.textContent = identity.deviceId;
      nameEl.textContent = identity.name || "—";
    },
    (error) => {
      idEl.textContent = `unavailable: ${error}`;
      idEl.classList.add("bad");
    },
  );
  return section;
}

// One GET of the web API's status through pl_http, again on request.
export function webApiCard() {
  const { section, list } = card("Web API");
  const hostEl = fact(list, "Host");
  const statusEl = fact(list, "Status call");
  hostEl.textContent = API_HOST;
  const again = document.createElement("button");
  again.type = "button";
  again.textContent = "Check again";
  section.append(again);

  async function check() {
    again.disabled = true;
    statusEl.className = "";
    statusEl.textContent = "asking…";
    const started = performance.now();
    try {
      const answer = await call.pl_http({ req: { method: "GET", url: `https://${API_HOST}/v1/status` } });
      const ms = Math.round(performance.now() - started);
      statusEl.textContent = `HTTP ${answer.status} in ${ms} ms`;
      statusEl.classList.add(answer.status >= 200 && answer.status < 300 ? "ok" : "bad");
    } catch (error) {
      statusEl.textContent = String(error);
      statusEl.classList.add("bad");
    } finally {
      again.disabled = false;
    }
  }
  again.addEventListener("click", check);
  check();
  return section;
}
