// The main page: asks the host who it is and shows it.
const host = window.__PLEXA__;

async function showVersion() {
  const versionEl = document.getElementById("version");
  const stateEl = document.getElementById("host-state");
  try {
    const version = await host.invoke("app_version");
    versionEl.textContent = `v${version}`;
    stateEl.textContent = "connected";
    stateEl.classList.add("ok");
  } catch (error) {
    stateEl.textContent = `unavailable: ${error}`;
  }
}

showVersion();
