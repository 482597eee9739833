// The text the page sends as x-pl-account instead of the account's session
// token, and receives in its place: the host swaps in the real token, which
// never reaches the page. The host's build reads this same line.
export const SESSION_PLACEHOLDER = "plexa-session-in-host:1";
