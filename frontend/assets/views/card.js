// The pieces every view is made of: a titled card and its list of facts.

// A card with a heading; `list` is its fact list (a <dl>).
export function card(title) {
  const section = document.createElement("section");
  section.className = "card";
  const heading = document.createElement("h1");
  heading.textContent = title;
  const list = document.createElement("dl");
  list.className = "facts";
  section.append(heading, list);
  return { section, list };
}

// One labelled fact; answers the element that shows its value.
export function fact(list, label, placeholder = "—") {
  const dt = document.createElement("dt");
  const dd = document.createElement("dd");
  dt.textContent = label;
  dd.textContent = placeholder;
  list.append(dt, dd);
  return dd;
}
