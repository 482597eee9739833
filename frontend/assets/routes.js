// Every view of the main page: its route, the tab that leads to it (none for
// a view reached otherwise) and the module that draws it. A new view is one
// module under views/ and one line here.
export const routes = {
  "/": { tab: "Diagnostics", view: () => import("./views/diagnostics.js") },
  "/start": { view: () => import("./views/start.js") },
  "/log": { tab: "Log", view: () => import("./views/log.js") },
  "/league": { tab: "League", view: () => import("./views/league.js") },
  "/ingame": { tab: "In game", view: () => import("./views/ingame.js") },
  "/perf": { tab: "Performance", view: () => import("./views/perf.js") },
  "/settings": { tab: "Settings", view: () => import("./views/settings.js") },
};
