// Runs at the start of every document of a frameless window whose engine
// takes the page's `app-region` style: the elements marked as drag regions
// (the marker bridge_page.js acts on) become the window's caption, which the
// system drags itself. As with the marker, only the marked element drags,
// not its children: the engine's `app-region` is inherited, so each unmarked
// descendant is told `no-drag`. Where the engine ignores the style, the
// marker's press still asks the shell for the drag.
(function () {
  "use strict";
  if (window !== window.top || typeof CSSStyleSheet !== "function") return;
  var sheet = new CSSStyleSheet();
  sheet.replaceSync(
    "[data-lm-drag-region] { app-region: drag; -webkit-app-region: drag; }\n" +
    "[data-lm-drag-region] :not([data-lm-drag-region]) { app-region: no-drag; -webkit-app-region: no-drag; }");
  document.adoptedStyleSheets = document.adoptedStyleSheets.concat([sheet]);
})();
