// The ad rail: a column that the page reserves on its right and the host
// fills with the product's ad page, in a webview of its own laid over the
// column. The page tells the host where the column is (physical pixels) and
// in which language, pauses it while nobody can see the window, and offers
// "Remove ads" beneath it.
import { SITE_HOST } from "./api.js";
import { call, on } from "./host.js";
import { showNotice } from "./notice.js";

const AD_PAGE = `https://${SITE_HOST}/app-ads/`;
const AD_LANGUAGES = ["en", "ko", "zh-CN", "zh-TW", "ja", "es", "pt-BR", "fr", "de", "pl", "ru", "tr", "it", "vi",
  "th", "cs", "el", "nl"];
// Narrower than this (CSS px), the page needs the room: no rail.
const NARROWEST_WITH_RAIL = 960;

// The ad page's language for a BCP 47 tag: one of its 18 languages, or
// nothing (the ad page then chooses).
export function adLanguage(tag) {
  if (typeof tag !== "string" || !tag) return null;
  const lower = tag.toLowerCase();
  const exact = AD_LANGUAGES.find((language) => language.toLowerCase() === lower);
  if (exact) return exact;
  const [base, ...rest] = lower.split(/[-_]/);
  if (base === "zh") return rest.some((part) => ["tw", "hk", "mo", "hant"].includes(part)) ? "zh-TW" : "zh-CN";
  if (base === "pt") return "pt-BR";
  return AD_LANGUAGES.find((language) => language === base) ?? null;
}

// ads_place's arguments for the column's rectangle `rect` in a view of
// `view` (both in CSS px) at the device scale `scale`: physical pixels.
export function adPlacement(rect, view, scale, lang) {
  return {
    page: AD_PAGE,
    x: rect.left * scale,
    y: rect.top * scale,
    width: rect.width * scale,
    height: rect.height * scale,
    viewW: view.width * scale,
    viewH: view.height * scale,
    lang,
  };
}

export function startAdRail(rail) {
  const slot = rail.querySelector(".ad-slot");
  const above = [document.getElementById("title-bar"), document.getElementById("bundle-banner")];
  const lang = adLanguage(navigator.language);
  let off = false;
  let placed = false;
  let paused = false;
  // Whether the user can see the window, and why not.
  let seen = true;
  let unseenWhy = "";

  // Brings the host's rail in line with the page: one call at a time, so
  // that a placement never races another or a pause.
  async function sync() {
    const wide = innerWidth >= NARROWEST_WITH_RAIL;
    document.body.classList.toggle("with-ad-rail", wide);
    rail.hidden = !wide;
    if (!wide) {
      if (placed) await call.ads_hide().catch((error) => console.warn(`ads_hide: ${error}`));
      placed = false;
      return;
    }
    if (!seen) {
      // Covered, minimised, in the tray or on another desktop: paused until
      // the window is seen again (only a new placement resumes it).
      if (placed && !paused) {
        await call.ads_pause({ why: unseenWhy }).catch((error) => console.warn(`ads_pause: ${error}`));
      }
      paused = placed;
      return;
    }
    rail.style.top = `${Math.max(...above.map((element) => element.getBoundingClientRect().bottom))}px`;
    const rect = slot.getBoundingClientRect();
    try {
      await call.ads_place(adPlacement(rect, { width: innerWidth, height: innerHeight }, devicePixelRatio || 1, lang));
      placed = true;
      paused = false;
    } catch (error) {
      // No rail this session: the column gives its room back.
      console.warn(`ads_place: ${error}`);
      off = true;
      rail.hidden = true;
      document.body.classList.remove("with-ad-rail");
    }
  }

  let running = false;
  let again = false;
  async function update() {
    if (off) return;
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await sync();
      } while (again && !off);
    } finally {
      running = false;
    }
  }

  let queued = false;
  function updateSoon() {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      update();
    });
  }

  rail.querySelector(".ad-remove").addEventListener("click", () => {
    call.ads_premium().catch((error) => showNotice(`The premium page did not open: ${error}`));
  });
  const watcher = new ResizeObserver(updateSoon);
  for (const element of [...above, slot]) if (element) watcher.observe(element);
  addEventListener("resize", updateSoon);
  return on("main:shown", ({ show, why }) => {
    seen = show;
    unseenWhy = why;
    update();
  }).then(() => update());
}
