// The setup page: screens, options, progress, results. It talks to the host
// only through window.ipc.postMessage (page -> host) and window.__pl (host ->
// page). The rules it applies live in logic.mjs; its texts in texts.mjs.
"use strict";

const $ = (id) => document.getElementById(id);
const body = document.body;
const PANELS = ["home", "work", "done", "error"];

const state = {
  init: null,
  mode: "install",
  lang: "en",
  kind: "install",
  path: "",
  pathOk: true,
  busy: false,
  reason: "",
  fraction: 0,
  panel: "home",
  optionsOpen: false,
  trace: { on: false, phase: null, frames: [], raf: 0, timer: 0, screenQueued: false },
};

const params = new URLSearchParams(location.search);
const demo = !window.ipc && params.has("demo") ? makeDemo() : null;

function send(message) {
  if (window.ipc) window.ipc.postMessage(JSON.stringify(message));
  else if (demo) demo.receive(message);
}

const text = (key, values) => lookupText(TEXTS, state.lang, key, values);

function setText(id, value) {
  $(id).textContent = value;
}

function show(id, visible) {
  $(id).hidden = !visible;
}

// ---- screens ---------------------------------------------------------------

function setPanel(name) {
  state.panel = name;
  for (const panel of PANELS) {
    const on = panel === name;
    $(panel).classList.toggle("on", on);
    $(panel).inert = !on;
  }
  traceScreen();
}

function setOptions(open) {
  state.optionsOpen = open;
  body.classList.toggle("opts-open", open);
  $("opts").inert = !open;
  traceScreen();
}

function setPath(path, ok) {
  state.path = path;
  state.pathOk = ok;
  const element = $("path");
  element.title = path;
  element.textContent = path;
  element.classList.toggle("bad", !ok);
  let n = path.length;
  while (element.scrollWidth > element.clientWidth && n > 16) {
    n -= 2;
    element.textContent = shortenPath(path, n);
  }
  const note = $("folder-note");
  note.classList.toggle("bad", !ok);
  note.textContent = !ok ? text("errFolder") : state.init && state.init.installed ? text("folderStays") : "";
  traceScreen();
}

function setPrimary(id, label, neutral) {
  setText(id === "go" ? "go-text" : id === "done-go" ? "done-text" : "retry-text", label);
  $(id).classList.toggle("neutral", neutral);
}

function showInstallHome() {
  const init = state.init;
  const installed = init.installed && typeof init.installed === "object" ? init.installed : null;
  const version = typeof init.version === "string" ? init.version : "";
  state.kind = screenKind(installed, version);
  const kind = state.kind;
  const rows = {
    install: ["title", text("tagline"), "install", null, true, text("note")],
    update: ["updateTitle", text("updateLine", { from: installed && installed.version, to: version }), "update", null, true, ""],
    same: ["sameTitle", text("sameLine", { version }), "open", text("reinstall"), false, ""],
    newer: ["newerTitle", text("newerLine", { installed: installed && installed.version, version }), "open", text("installAnyway", { version }), false, ""],
  };
  const [title, line, go, alt, optionsLink, note] = rows[kind];
  setText("title", text(title));
  setText("line", line);
  setPrimary("go", text(go), false);
  show("alt", alt !== null);
  setText("alt", alt ?? "");
  show("opts-toggle", optionsLink);
  setText("note", note);
  show("app-open", init.appOpen === true && (kind === "install" || kind === "update"));
  show("change", !installed);
  setPath(state.path, state.pathOk);
}

function showUninstallHome() {
  setText("title", text("unTitle"));
  setText("line", text("unLine"));
  setPrimary("go", text("remove"), true);
  show("alt", true);
  setText("alt", text("keep"));
  show("opts-toggle", false);
  setText("note", "");
  show("app-open", state.init.appOpen === true);
  body.classList.add("un-home");
  $("undata").inert = false;
}

function showHome({ withOptions = false } = {}) {
  body.classList.remove("failed", "ready", "done-fill");
  if (state.mode === "uninstall") showUninstallHome();
  else showInstallHome();
  setOptions(withOptions);
  setPanel("home");
}

function startWork(stage) {
  state.fraction = 0;
  $("fill").style.transform = "scaleX(0)";
  setOptions(false);
  body.classList.remove("opts-open", "un-home", "failed", "done-fill", "ready");
  $("opts").inert = true;
  $("undata").inert = true;
  state.busy = true;
  body.classList.add("working");
  setPanel("work");
  applyStage(stage, 0, 0);
  startFramePhase("work");
}

function applyStage(stage, done, total) {
  const bytes = (state.init && state.init.bytes) || {};
  const progress = stageProgress(stage, done, total, bytes);
  if (!progress) return;
  state.fraction = nextFraction(state.fraction, progress.done, progress.total);
  setText("stage", text(progress.text));
  showFraction();
  setText("bytes", sizeLine(TEXTS, state.lang, progress.done, progress.total));
}

function showFraction() {
  $("fill").style.transform = `scaleX(${state.fraction})`;
  setText("pct", percentText(state.fraction));
  $("track").setAttribute("aria-valuenow", String(Math.floor(state.fraction * 100)));
}

function onDone(message) {
  state.busy = false;
  body.classList.remove("working");
  state.fraction = 1;
  showFraction();
  body.classList.add("done-fill");
  endFramePhase();
  setTimeout(() => {
    body.classList.add("ready");
    if (state.mode === "uninstall") {
      setText("title", text("removedTitle"));
      setText("line", text("removedLine"));
      setPrimary("done-go", text("close"), true);
      show("done-alt", false);
    } else {
      setText("title", text("readyTitle"));
      // A file of the player's that held the Desktop launcher's name was set
      // aside: the line says under which name it is kept.
      const kept = typeof message.launcherKept === "string" ? message.launcherKept.split("/").pop() : "";
      setText("line", text("readyLine") + (kept ? "\n" + text("launcherKept", { name: kept }) : ""));
      setPrimary("done-go", text("open"), false);
      show("done-alt", true);
      setText("done-alt", text("close"));
    }
    setPanel("done");
  }, 360);
  return message;
}

function onFailed(message) {
  state.reason = typeof message.reason === "string" ? message.reason : "";
  state.busy = false;
  body.classList.remove("working");
  body.classList.add("failed");
  endFramePhase();
  const texts = failureTexts(state.mode, state.reason, typeof message.code === "number" ? message.code : null);
  setText("title", text(texts.title));
  let line = text(texts.line[0], texts.line[1]);
  if (state.mode === "uninstall" && typeof message.dir === "string" && message.dir !== "") line += "\n" + message.dir;
  setText("line", line);
  setText("err", texts.err ? text(texts.err[0], texts.err[1]) : "");
  setPrimary("retry", text(texts.retry), false);
  setText("err-alt", text(texts.alt));
  show("err-alt", !texts.altHidden);
  setPanel("error");
}

// ---- messages from the host --------------------------------------------------

function onInit(init) {
  state.init = init;
  state.mode = init.mode === "uninstall" ? "uninstall" : "install";
  state.lang = chooseLanguage(init.lang, init.os);
  document.documentElement.lang = state.lang;
  state.trace.on = init.trace === true;
  for (const id of ["min", "x"]) {
    const label = text(id === "min" ? "minimize" : "close");
    $(id).title = label;
    $(id).setAttribute("aria-label", label);
  }
  setText("opts-text", text("options"));
  setText("l-folder", text("folder"));
  setText("change", text("change"));
  setText("l-desktop", text("desktop"));
  setText("l-startup", text("startup"));
  setText("l-undata", text("unData"));
  setText("retry-text", text("retry"));
  setText("app-open", text(state.mode === "uninstall" ? "unAppOpen" : "appOpen"));
  setText("ver", typeof init.version === "string" && init.version !== "" ? "Plexa " + init.version : "Plexa");
  $("desktop").checked = init.desktop !== false;
  $("startup").checked = init.startup === true;
  state.path = typeof init.dir === "string" ? init.dir : "";
  state.pathOk = true;
  showHome();
  document.fonts.ready.then(() => afterTwoFrames(() => send({ t: "shown" })));
}

// A webview that is not on screen yet (WebKitGTK's, before the window maps)
// draws no frames: there the page waits for none.
function afterTwoFrames(then) {
  if (document.visibilityState === "hidden") setTimeout(then, 0);
  else requestAnimationFrame(() => requestAnimationFrame(then));
}

function onVisible() {
  body.classList.remove("booting");
  body.classList.add("go");
  startFramePhase("intro");
  state.trace.timer = setTimeout(() => {
    if (state.trace.phase === "intro") endFramePhase();
  }, 2600);
}

window.__pl = (message) => {
  if (!message || typeof message !== "object") return;
  switch (message.t) {
    case "init": onInit(message); break;
    case "visible": onVisible(); break;
    case "stage":
      if (state.busy) applyStage(message.stage, message.done, message.total);
      break;
    case "done": onDone(message); break;
    case "failed": onFailed(message); break;
    case "folder":
      setPath(typeof message.dir === "string" ? message.dir : state.path, message.ok !== false);
      break;
    default: break;
  }
};

// ---- actions -----------------------------------------------------------------

function installMessage() {
  return { t: "install", dir: state.path, desktop: $("desktop").checked, startup: $("startup").checked };
}

function startInstall() {
  send(installMessage());
  startWork("unpack");
}

function startUninstall() {
  send({ t: "uninstall", data: $("deldata").checked });
  startWork("remove");
}

const actions = {
  go() {
    if (state.busy || !state.init) return;
    if (state.mode === "uninstall") return startUninstall();
    if (state.kind === "same" || state.kind === "newer") return send({ t: "open" });
    startInstall();
  },
  alt() {
    if (state.busy || !state.init) return;
    if (state.mode === "uninstall") return send({ t: "close" });
    startInstall();
  },
  "done-go"() {
    send({ t: state.mode === "uninstall" ? "close" : "open" });
  },
  "done-alt"() {
    send({ t: "close" });
  },
  retry() {
    if (state.mode === "uninstall") return showHome();
    if (state.reason === "damaged") return send({ t: "download" });
    if (state.reason === "folder" || state.reason === "space") return showHome({ withOptions: true });
    startInstall();
  },
  "err-alt"() {
    send({ t: state.mode === "uninstall" ? "close" : "basic" });
  },
  "opts-toggle"() {
    if (state.busy) return;
    setOptions(!state.optionsOpen);
  },
  change() {
    if (state.busy) return;
    send({ t: "pick", dir: state.path });
  },
  min() {
    send({ t: "min" });
  },
  x() {
    if (!state.busy) send({ t: "close" });
  },
};

for (const [id, act] of Object.entries(actions)) $(id).addEventListener("click", act);
for (const id of ["desktop", "startup"]) $(id).addEventListener("change", traceScreen);

const PRIMARY = { home: "go", done: "done-go", error: "retry" };

document.addEventListener("keydown", (event) => {
  if (event.key === "Escape") {
    event.preventDefault();
    actions.x();
  } else if (event.key === "Enter") {
    const focused = document.activeElement;
    if (!focused || focused === document.body || focused === document.documentElement) {
      event.preventDefault();
      const primary = PRIMARY[state.panel];
      if (primary) $(primary).click();
    }
  }
});

document.addEventListener("mousedown", (event) => {
  if (event.button !== 0) return;
  const target = event.target instanceof Element ? event.target : null;
  if (!target || !target.closest("[data-drag]")) return;
  if (target.closest("button, input, label, .card")) return;
  send({ t: "drag" });
});

document.addEventListener("contextmenu", (event) => event.preventDefault());
document.addEventListener("selectstart", (event) => event.preventDefault());

// ---- tracing -------------------------------------------------------------------

function visibleText(id) {
  const element = $(id);
  return element.hidden ? "" : element.textContent.trim();
}

function traceScreen() {
  const trace = state.trace;
  if (!trace.on || trace.screenQueued) return;
  trace.screenQueued = true;
  queueMicrotask(() => {
    trace.screenQueued = false;
    send({
      t: "trace",
      phase: "screen",
      panel: state.panel,
      lang: state.lang,
      title: visibleText("title"),
      line: visibleText("line"),
      go: visibleText("go-text"),
      alt: visibleText("alt"),
      appOpen: visibleText("app-open"),
      opts: state.optionsOpen,
      path: state.path,
      folderNote: visibleText("folder-note"),
      done: visibleText("done-text"),
      doneAlt: visibleText("done-alt"),
      retry: visibleText("retry-text"),
      errAlt: visibleText("err-alt"),
      err: visibleText("err"),
    });
  });
}

function startFramePhase(name) {
  const trace = state.trace;
  if (!trace.on) return;
  endFramePhase();
  trace.phase = name;
  trace.frames = [];
  const tick = (time) => {
    trace.frames.push(time);
    trace.raf = requestAnimationFrame(tick);
  };
  trace.raf = requestAnimationFrame(tick);
}

function endFramePhase() {
  const trace = state.trace;
  if (!trace.on || trace.phase === null) return;
  cancelAnimationFrame(trace.raf);
  clearTimeout(trace.timer);
  const gaps = [];
  for (let i = 1; i < trace.frames.length; i++) gaps.push(Math.round((trace.frames[i] - trace.frames[i - 1]) * 100) / 100);
  send({
    t: "trace",
    phase: trace.phase,
    gaps,
    reducedMotion: matchMedia("(prefers-reduced-motion: reduce)").matches,
    dpr: window.devicePixelRatio,
  });
  trace.phase = null;
  trace.frames = [];
}

// ---- demo: the page plays the host when opened on its own with ?demo -----------

function makeDemo() {
  const screen = params.get("demo") || "install";
  const lang = params.get("lang") || "en";
  const installedVersion = { update: "0.98.0", same: "0.98.1", newer: "0.99.2" }[screen];
  const reply = (message, delay) => setTimeout(() => window.__pl(message), delay);
  const play = (stages) => {
    let delay = 0;
    for (const [stage, total] of stages) {
      for (let step = 0; step <= 10; step++) {
        delay += 70;
        const done = Math.round((total * step) / 10);
        reply({ t: "stage", stage, done, total }, delay);
      }
    }
    const fail = params.get("fail");
    reply(fail === null ? { t: "done", dir: "C:\\Users\\Player\\AppData\\Local\\Plexa" } : { t: "failed", reason: fail || "code", code: 2 }, delay + 300);
  };
  return {
    receive(message) {
      switch (message.t) {
        case "shown": reply({ t: "visible" }, 50); break;
        case "install": play([["unpack", 56e5], ["copy", 85e5], ["finish", 0], ["check", 0]]); break;
        case "uninstall": play([["remove", 91e5]]); break;
        case "pick": reply({ t: "folder", dir: "D:\\Games\\Plexa", ok: true }, 200); break;
        default: break;
      }
    },
    start() {
      const uninstall = screen === "uninstall";
      window.__pl({
        t: "init",
        mode: uninstall ? "uninstall" : "install",
        os: lang,
        lang,
        version: "0.98.1",
        installed: installedVersion ? { version: installedVersion, dir: "" } : null,
        dir: "C:\\Users\\Player\\AppData\\Local\\Plexa",
        desktop: true,
        startup: !installedVersion,
        appOpen: params.has("open"),
        bytes: { payload: 56e5, app: 85e5 },
        trace: false,
      });
    },
  };
}

if (window.ipc) send({ t: "hello" });
else if (demo) demo.start();
