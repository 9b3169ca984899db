// The page side of the bridge: window.__LM_BRIDGE__.invoke(command, args).
// Calls travel as DOM events to the shell's own script world, which adds the
// page's real address; the page itself never talks to the native side.
(function () {
  "use strict";
  if (window !== window.top || window.__LM_BRIDGE__) return;
  var pending = new Map();
  var nextId = 1;
  document.addEventListener("__lm_reply", function (event) {
    var message;
    try { message = JSON.parse(event.detail); } catch (_) { return; }
    var call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(new Error(message.error));
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = JSON.stringify({ id: nextId, cmd: String(command), args: args === undefined ? {} : args });
      } catch (error) {
        reject(new Error("invalid arguments: " + error.message));
        return;
      }
      // Over the shell's limit as it stands: never handed on (the forwarder
      // refuses what grows past it once wrapped, and answers for the id).
      if (text.length > __MAX_MESSAGE_SIZE__) {
        reject(new Error("the call is larger than 256 KiB"));
        return;
      }
      pending.set(nextId++, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent("__lm_call", { detail: text }));
    });
  }
  // A press of the primary button on an element marked as a drag region (the
  // element itself, not its children) moves the window, where the window's
  // page is allowed to.
  window.addEventListener("mousedown", function (event) {
    var target = event.target;
    if (event.button !== 0 || event.detail > 1 || !target || !target.hasAttribute) return;
    if (!target.hasAttribute("data-lm-drag-region")) return;
    event.preventDefault();
    invoke("shell:start_drag").catch(function () {});
  }, true);
  Object.defineProperty(window, "__LM_BRIDGE__", {
    value: Object.freeze({ invoke: invoke }),
    enumerable: false, configurable: false, writable: false
  });
})();
