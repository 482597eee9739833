// Every view of the main page: its route and the module that draws it. A new
// view is one module under views/ and one line here.
export const routes = {
  "/": () => import("./views/diagnostics.js"),
  "/start": () => import("./views/start.js"),
  "/log": () => import("./views/log.js"),
  "/league": () => import("./views/league.js"),
};
