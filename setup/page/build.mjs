// Builds the setup page: one self-contained UTF-8 HTML file with its style,
// fonts (as data URLs), product mark and script inlined.
//   node build.mjs OUT.html
import { readFileSync, writeFileSync, renameSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const read = (name) => readFileSync(join(here, name), "utf8");

// The modules become plain script: their `export` words go, nothing imports.
const inlineModule = (name) =>
  read(name).replace(/^export\s+(?=(const|function|let|class)\b)/gm, "");

const fonts = read("fonts/fonts.css").replace(/url\(([\w.-]+\.woff2)\)/g, (_, file) =>
  `url(data:font/woff2;base64,${readFileSync(join(here, "fonts", file)).toString("base64")})`);

const script = [inlineModule("logic.mjs"), inlineModule("texts.mjs"), read("page.js")].join("\n");
if (script.includes("</script")) throw new Error("the page script must not contain a closing script tag");

const replaceOnce = (text, marker, value) => {
  const at = text.indexOf(marker);
  if (at < 0 || text.indexOf(marker, at + 1) >= 0) throw new Error(`marker ${marker} must appear once`);
  return text.slice(0, at) + value + text.slice(at + marker.length);
};

let page = read("page.html");
page = replaceOnce(page, "/*@FONTS@*/", fonts);
page = replaceOnce(page, "<!--@MARK@-->", read("mark.svg").trim());
page = replaceOnce(page, "/*@SCRIPT@*/", script);

const out = process.argv[2];
if (!out) throw new Error("usage: node build.mjs OUT.html");
writeFileSync(out + ".tmp", page);
renameSync(out + ".tmp", out);
