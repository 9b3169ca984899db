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
  // answers every call it can name. A message over the shell's limit is never
  // posted (its text would be copied whole into the shell first); the call is
  // answered here, when its text starts as bridge_page.js writes it.
  var limit = __MAX_MESSAGE_SIZE__;
  function refuse(call) {
    var head = /^\{"id":(0|[1-9][0-9]{0,15}),/.exec(call.slice(0, 32));
    if (head) deliver(JSON.stringify({ id: Number(head[1]), ok: false, error: "the call is larger than 256 KiB", kind: "failed" }));
  }
  // The message's size as the shell counts it: UTF-8 bytes.
  function utf8Length(text) {
    var n = text.length;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      // Two bytes more for 0x800 and up, shared by the halves of a pair.
      if (c >= 0x80) n += c < 0x800 || (c >= 0xd800 && c < 0xe000) ? 1 : 2;
    }
    return n;
  }
  document.addEventListener("__lm_call", function (event) {
    var call = event.detail;
    if (typeof call !== "string") return;
    // No text has fewer UTF-8 bytes than UTF-16 units: a longer one is
    // refused before anything is copied.
    if (call.length > limit) return refuse(call);
    var message = JSON.stringify({
      kind: "call", origin: location.host ? location.protocol + "//" + location.host : "", call: call
    });
    if (message.length * 3 > limit && utf8Length(message) > limit) return refuse(call);
    native.postMessage(message).then(deliver, function () {});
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
