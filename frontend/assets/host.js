// The host for the pages: `call.<command>(args)` for every command of the
// host's table (commands.js is generated from it), and `on(event, handler)`
// for its events.
import { commands } from "./commands.js";
import { sharedListeners } from "./shared_listeners.js";

const bridge = window.__PLEXA__;

// A key the command does not take is refused here, where the misspelling is,
// rather than ignored by the host.
function command(name, keys) {
  return (args = {}) => {
    const unknown = Object.keys(args).filter((key) => !keys.includes(key));
    if (unknown.length) return Promise.reject(`${name} takes no ${unknown.join(", ")}`);
    return bridge.invoke(name, args);
  };
}

export const call = Object.freeze(
  Object.fromEntries(Object.entries(commands).map(([name, keys]) => [name, command(name, keys)])),
);

// Calls handler(payload) for each `event`; resolves to a function that stops
// listening. The page's handlers of one event share one listener.
export const on = sharedListeners(bridge);

// Keeps `tell(value)` up with a state of the host: tells it what `ask()`
// answers, then the value `read(payload)` finds in each `event` (payloads
// it reads as undefined are not about that state). The page listens before
// it asks, and an event heard before the answer is the newer word.
export async function followState(event, read, ask, tell, options) {
  let heard = false;
  try {
    await on(event, (payload) => {
      const value = read(payload);
      if (value === undefined) return;
      heard = true;
      tell(value);
    }, options);
  } catch (error) {
    console.warn(`${event}: ${error}`);
  }
  try {
    const value = await ask();
    if (!heard) tell(value);
  } catch (error) {
    console.warn(`${event}: ${error}`);
  }
}

// Starts resizing the page's window by its edge or corner `direction`
// ("North", "SouthEast", ...), through the framework's own window command.
export function startResizeDragging(direction) {
  return bridge.invoke("plugin:window|start_resize_dragging", { value: direction });
}
