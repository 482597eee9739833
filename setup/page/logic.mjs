// The setup page's pure rules: language choice, text lookup, version order,
// path shortening and progress. The build inlines this module into the page
// (its `export` words are dropped); `node --test` checks it as it stands.

export const LANGUAGES = [
  "en", "ko", "zh-CN", "zh-TW", "ja", "es", "pt-BR", "fr", "de",
  "pl", "ru", "tr", "it", "vi", "th", "cs", "el", "nl",
];

// Languages that are only used when the host names them with --lang.
const NAMED_ONLY = ["de", "pl", "cs", "el", "nl"];

function languageFromSystem(os) {
  if (typeof os !== "string") return null;
  const trimmed = os.trim();
  if (trimmed === "") return null;
  const parts = trimmed.replace(/_/g, "-").split("-").filter((p) => p !== "");
  if (parts.length === 0) return null;
  const base = parts[0].toLowerCase();
  const rest = parts.slice(1);
  const exact = [base, ...rest.map((p) => (p.length === 2 ? p.toUpperCase() : p))].join("-");
  if (LANGUAGES.includes(exact)) return exact;
  const lower = rest.map((p) => p.toLowerCase());
  if (base === "zh") {
    return lower.some((p) => ["hant", "tw", "hk", "mo"].includes(p)) ? "zh-TW" : "zh-CN";
  }
  if (base === "pt") return "pt-BR";
  if (base === "es") return "es";
  return LANGUAGES.find((code) => {
    const c = code.toLowerCase();
    return c === base || c.startsWith(base + "-");
  }) ?? null;
}

// The page's language from the host's --lang (when it is one of ours) or the
// system's preferred UI language.
export function chooseLanguage(lang, os) {
  if (typeof lang === "string" && LANGUAGES.includes(lang)) return lang;
  const found = languageFromSystem(os);
  if (found === null || NAMED_ONLY.includes(found.split("-")[0])) return "en";
  return found;
}

// Looks a key up in the language's table, then in English, then shows the
// key itself; {name} placeholders without a value stay as written.
export function lookupText(tables, lang, key, values = {}) {
  const own = tables[lang] && tables[lang][key];
  const text = own ?? (tables.en && tables.en[key]) ?? key;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined && values[name] !== null
      ? String(values[name])
      : whole);
}

function versionNumbers(version) {
  const pieces = String(version ?? "").split(/[.+-]/);
  const numbers = [];
  for (let i = 0; i < 3; i++) {
    const piece = pieces[i];
    numbers.push(piece !== undefined && /^[0-9]+$/.test(piece) ? Number(piece) : 0);
  }
  return numbers;
}

// -1, 0 or 1 as a is lower than, equal to or higher than b, on the first
// three numbers only.
export function compareVersions(a, b) {
  const x = versionNumbers(a);
  const y = versionNumbers(b);
  for (let i = 0; i < 3; i++) {
    if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

// The install home screen for an installed copy (or none) and this payload.
export function screenKind(installed, version) {
  if (!installed || typeof installed.version !== "string") return "install";
  const order = compareVersions(installed.version, version);
  return order < 0 ? "update" : order === 0 ? "same" : "newer";
}

function separatorOf(path) {
  const slash = path.indexOf("/");
  const backslash = path.indexOf("\\");
  if (backslash < 0) return "/";
  if (slash < 0) return "\\";
  return backslash < slash ? "\\" : "/";
}

// A path cut to n characters: the head and tail of a short path, or its
// first two parts, an ellipsis and as many of its last parts as fit (at least
// two). Both "/" and "\" separate parts; the result joins with the path's own
// separator.
export function shortenPath(path, n) {
  const text = String(path ?? "");
  if (text.length <= n) return text;
  const parts = text.split(/[\\/]/);
  if (parts.length <= 4) {
    const tail = Math.max(n - 13, 0);
    return text.slice(0, 12) + "…" + (tail > 0 ? text.slice(-tail) : "");
  }
  const sep = separatorOf(text);
  const head = parts.slice(0, 2).join(sep) + sep + "…" + sep;
  let count = 2;
  while (count < parts.length - 2 && (head + parts.slice(-(count + 1)).join(sep)).length <= n) count++;
  return head + parts.slice(-count).join(sep);
}

// What a "stage" message means for the bar: done and total bytes and the
// key of its text. bytes = the init record's {payload, app}.
export function stageProgress(stage, done, messageTotal, bytes) {
  const P = Number(bytes && bytes.payload) || 0;
  const A = Number(bytes && bytes.app) || 0;
  const d = Number(done) || 0;
  switch (stage) {
    case "unpack": return { done: Math.min(d, P), total: P + A, text: "stageUnpack" };
    case "close": return { done: P, total: P + A, text: "stageClose" };
    case "copy": return { done: P + Math.min(d, A), total: P + A, text: "stageCopy" };
    case "finish": return { done: P + A, total: P + A, text: "stageFinish" };
    case "check": return { done: P + A, total: P + A, text: "stageCheck" };
    case "remove": return { done: d, total: Number(messageTotal) || 0, text: "removing" };
    default: return null;
  }
}

// The bar never moves back within one run.
export function nextFraction(shown, done, total) {
  const fraction = total > 0 ? Math.min(done / total, 1) : 0;
  return Math.max(shown, fraction);
}

export function percentText(fraction) {
  return Math.floor(fraction * 100) + "%";
}

// Megabytes with exactly one decimal in the page language's number format.
export function megabytes(bytes, lang) {
  return new Intl.NumberFormat(lang, { minimumFractionDigits: 1, maximumFractionDigits: 1 })
    .format(bytes / 1048576);
}

// The size line: "{done} of {total} MB", or nothing when the total is 0.
export function sizeLine(tables, lang, done, total) {
  if (!(total > 0)) return "";
  return lookupText(tables, lang, "mb", {
    done: megabytes(Math.min(done, total), lang),
    total: megabytes(total, lang),
  });
}

// The error screen's texts for a failure of the install or the uninstall:
// [key, values] pairs for the line under the title and the error panel's line.
export function failureTexts(mode, reason, code) {
  const shownCode = code === null || code === undefined ? "?" : String(code);
  if (mode === "uninstall") {
    const err = reason === "code" ? ["errCode", { code: shownCode }] : reason === "open" ? ["errOpen", {}] : null;
    return { title: "unErrTitle", line: ["unErrLine", {}], err, retry: "retry", alt: "close", altHidden: false };
  }
  const known = { space: "errSpace", folder: "errFolder", damaged: "errDamaged", open: "errOpen", check: "errCheck" };
  const line = known[reason] ? [known[reason], {}] : ["errCode", { code: shownCode }];
  return {
    title: "errTitle",
    line,
    err: null,
    retry: reason === "damaged" ? "download" : "retry",
    alt: "basic",
    altHidden: reason === "damaged",
  };
}
