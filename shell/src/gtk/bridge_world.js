// Runs in the shell's own script world, top frame only. Page scripts and
// frames cannot reach this world's message handler; it forwards the page's
// calls with the document's real address and hands the answers back.
(function () {
  "use strict";
  var native = window.webkit.messageHandlers.lumora;
  function answer(id, message) {
    message.id = id;
    document.dispatchEvent(new CustomEvent("__lm_reply", { detail: JSON.stringify(message) }));
  }
  document.addEventListener("__lm_call", function (event) {
    var call;
    try { call = JSON.parse(event.detail); } catch (_) { return; }
    if (!call || typeof call.id !== "number") return;
    native.postMessage(JSON.stringify({
      kind: "call", cmd: String(call.cmd), args: JSON.stringify(call.args), url: location.href
    })).then(function (reply) {
      var message;
      try { message = JSON.parse(reply); } catch (_) { message = { ok: false, error: "no answer" }; }
      answer(call.id, message);
    }, function (error) {
      answer(call.id, { ok: false, error: String(error && error.message || error) });
    });
  });

  // Links that ask for a new window (their own target or the base element's
  // "_blank", or Ctrl/Shift held) open outside the program, in the default
  // browser or mail client. Only a real click counts: a page cannot fake one.
  window.addEventListener("click", function (event) {
    if (!event.isTrusted || event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = event.composedPath ? event.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el && (el.localName === "a" || el.localName === "area") && el.hasAttribute("href")) { link = el; break; }
    }
    if (!link || !link.href) return;
    var base = document.querySelector("base[target]");
    var target = link.getAttribute("target") || (base ? base.getAttribute("target") : "");
    var scheme = link.href.slice(0, link.href.indexOf(":") + 1).toLowerCase();
    var newWindow = target === "_blank" || event.ctrlKey || event.shiftKey;
    if (!newWindow || ["http:", "https:", "mailto:", "tel:"].indexOf(scheme) < 0) return;
    event.preventDefault();
    native.postMessage(JSON.stringify({ kind: "open", url: link.href }));
  });
})();
