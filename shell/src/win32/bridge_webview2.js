// Runs at the start of every document WebView2 makes, and does its work in
// the top frame only. It plays the part the shell's own script world plays on
// WebKitGTK: it forwards the page's calls (DOM events from bridge_page.js) as
// web messages and hands the answers back. The shell takes the caller's
// address from the engine and refuses frames' messages; the origin sent here
// only lets it drop a call from a document that has already been replaced.
(function () {
  "use strict";
  if (window !== window.top || !window.chrome || !window.chrome.webview) return;
  var native = window.chrome.webview;
  // Only the shell posts to the page; bridge_page.js reads the answers.
  native.addEventListener("message", function (event) {
    if (typeof event.data !== "string") return;
    document.dispatchEvent(new CustomEvent("__lm_reply", { detail: event.data }));
  });
  // The page's call text goes on as it came: the shell reads it strictly and
  // answers every call it can name. A message over the shell's limit is not
  // posted; the call is answered here, when its text starts as bridge_page.js
  // writes it. (This world is the page's: the shell checks the size again.)
  var limit = __MAX_MESSAGE_SIZE__;
  function refuse(call) {
    var head = /^\{"id":(0|[1-9][0-9]{0,15}),/.exec(call.slice(0, 32));
    if (!head) return;
    var answer = JSON.stringify({ id: Number(head[1]), ok: false, error: "the call is larger than 256 KiB", kind: "failed" });
    document.dispatchEvent(new CustomEvent("__lm_reply", { detail: answer }));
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
    if (call.length > limit) return refuse(call);
    var message = JSON.stringify({
      kind: "call", origin: location.host ? location.protocol + "//" + location.host : "", call: call
    });
    if (message.length * 3 > limit && utf8Length(message) > limit) return refuse(call);
    native.postMessage(message);
  });
})();
