// The first-run screen.
function mount(outlet) {
  const card = document.createElement("section");
  card.className = "card welcome";
  card.innerHTML = `
    <img src="icons/app/96.png" alt="" width="72" height="72">
    <h1>Welcome to Plexa</h1>
    <p>Plexa runs beside the League client: start the client and Plexa finds it and follows your games.
       The app keeps running in the tray when you close this window.</p>
    <a class="button" href="#/">Continue</a>`;
  outlet.append(card);
}

export default { mount };
