// Runs in the shell's own script world, top frame only. Page scripts and
// frames cannot reach this world's message handler; it forwards the page's
// calls and hands the answers back. The shell takes the caller's address from
// the engine; the origin sent here only lets it drop a call from a document
// that has already been replaced.
(function () {
  "use strict";
  if (window !== window.top) return;
  var native = window.webkit.messageHandlers.lumora;
  function deliver(text) {
    document.dispatchEvent(new CustomEvent("__lm_reply", { detail: text }));
  }
  // The page's call text goes on as it came: the shell reads it strictly and
  // answers every call it can name. A refused message has no answer here
  // either, since only the shell could tell which call it was.
  document.addEventListener("__lm_call", function (event) {
    if (typeof event.detail !== "string") return;
    native.postMessage(JSON.stringify({
      kind: "call", call: event.detail,
      origin: location.host ? location.protocol + "//" + location.host : ""
    })).then(deliver, function () {});
  });

  // Links that ask for a new window (their own target or the base element's
  // "_blank", or Ctrl/Shift held) open outside the program, in the default
  // browser or mail client. Only a real click counts: a page cannot fake one.
  var schemes = __OPENER_SCHEMES__;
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
    if (!newWindow || schemes.indexOf(scheme) < 0) return;
    event.preventDefault();
    native.postMessage(JSON.stringify({ kind: "open", url: link.href }));
  });
})();
