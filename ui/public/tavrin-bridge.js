// Injected by the native shell into the top frame at document start, twice (see BRIDGE.md): into
// the bridge's own script world, where the message handler "tavrin" lives, and into the page's
// world, where it defines window.__tavrin.invoke. Frames never reach the handler: it exists only
// in the bridge's world, which only the top frame's copy of this script runs in, and that copy
// relays only messages that the top page posts to itself. Replies of the handler are
// {"ok": answer} or {"err": ErrorPayload object or plain text}.
(() => {
  'use strict';
  const kTag = '__tavrinBridge';
  const isObj = (v) => v !== null && typeof v === 'object';
  const textOf = (e) => String(isObj(e) && 'message' in e ? e.message : e);
  // Messages of this bridge that the top page posted to itself; a frame's are never its own window's.
  const ownMessage = (e, kind) => e.source === window && isObj(e.data) && e.data[kTag] === kind;

  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavrin;
  if (h) {
    window.addEventListener('message', (e) => {
      if (!ownMessage(e, 'call')) return;
      const { id, cmd, args } = e.data;
      const answer = (outcome) => window.postMessage({ [kTag]: 'answer', id, ...outcome }, '*');
      h.postMessage({ cmd, args }).then(
        (reply) => answer({ reply }),
        (e) => answer({ failure: textOf(e) }),
      );
    });
    return;
  }
  if (window.__tavrin) return;
  const waiting = new Map();
  let lastId = 0;
  window.addEventListener('message', (e) => {
    if (!ownMessage(e, 'answer')) return;
    const done = waiting.get(e.data.id);
    if (!done) return;
    waiting.delete(e.data.id);
    done(e.data);
  });
  const invoke = (cmd, args) =>
    new Promise((resolve) => {
      const id = ++lastId;
      waiting.set(id, resolve);
      window.postMessage({ [kTag]: 'call', id, cmd: String(cmd), args: args === undefined ? {} : args }, '*');
    }).then((answer) => {
      if ('failure' in answer) throw answer.failure;
      const reply = answer.reply;
      if (isObj(reply) && 'err' in reply) throw reply.err;
      return isObj(reply) && 'ok' in reply ? reply.ok : null;
    });
  Object.defineProperty(window, '__tavrin', {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
