#include "framework/backend.hpp"

namespace plexa::fw {
namespace {

// Commands travel as messages of the page through the web-process
// extension's __plexa_ipc, taken off the window object here before any page
// script can reach it; where a backend has none, as POST bodies to
// ipc://localhost/<command> (sent as text/plain, so that the cross-origin
// call needs no preflight). Answers come back as JSON, bytes (an ArrayBuffer)
// or a rejection text. Events arrive through __deliver in batches: a JSON
// array of [listener id, event, payload number] and the payload texts,
// separated by U+001E. Each text is parsed once; every listener of it gets
// objects and arrays of its own, made before any listener runs, and shares
// its strings and numbers, which nobody can change: a large payload costs
// its strings once, however many listeners hear it.
constexpr std::string_view kPageScript = R"js((() => {
  'use strict';
  if (window.__PLEXA__) return;
  const handlers = new Map();
  let nextHandlerId = 1;
  const asText = (error) =>
    typeof error === 'string' ? error : String(error && error.message ? error.message : error);

  const message = typeof window.__plexa_ipc === 'function' ? window.__plexa_ipc : null;
  delete window.__plexa_ipc;

  // Calls waiting for the host's answer, by id; the extension hands every
  // answer to settle().
  const pending = new Map();
  let nextCallId = 1;
  function settle(id, kind, answer) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (kind === 1) return call.resolve(answer);
    if (kind !== 0) return call.reject(answer);
    try {
      call.resolve(JSON.parse(answer));
    } catch (error) {
      call.reject(asText(error));
    }
  }

  function invoke(cmd, args = {}) {
    if (message) {
      const body = JSON.stringify(args);
      return new Promise((resolve, reject) => {
        const id = nextCallId;
        nextCallId = nextCallId === 0xffffffff ? 1 : nextCallId + 1;
        pending.set(id, { resolve, reject });
        message(String(cmd), body === undefined ? '' : body, id, settle);
      });
    }
    return fetch('ipc://localhost/' + encodeURIComponent(cmd), {
      method: 'POST',
      body: JSON.stringify(args),
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
    }).then(async (response) => {
      if (!response.ok) throw await response.text();
      const type = response.headers.get('Content-Type') || '';
      if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
      return JSON.parse(await response.text());
    }).catch((error) => { throw asText(error); });
  }

  function wireTarget(target) {
    if (target === undefined || target === null) return null;
    if (typeof target === 'string') return target;
    if (target.kind === 'app') return { kind: 'app' };
    return target;
  }

  function unlisten(event, id) {
    handlers.delete(id);
    return invoke('plugin:event|unlisten', { event, eventId: id });
  }

  function listen(event, handler, options) {
    const id = nextHandlerId++;
    handlers.set(id, handler);
    return invoke('plugin:event|listen', {
      event, target: wireTarget(options && options.target), handler: id,
    }).then(() => () => unlisten(event, id), (error) => { handlers.delete(id); throw error; });
  }

  // A copy of a parsed payload's objects and arrays, its other values
  // shared; its members in the same order, each an own property as the
  // parser makes them (whatever its name, "__proto__" included). Iterative:
  // a payload nests as deep as the parser allowed.
  const member = { value: undefined, writable: true, enumerable: true, configurable: true };
  const fresh = (from) => (Array.isArray(from) ? [] : {});
  function copyOf(parsed) {
    if (parsed === null || typeof parsed !== 'object') return parsed;
    const copy = fresh(parsed);
    const work = [parsed, copy];
    while (work.length > 0) {
      const to = work.pop();
      const from = work.pop();
      for (const key of Object.keys(from)) {
        let value = from[key];
        if (value !== null && typeof value === 'object') {
          const inner = fresh(value);
          work.push(value, inner);
          value = inner;
        }
        if (Array.isArray(to)) {
          to.push(value);
        } else {
          member.value = value;
          Object.defineProperty(to, key, member);
        }
      }
    }
    member.value = undefined;
    return copy;
  }

  function deliver(listeners, payloads) {
    const texts = payloads.split('\x1e');
    // Each text's parse, { value } or { error }, by its number: the first
    // listener of a text takes its value, every further one a copy.
    const parsed = new Map();
    const heard = JSON.parse(listeners).filter(([id]) => handlers.has(id)).map(([id, event, at]) => {
      const first = !parsed.has(at);
      if (first) {
        try {
          parsed.set(at, { value: JSON.parse(texts[at]) });
        } catch (error) {
          parsed.set(at, { error });
        }
      }
      const text = parsed.get(at);
      if ('error' in text) return { id, error: text.error };
      return { id, event, payload: first ? text.value : copyOf(text.value) };
    });
    heard.forEach((each) => {
      const handler = handlers.get(each.id);
      if (!handler) return;
      if ('error' in each) return console.error(each.error);
      try {
        handler({ event: each.event, id: each.id, payload: each.payload });
      } catch (error) {
        console.error(error);
      }
    });
  }

  Object.defineProperty(window, '__PLEXA__', {
    value: Object.freeze({ invoke, listen, unlisten, __deliver: deliver }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)js";

}  // namespace

std::string page_script(const Context& context) {
  std::string script(kPageScript);
  if (context.policy.freeze_prototype) script += "Object.freeze(Object.prototype);\n";
  return script;
}

}  // namespace plexa::fw
