// A short message at the foot of the window that goes away by itself.
const SHOWN_MS = 6000;
let timer = 0;

export function showNotice(text) {
  const notice = document.getElementById("notice");
  notice.textContent = text;
  notice.hidden = false;
  clearTimeout(timer);
  timer = setTimeout(() => { notice.hidden = true; }, SHOWN_MS);
}
