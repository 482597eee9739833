import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import {
  LANGUAGES, chooseLanguage, lookupText, compareVersions, screenKind, shortenPath,
  stageProgress, nextFraction, percentText, sizeLine, failureTexts,
} from "../logic.mjs";
import { TEXTS } from "../texts.mjs";

const placeholders = (text) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

test("every language has every English key with the same placeholders", () => {
  assert.deepEqual(Object.keys(TEXTS), LANGUAGES);
  const keys = Object.keys(TEXTS.en);
  assert.equal(keys.length, 53);
  for (const lang of LANGUAGES) {
    assert.deepEqual(Object.keys(TEXTS[lang]).sort(), [...keys].sort(), `keys of ${lang}`);
    for (const key of keys) {
      const text = TEXTS[lang][key];
      assert.equal(typeof text, "string", `${lang}.${key}`);
      assert.notEqual(text.trim(), "", `${lang}.${key} is blank`);
      assert.deepEqual(placeholders(text), placeholders(TEXTS.en[key]), `placeholders of ${lang}.${key}`);
    }
  }
});

test("the warning that Plexa is open speaks of installing on an install and of uninstalling on an uninstall", () => {
  assert.equal(TEXTS.en.appOpen, "Plexa is open. It closes while it installs.");
  assert.equal(TEXTS.en.unAppOpen, "Plexa is open. It closes while it uninstalls.");
  for (const lang of LANGUAGES) {
    const [install, uninstall] = [TEXTS[lang].appOpen, TEXTS[lang].unAppOpen];
    assert.equal(typeof uninstall, "string", `${lang} has no uninstall warning`);
    assert.notEqual(uninstall, install, `${lang} says the same on both`);
  }
});

test("the uninstall's done line invites a new install without naming where it comes from", () => {
  assert.equal(TEXTS.en.removedLine, "You can install it again any time.");
  for (const lang of LANGUAGES) {
    const line = TEXTS[lang].removedLine;
    assert.ok(!line.includes("Plexa"), `${lang}: ${line}`);
  }
});

// The words of an English text that take the American of a spelling pair
// plexa writes the British way (minimise, colour, behaviour, centre,
// cancelled).
function americanWords(text) {
  return (text.match(/[A-Za-z]+/g) ?? []).filter((word) =>
    (/(iz|yz)(e|es|ed|ing|ation|ations)$/i.test(word) && !/size/i.test(word)) ||
    /^(colors?|behaviors?|centers?|canceled|canceling)$/i.test(word));
}

test("the English texts spell as plexa does", () => {
  assert.deepEqual(americanWords("Minimize the color, center it; a resized size stays"), ["Minimize", "color", "center"]);
  for (const [key, text] of Object.entries(TEXTS.en)) assert.deepEqual(americanWords(text), [], `en.${key}: ${text}`);
  // What the page shows before its texts arrive: its text and its labels.
  const page = readFileSync(new URL("../page.html", import.meta.url), "utf8")
    .replace(/<(style|script)\b[\s\S]*?<\/\1>/g, "");
  const shown = [...page.matchAll(/(?:title|aria-label|alt)="([^"]*)"|>([^<]+)</g)].map((m) => m[1] ?? m[2]);
  for (const text of shown) assert.deepEqual(americanWords(text), [], `page.html: ${text}`);
});

test("language choice", () => {
  const cases = [
    // [lang option, system language, chosen]
    [null, "zh-Hant-HK", "zh-TW"],
    [null, "zh-SG", "zh-CN"],
    [null, "zh_TW", "zh-TW"],
    [null, "zh-MO", "zh-TW"],
    [null, "zh", "zh-CN"],
    [null, "pt-PT", "pt-BR"],
    [null, "pt-br", "pt-BR"],
    [null, "es-MX", "es"],
    [null, "fr-CA", "fr"],
    [null, "ko-KR", "ko"],
    [null, "ja", "ja"],
    [null, "  ru-RU  ", "ru"],
    [null, "de-DE", "en"],
    [null, "nl-NL", "en"],
    [null, "el-GR", "en"],
    [null, "pl", "en"],
    [null, "cs-CZ", "en"],
    [null, "sv-SE", "en"],
    [null, "", "en"],
    [null, "--", "en"],
    [null, undefined, "en"],
    ["de", "en-US", "de"],
    ["cs", "", "cs"],
    ["zh-TW", "ko", "zh-TW"],
    ["xx", "vi-VN", "vi"],
    ["DE", "th-TH", "th"],
  ];
  for (const [lang, os, chosen] of cases) {
    assert.equal(chooseLanguage(lang, os), chosen, `lang=${lang} os=${os}`);
  }
});

test("text lookup falls back to English, then to the key, and keeps unknown placeholders", () => {
  const tables = { en: { a: "A {x}", b: "B {x} {y}" }, fr: { a: "À {x}" } };
  assert.equal(lookupText(tables, "fr", "a", { x: 1 }), "À 1");
  assert.equal(lookupText(tables, "fr", "b", { x: "ici" }), "B ici {y}");
  assert.equal(lookupText(tables, "fr", "missing"), "missing");
  assert.equal(lookupText(tables, "fr", "a", { x: 0 }), "À 0");
  assert.equal(lookupText(TEXTS, "en", "errCode", { code: "?" }), "The installer stopped with code ?.");
});

test("version order uses the first three numbers", () => {
  const cases = [
    ["1.2", "1.2.0", 0],
    ["1.2.3-beta", "1.2.3", 0],
    ["1.2.3.4", "1.2.3", 0],
    ["1.2.3+7", "1.2.3", 0],
    ["0.98.0", "0.98.1", -1],
    ["0.99.2", "0.98.1", 1],
    ["1.10.0", "1.9.9", 1],
    ["x.2.3", "0.2.3", 0],
    ["", "0.0.0", 0],
  ];
  for (const [a, b, order] of cases) {
    assert.equal(compareVersions(a, b), order, `${a} vs ${b}`);
    assert.equal(compareVersions(b, a), order === 0 ? 0 : -order, `${b} vs ${a}`);
  }
  assert.equal(screenKind(null, "0.98.1"), "install");
  assert.equal(screenKind({ version: "0.98.0", dir: "" }, "0.98.1"), "update");
  assert.equal(screenKind({ version: "0.98.1", dir: "" }, "0.98.1"), "same");
  assert.equal(screenKind({ version: "0.99.2", dir: "" }, "0.98.1"), "newer");
});

test("path shortening splits on both separators and joins with the path's own", () => {
  const threeParts = "C:\\" + "a".repeat(28) + "\\" + "b".repeat(28); // 60 characters
  assert.equal(threeParts.length, 60);
  const cut = shortenPath(threeParts, 50);
  assert.equal(cut, threeParts.slice(0, 12) + "…" + threeParts.slice(-37));
  assert.equal(cut.length, 50);

  assert.equal(shortenPath("/home/me/Plexa", 40), "/home/me/Plexa");

  const deepWin = "C:\\Users\\someone\\AppData\\Local\\Programs\\Games\\Plexa";
  assert.equal(shortenPath(deepWin, 31), "C:\\Users\\…\\Programs\\Games\\Plexa");
  assert.equal(shortenPath(deepWin, 30), "C:\\Users\\…\\Games\\Plexa");
  assert.equal(shortenPath(deepWin, 20), "C:\\Users\\…\\Games\\Plexa"); // at least the last two

  const deepUnix = "/home/someone/.local/share/programs/games/Plexa";
  assert.equal(shortenPath(deepUnix, 30), "/home/…/programs/games/Plexa");
  assert.ok(!shortenPath(deepUnix, 30).includes("\\"));

  const shortUnix = "/home/" + "x".repeat(40); // three parts split on "/"
  assert.equal(shortenPath(shortUnix, 30), shortUnix.slice(0, 12) + "…" + shortUnix.slice(-17));
});

test("stages map to bytes of payload and application", () => {
  const bytes = { payload: 100, app: 300 };
  const table = [
    ["unpack", 40, 0, 40, 400, "stageUnpack"],
    ["unpack", 999, 0, 100, 400, "stageUnpack"],
    ["close", 0, 0, 100, 400, "stageClose"],
    ["copy", 150, 0, 250, 400, "stageCopy"],
    ["copy", 999, 0, 400, 400, "stageCopy"],
    ["finish", 0, 0, 400, 400, "stageFinish"],
    ["check", 0, 0, 400, 400, "stageCheck"],
    ["remove", 7, 9, 7, 9, "removing"],
  ];
  for (const [stage, d, total, done, wantTotal, text] of table) {
    assert.deepEqual(stageProgress(stage, d, total, bytes), { done, total: wantTotal, text }, stage);
  }
  assert.deepEqual(stageProgress("unpack", 5, 0, undefined), { done: 0, total: 0, text: "stageUnpack" });
  assert.equal(stageProgress("other", 1, 1, bytes), null);
});

test("the bar never moves back and caps at 100 %", () => {
  let shown = 0;
  shown = nextFraction(shown, 50, 100);
  assert.equal(shown, 0.5);
  shown = nextFraction(shown, 20, 100);
  assert.equal(shown, 0.5);
  shown = nextFraction(shown, 500, 100);
  assert.equal(shown, 1);
  assert.equal(nextFraction(0, 10, 0), 0);
  assert.equal(percentText(0.999), "99%");
  assert.equal(percentText(1), "100%");
});

test("the size line has one decimal in the page language and is empty without a total", () => {
  assert.equal(sizeLine(TEXTS, "en", 5600000, 14100000), "5.3 of 13.4 MB");
  assert.equal(sizeLine(TEXTS, "fr", 5600000, 14100000), "5,3 sur 13,4 Mo");
  assert.equal(sizeLine(TEXTS, "en", 20, 10), sizeLine(TEXTS, "en", 10, 10));
  assert.equal(sizeLine(TEXTS, "en", 0, 0), "");
});

test("failure texts", () => {
  const install = (reason, code) => failureTexts("install", reason, code);
  assert.deepEqual(install("space", 0).line, ["errSpace", {}]);
  assert.deepEqual(install("folder", 0).line, ["errFolder", {}]);
  assert.deepEqual(install("open", 0).line, ["errOpen", {}]);
  assert.deepEqual(install("check", 0).line, ["errCheck", {}]);
  assert.deepEqual(install("code", null).line, ["errCode", { code: "?" }]);
  assert.deepEqual(install("code", -5).line, ["errCode", { code: "-5" }]);
  assert.equal(install("damaged", null).retry, "download");
  assert.equal(install("damaged", null).altHidden, true);
  assert.equal(install("space", 0).retry, "retry");
  assert.equal(install("space", 0).altHidden, false);
  const un = (reason, code) => failureTexts("uninstall", reason, code);
  assert.deepEqual(un("code", 3).err, ["errCode", { code: "3" }]);
  assert.deepEqual(un("open", null).err, ["errOpen", {}]);
  assert.equal(un("other", null).err, null);
  assert.equal(un("other", null).alt, "close");
});

test("the Japanese button that installs over a newer copy says it does so anyway", () => {
  assert.match(lookupText(TEXTS, "ja", "installAnyway", { version: "1.0.0" }), /^それでも 1\.0\.0 を/);
});
