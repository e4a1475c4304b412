// Injected by the native shell into the top frame at document start (see BRIDGE.md). It defines
// window.__tavrin.invoke over the script message handler "tavrin", whose replies are
// {"ok": answer} or {"err": ErrorPayload object or plain text}.
(() => {
  'use strict';
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavrin;
  if (!h || window.__tavrin) return;
  const isObj = (v) => v !== null && typeof v === 'object';
  const invoke = (cmd, args) =>
    h.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args }).then(
      (reply) => {
        if (isObj(reply) && 'err' in reply) throw reply.err;
        return isObj(reply) && 'ok' in reply ? reply.ok : null;
      },
      (e) => {
        throw String(isObj(e) && 'message' in e ? e.message : e);
      },
    );
  Object.defineProperty(window, '__tavrin', {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
