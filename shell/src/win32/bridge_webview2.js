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
  // answers every call it can name.
  document.addEventListener("__lm_call", function (event) {
    if (typeof event.detail !== "string") return;
    native.postMessage(JSON.stringify({
      kind: "call", call: event.detail,
      origin: location.host ? location.protocol + "//" + location.host : ""
    }));
  });
})();
