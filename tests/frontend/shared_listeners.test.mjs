// The page's handlers of one host event share one listener of the host's:
// against a bridge that records what it is asked and delivers by hand.
import { test } from "node:test";
import assert from "node:assert/strict";
import { sharedListeners } from "../../frontend/assets/shared_listeners.js";

// A bridge whose listeners are kept by id; `refuse` names events it refuses.
function fakeBridge(refuse = []) {
  const listeners = new Map();
  const asked = [];
  let nextId = 1;
  return {
    asked,
    listeners,
    listen(event, handler, options) {
      asked.push(["listen", event, options && options.target]);
      if (refuse.includes(event)) return Promise.reject(`no listening to ${event}`);
      const id = nextId++;
      listeners.set(id, { event, handler, target: options && options.target });
      return Promise.resolve(() => {
        asked.push(["unlisten", event]);
        listeners.delete(id);
        return Promise.resolve();
      });
    },
    // The host sends `payload` for `event` to each of its listeners, each
    // with objects of its own, as the page script hands them out.
    send(event, payload, target) {
      const text = JSON.stringify(payload);
      for (const [id, each] of listeners) {
        if (each.event === event && each.target === target) each.handler({ event, id, payload: JSON.parse(text) });
      }
    },
  };
}

test("the handlers of one event share one listener and its payload, each in the order they came", async () => {
  const bridge = fakeBridge();
  const on = sharedListeners(bridge);
  const heard = [];
  await Promise.all([
    on("lcu:gameflow", (flow) => heard.push(["league", flow])),
    on("lcu:gameflow", (flow) => heard.push(["live", flow])),
    on("lcu:status", (status) => heard.push(["status", status])),
  ]);
  assert.deepEqual(bridge.asked, [["listen", "lcu:gameflow", undefined], ["listen", "lcu:status", undefined]]);
  bridge.send("lcu:gameflow", { phase: "Lobby" });
  bridge.send("lcu:status", { connected: true });
  assert.deepEqual(heard.map(([who]) => who), ["league", "live", "status"]);
  assert.equal(heard[0][1], heard[1][1], "one payload for the handlers of one event");
  assert.deepEqual(heard[0][1], { phase: "Lobby" });
});

test("a listener with another target is a listener of its own", async () => {
  const bridge = fakeBridge();
  const on = sharedListeners(bridge);
  const heard = [];
  await on("core:request", () => heard.push("any"));
  await on("core:request", () => heard.push("main"), { target: "main" });
  assert.deepEqual(bridge.asked, [["listen", "core:request", undefined], ["listen", "core:request", "main"]]);
  bridge.send("core:request", {}, "main");
  assert.deepEqual(heard, ["main"]);
});

test("a handler that throws keeps the others hearing", async (t) => {
  t.mock.method(console, "error", () => {});
  const bridge = fakeBridge();
  const on = sharedListeners(bridge);
  const heard = [];
  await on("main:shown", () => { throw new Error("broken view"); });
  await on("main:shown", ({ show }) => heard.push(show));
  bridge.send("main:shown", { show: true });
  assert.deepEqual(heard, [true]);
  assert.equal(console.error.mock.callCount(), 1);
});

test("the host's listener stops with the last handler, and a later handler listens again", async () => {
  const bridge = fakeBridge();
  const on = sharedListeners(bridge);
  const heard = [];
  const stopFirst = await on("update:wake", () => heard.push("first"));
  const stopSecond = await on("update:wake", () => heard.push("second"));
  await stopFirst();
  await stopFirst();
  bridge.send("update:wake", null);
  assert.deepEqual(heard, ["second"]);
  assert.ok(!bridge.asked.some(([what]) => what === "unlisten"), "a handler still listens");
  await stopSecond();
  assert.deepEqual(bridge.asked.at(-1), ["unlisten", "update:wake"]);
  assert.equal(bridge.listeners.size, 0);
  await on("update:wake", () => heard.push("third"));
  bridge.send("update:wake", null);
  assert.deepEqual(heard, ["second", "third"]);
  assert.equal(bridge.asked.filter(([what]) => what === "listen").length, 2);
});

test("a listener the host refuses fails its handlers, and the next handler asks again", async () => {
  const refused = ["lcu:champselect"];
  const bridge = fakeBridge(refused);
  const on = sharedListeners(bridge);
  await assert.rejects(on("lcu:champselect", () => {}), /no listening to lcu:champselect/);
  refused.pop();
  const heard = [];
  await on("lcu:champselect", ({ session }) => heard.push(session));
  bridge.send("lcu:champselect", { session: 7 });
  assert.deepEqual(heard, [7]);
});
