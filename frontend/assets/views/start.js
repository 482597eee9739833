// The first-run screen. It says what closing the window does here, as the
// close button's tooltip does.
import { watchClosesToTray } from "../tray.js";

function mount(outlet) {
  const card = document.createElement("section");
  card.className = "card welcome";
  card.innerHTML = `
    <img src="icons/app/96.png" alt="" width="72" height="72">
    <h1>Welcome to Plexa</h1>
    <p>Plexa runs beside the League client: start the client and Plexa finds it and follows your games.
       <span class="closing"></span></p>
    <a class="button" href="#/">Continue</a>`;
  outlet.append(card);
  const closing = card.querySelector(".closing");
  const stopWatching = watchClosesToTray((shown) => {
    closing.textContent = shown ? "The app keeps running in the tray when you close this window."
      : "No tray shows the app's icon on this desktop, so closing this window minimises it; "
        + "Ctrl+Q or Quit Plexa at the top right quits the app.";
  });
  // The intro shows once it can play; without one the screen stays as it is.
  // Its player starts after the screen's first frame is drawn, so the two do
  // not compete while the window first loads.
  requestAnimationFrame(() => setTimeout(() => {
    const intro = document.createElement("video");
    Object.assign(intro, {
      src: "plasset://localhost/media/pl-intro.mp4", autoplay: true, muted: true, playsInline: true, hidden: true,
    });
    intro.addEventListener("canplay", () => { intro.hidden = false; });
    intro.addEventListener("error", () => intro.remove());
    card.prepend(intro);
  }));
  return stopWatching;
}

export default { mount };
