// The first-run screen.
function mount(outlet) {
  const card = document.createElement("section");
  card.className = "card welcome";
  card.innerHTML = `
    <video src="plasset://localhost/media/pl-intro.mp4" autoplay muted playsinline hidden></video>
    <img src="icons/app/96.png" alt="" width="72" height="72">
    <h1>Welcome to Plexa</h1>
    <p>Plexa runs beside the League client: start the client and Plexa finds it and follows your games.
       The app keeps running in the tray when you close this window.</p>
    <a class="button" href="#/">Continue</a>`;
  // The intro shows once it can play; without one the screen stays as it is.
  const intro = card.querySelector("video");
  intro.addEventListener("canplay", () => { intro.hidden = false; });
  intro.addEventListener("error", () => intro.remove());
  outlet.append(card);
}

export default { mount };
