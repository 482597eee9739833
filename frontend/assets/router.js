// Hash routes: "#/start" shows the view of "/start"; no hash or an unknown
// route shows "/". A view module's default export is
// { mount(outlet) -> optional cleanup function }.
import { routes } from "./routes.js";

export function currentRoute() {
  const route = location.hash.replace(/^#/, "") || "/";
  return Object.hasOwn(routes, route) ? route : "/";
}

function drawTabs(nav) {
  nav.replaceChildren(
    ...Object.entries(routes)
      .filter(([, entry]) => entry.tab)
      .map(([route, entry]) => {
        const link = document.createElement("a");
        link.href = `#${route}`;
        link.dataset.route = route;
        link.textContent = entry.tab;
        return link;
      }),
  );
}

// Draws the tabs into `nav`, then shows the current route in `outlet` now and
// on every hash change; resolves once the first view is shown.
export function startRouter(nav, outlet) {
  drawTabs(nav);
  let shown = null;
  let latest = 0;

  async function show() {
    const route = currentRoute();
    if (shown && shown.route === route) return;
    const request = ++latest;
    const view = (await routes[route].view()).default;
    if (request !== latest) return;  // a later hash change won
    if (shown && shown.cleanup) shown.cleanup();
    outlet.replaceChildren();
    shown = { route, cleanup: view.mount(outlet) };
    for (const link of document.querySelectorAll("[data-route]")) {
      link.classList.toggle("active", link.dataset.route === route);
    }
  }

  window.addEventListener("hashchange", show);
  return show();
}
