// Whether the page's content security policy holds, checked once per page:
// an inline script that the policy does not list must not run, and inline
// styles, which the policy allows, must apply.
let checked = null;

function inlineScriptRuns() {
  const root = document.documentElement;
  const probe = document.createElement("script");
  probe.textContent = "document.documentElement.dataset.inlineScriptProbe = 'ran';";
  document.head.append(probe);
  probe.remove();
  const ran = root.dataset.inlineScriptProbe === "ran";
  delete root.dataset.inlineScriptProbe;
  return ran;
}

function inlineStyleApplies() {
  const probe = document.createElement("style");
  probe.textContent = ":root { --inline-style-probe: applied; }";
  document.head.append(probe);
  const value = getComputedStyle(document.documentElement).getPropertyValue("--inline-style-probe");
  probe.remove();
  return value.trim() === "applied";
}

export function pagePolicy() {
  if (!checked) {
    checked = Object.freeze({ inlineScriptBlocked: !inlineScriptRuns(), inlineStyleApplied: inlineStyleApplies() });
  }
  return checked;
}

export function describePolicy({ inlineScriptBlocked, inlineStyleApplied }) {
  return [
    inlineScriptBlocked ? "inline script blocked" : "inline script ran",
    inlineStyleApplied ? "inline style applied" : "inline style ignored",
  ].join(", ");
}
