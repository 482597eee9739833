// The page's handlers of the host's events, on one listener of the host's
// per event and target, however many handlers the page gives that event:
// the host then sends each payload to the page once and the page parses it
// once, and the handlers share it (they read their payload and never change
// it). A large payload, a champion-select session in a flood of them, costs
// the page its size once rather than once for each handler.

// `bridge` is the page's bridge to the host (window.__PLEXA__). Gives
// on(event, handler, options), which calls handler(payload) for each `event`
// (the target in `options` as the bridge takes it) and resolves to a
// function that stops that handler.
export function sharedListeners(bridge) {
  const groups = new Map();

  return function on(event, handler, options) {
    const key = JSON.stringify([event, options && options.target !== undefined ? options.target : null]);
    let group = groups.get(key);
    if (!group) {
      const handlers = [];
      group = {
        handlers,
        listening: bridge.listen(event, (message) => {
          // A handler that stops or starts another meanwhile changes the
          // next event's list, not this one's.
          for (const each of [...handlers]) {
            try {
              each.handler(message.payload);
            } catch (error) {
              console.error(error);
            }
          }
        }, options),
      };
      groups.set(key, group);
      // A listener the host refused is no group: the next handler asks again.
      group.listening.catch(() => {
        if (groups.get(key) === group) groups.delete(key);
      });
    }
    const entry = { handler };
    const { handlers } = group;
    handlers.push(entry);
    // The host's listener stops with the group's last handler.
    return group.listening.then((stop) => () => {
      const at = handlers.indexOf(entry);
      if (at < 0) return Promise.resolve();
      handlers.splice(at, 1);
      if (handlers.length > 0 || groups.get(key) !== group) return Promise.resolve();
      groups.delete(key);
      return stop();
    });
  };
}
