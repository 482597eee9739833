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

// The proxy's refusal in a build made without the production keys: no call
// of this build can ever be signed.
const NO_SIGNING_KEY = "this build has no request-signing key";

// One GET of the web API's status through pl_http, again on request.
export function webApiCard() {
  const { section, list } = card("Web API");
  const hostEl = fact(list, "Host");
  const statusEl = fact(list, "Status call");
  hostEl.textContent = API_HOST;
  const again = document.createElement("button");
  again.type = "button";
  again.className = "button";
  again.textContent = "Check again";
  section.append(again);

  // Said once, as a fact of the build rather than a failure; asking again
  // would change nothing.
  function withoutKeys() {
    statusEl.textContent = "not in this build";
    const note = document.createElement("p");
    note.className = "muted";
    note.textContent = "This build was made without the production keys: it makes no calls to the product's web API.";
    again.replaceWith(note);
  }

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
      if (String(error).endsWith(NO_SIGNING_KEY)) return withoutKeys();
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
