// Runs before the document is drawn (a classic script in its head): an
// overlay panel's document is marked as one at once, so that none of the
// main page's chrome is ever drawn in a panel, not even while the panel's
// own modules load.
if (location.hash.startsWith("#/overlay/")) document.documentElement.classList.add("panel-document");
