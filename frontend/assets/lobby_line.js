// The lobby line: one message with the lobby link that the player may post
// into the champion select chat, once per champion select. The host checks
// the room and the text and answers {ok, detail}; the form stays open only
// after a refusal of the text itself, which a better text can mend.
import { call } from "./host.js";

const textRefusals = new Set([
  "the message is longer than a lobby line",
  "the message is not one line",
  "the message carries no link",
  "the link is not a Plexa lobby link",
  "the message is not the lobby line",
  "the lead before the line is empty or padded",
  "the lead before the line is too long",
  "the lead before the line looks like a link",
].map((refusal) => `refused: ${refusal}`));

// The answer shown for each room that had its one post, kept while the page
// lives so that the form stays locked when the view is drawn again.
const answered = new Map();

// The room of a champion select session: the client's chat room id, trimmed
// as the host compares it; null when there is none.
function roomOf(session) {
  const room = session && session.chatDetails ? session.chatDetails.multiUserChatId : null;
  return typeof room === "string" && room.trim() ? room.trim() : null;
}

function describe({ ok, detail }) {
  return ok ? `Posted (${detail})` : `Not posted: ${detail}`;
}

// A card with the form, hidden until show(session) names a room.
export function lobbyLineForm() {
  const section = document.createElement("section");
  section.className = "card";
  section.hidden = true;
  section.innerHTML = `
    <h1>Lobby line</h1>
    <p class="muted">Post the link to your lobby into the champion select chat, once per champion select.</p>
    <form class="line-form">
      <input type="text" name="text" required maxlength="220" autocomplete="off"
             placeholder="builds for this game: https://…/lobby/…" aria-label="Lobby line">
      <button class="button" type="submit">Post</button>
    </form>
    <p class="muted" role="status"></p>`;
  const form = section.querySelector("form");
  const input = form.elements.text;
  const button = form.querySelector("button");
  const outcome = section.querySelector("[role=status]");
  let room = null;

  function lock(locked) {
    input.disabled = locked;
    button.disabled = locked;
  }

  function showAnswer(answer) {
    outcome.textContent = answer ? describe(answer) : "";
    outcome.classList.toggle("ok", Boolean(answer && answer.ok));
    outcome.classList.toggle("bad", Boolean(answer && !answer.ok));
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const postedRoom = room;
    lock(true);
    let answer;
    let locks;
    try {
      answer = await call.lcu_chat_post({ roomId: postedRoom, text: input.value });
      locks = !textRefusals.has(answer.detail);
    } catch (error) {
      answer = { ok: false, detail: String(error) };
      locks = false;  // the host posted nothing
    }
    if (locks) answered.set(postedRoom, answer);
    if (postedRoom !== room) return;
    lock(locks);
    showAnswer(answer);
  });

  function hide() {
    section.hidden = true;
    room = null;
  }

  function show(session) {
    const next = roomOf(session);
    if (!next) return hide();
    section.hidden = false;
    if (next === room) return;
    room = next;
    const answer = answered.get(room);
    lock(Boolean(answer));
    showAnswer(answer);
  }

  return { section, show, hide };
}
