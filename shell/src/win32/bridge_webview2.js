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
  native.addEventListener("message", function (event) {
    var text = event.data;
    if (typeof text !== "string") return;
    var reply;
    try { reply = JSON.parse(text); } catch (_) { return; }
    if (!reply || typeof reply.id !== "number") return;
    document.dispatchEvent(new CustomEvent("__lm_reply", { detail: text }));
  });
  document.addEventListener("__lm_call", function (event) {
    var call;
    try { call = JSON.parse(event.detail); } catch (_) { return; }
    if (!call || typeof call.id !== "number") return;
    native.postMessage(JSON.stringify({
      kind: "call", id: call.id, cmd: String(call.cmd), args: JSON.stringify(call.args),
      origin: location.host ? location.protocol + "//" + location.host : ""
    }));
  });
})();
