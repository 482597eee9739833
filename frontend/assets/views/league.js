// The League client connection: whether the host is connected to the client,
// the game-flow phase, and whether a champion select is on, as the host's
// League events tell it, with the lobby line form during champion select. On
// opening, the host replays its current state.
import { call, on } from "../host.js";
import { lobbyLineForm } from "../lobby_line.js";
import { card, fact } from "./card.js";

function mount(outlet) {
  const { section, list } = card("League client");
  const connectedEl = fact(list, "Connection");
  const phaseEl = fact(list, "Game phase");
  const champSelectEl = fact(list, "Champion select");
  const iconsEl = fact(list, "Champions");
  iconsEl.className = "icons";
  const note = document.createElement("p");
  note.className = "muted";
  section.append(note);
  const lobbyLine = lobbyLineForm();
  outlet.append(section, lobbyLine.section);

  function showConnected({ connected }) {
    connectedEl.textContent = connected ? "connected" : "not connected";
    connectedEl.classList.toggle("ok", connected);
    connectedEl.classList.toggle("bad", !connected);
    if (connected) return;
    champSelectEl.textContent = "—";
    lobbyLine.hide();
  }
  function showPhase({ phase }) {
    phaseEl.textContent = phase;
    if (phase === "ChampSelect") return;
    champSelectEl.textContent = "—";
    lobbyLine.hide();
  }
  function showChampSelect({ session }) {
    const cells = session && Array.isArray(session.myTeam) ? session.myTeam.length : 0;
    champSelectEl.textContent = cells ? `on, ${cells} in the team` : "on";
    showChampions(session);
    lobbyLine.show(session);
  }

  // The team's champions through the asset scheme, by the names the client
  // gives (alias names are Data Dragon's image names).
  function showChampions(session) {
    const names = (session && Array.isArray(session.myTeam) ? session.myTeam : [])
      .map((member) => member && member.championAlias)
      .filter((alias) => typeof alias === "string" && /^[A-Za-z0-9]{1,40}$/.test(alias));
    iconsEl.replaceChildren(...names.map((alias) => {
      const img = document.createElement("img");
      img.alt = alias;
      img.src = `plasset://localhost/icons/champion/${alias}.png`;
      img.addEventListener("error", () => img.remove());
      return img;
    }));
    if (!names.length) iconsEl.textContent = "—";
  }

  const listening = Promise.all([
    on("lcu:status", showConnected),
    on("lcu:gameflow", showPhase),
    on("lcu:champselect", showChampSelect),
  ]);
  listening
    .then(() => call.lcu_resync())
    .catch((error) => {
      note.textContent = `The host's League state is unavailable: ${error}`;
      note.classList.add("bad");
    });

  return () => {
    listening.then((stops) => stops.forEach((stop) => stop()), () => {});
  };
}

export default { mount };
