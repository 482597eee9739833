// The League client connection: whether the host is connected to the client,
// the game-flow phase, the signed-in summoner's ranks, and whether a champion
// select is on, as the host's League events tell it, with the lobby line form
// during champion select. On opening, the host replays its current state; a
// change of the ranks shows as the client announces it.
import { call, on } from "../host.js";
import { lobbyLineForm } from "../lobby_line.js";
import { phaseText } from "../phases.js";
import { card, fact } from "./card.js";

const apexTiers = ["master", "grandmaster", "challenger"];
const tiers = ["iron", "bronze", "silver", "gold", "platinum", "emerald", "diamond", ...apexTiers];

function mount(outlet) {
  const { section, list } = card("League client");
  const connectedEl = fact(list, "Connection");
  const phaseEl = fact(list, "Game phase");
  const soloEl = fact(list, "Solo/Duo rank");
  const flexEl = fact(list, "Flex rank");
  const champSelectEl = fact(list, "Champion select");
  const iconsEl = fact(list, "Champions");
  iconsEl.className = soloEl.className = flexEl.className = "icons";
  const note = document.createElement("p");
  note.className = "muted";
  section.append(note);
  const lobbyLine = lobbyLineForm();
  let ranksAsked = 0;
  let isConnected = false;
  outlet.append(section, lobbyLine.section);

  function showConnected({ connected }) {
    isConnected = connected;
    connectedEl.textContent = connected ? "connected" : "not connected";
    connectedEl.classList.toggle("ok", connected);
    connectedEl.classList.toggle("bad", !connected);
    if (connected) {
      showRanks();
      return;
    }
    ranksAsked += 1;
    phaseEl.textContent = soloEl.textContent = flexEl.textContent = "—";
    endChampSelect();
  }
  function endChampSelect() {
    champSelectEl.textContent = iconsEl.textContent = "—";
    lobbyLine.hide();
  }
  // Without the client there is no phase: the host still replays the last
  // one it heard.
  function showPhase({ phase }) {
    if (!isConnected) return;
    phaseEl.textContent = phaseText(phase);
    // A finished game may have moved the ranks.
    if (isConnected && (phase === "EndOfGame" || phase === "None")) showRanks();
    if (phase !== "ChampSelect") endChampSelect();
  }
  function showChampSelect({ session }) {
    const cells = session && Array.isArray(session.myTeam) ? session.myTeam.length : 0;
    champSelectEl.textContent = cells ? `on, ${cells} in the team` : "on";
    showChampions(session);
    lobbyLine.show(session);
  }

  // The team's champions through the asset scheme, by the names the client
  // gives (alias names are Data Dragon's image names). An icon that does not
  // load leaves the row; a row left empty says so.
  function showChampions(session) {
    const names = (session && Array.isArray(session.myTeam) ? session.myTeam : [])
      .map((member) => member && member.championAlias)
      .filter((alias) => typeof alias === "string" && /^[A-Za-z0-9]{1,40}$/.test(alias));
    iconsEl.replaceChildren(...names.map((alias) => {
      const img = document.createElement("img");
      img.alt = alias;
      img.src = `plasset://localhost/icons/champion/${alias}.png`;
      img.addEventListener("error", () => {
        img.remove();
        if (!iconsEl.childElementCount) iconsEl.textContent = "—";
      });
      return img;
    }));
    if (!names.length) iconsEl.textContent = "—";
  }

  // The ranks of the signed-in summoner as the client keeps them, each with
  // its tier's emblem through the asset scheme (the pages' own emblems, or a
  // live bundle's). Only the answer to the latest question is shown.
  async function showRanks() {
    const asked = ++ranksAsked;
    let stats;
    try {
      stats = await call.lcu_get({ path: "/lol-ranked/v1/current-ranked-stats" });
    } catch (error) {
      if (asked !== ranksAsked) return;
      soloEl.textContent = flexEl.textContent = `unavailable: ${error}`;
      return;
    }
    if (asked !== ranksAsked) return;
    showRankedStats(stats);
  }
  // A change the client announces: an answer still on its way is older.
  function showRankedChange({ stats }) {
    if (!isConnected) return;
    ranksAsked += 1;
    showRankedStats(stats);
  }
  function showRankedStats(stats) {
    const queues = stats && Array.isArray(stats.queues) ? stats.queues : [];
    showRank(soloEl, queues.find((entry) => entry && entry.queueType === "RANKED_SOLO_5x5"));
    showRank(flexEl, queues.find((entry) => entry && entry.queueType === "RANKED_FLEX_SR"));
  }

  function showRank(el, entry) {
    const tier = entry && typeof entry.tier === "string" ? entry.tier.toLowerCase() : "";
    if (!tiers.includes(tier)) {
      el.textContent = "unranked";
      return;
    }
    const img = document.createElement("img");
    img.alt = tier;
    img.src = `plasset://localhost/icons/rank/${tier}.png`;
    img.addEventListener("error", () => img.remove());
    const division = apexTiers.includes(tier) || !/^(I|II|III|IV)$/.test(entry.division) ? "" : ` ${entry.division}`;
    const points = Number.isInteger(entry.leaguePoints) ? `, ${entry.leaguePoints} LP` : "";
    el.replaceChildren(img, `${tier[0].toUpperCase()}${tier.slice(1)}${division}${points}`);
  }

  const listening = Promise.all([
    on("lcu:status", showConnected),
    on("lcu:gameflow", showPhase),
    on("lcu:champselect", showChampSelect),
    on("lcu:ranked", showRankedChange),
  ]);
  listening
    .then(() => call.lcu_resync())
    .catch((error) => {
      note.textContent = `The host's League state is unavailable: ${error}`;
      note.classList.add("bad");
    });

  return () => {
    ranksAsked += 1;
    listening.then((stops) => stops.forEach((stop) => stop()), () => {});
  };
}

export default { mount };
