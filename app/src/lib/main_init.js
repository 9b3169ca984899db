// Injected at document start into every top-frame document of the main window,
// before the page's own scripts. Everything stays inside this function; only
// __LM_DESKTOP__, __LM_APP_VERSION__ and __lmAway are left on the page, and
// window.open is wrapped. Nothing in here may throw into the page.
(function () {
  "use strict";

  var AWAY_CSS =
    "html.lm-away #scene,html.lm-away .mu-bg{display:none!important}" +
    "html.lm-away *,html.lm-away *::before,html.lm-away *::after{backdrop-filter:none!important;-webkit-backdrop-filter:none!important;animation-play-state:paused!important}";
  var XHTML_NS = "http://www.w3.org/1999/xhtml";
  var WEB_SCHEME = /^https?:/i;

  // Add or remove the away look on one document. A namespaced style element
  // works in XHTML and SVG documents too, where createElement would not.
  function awayStep(doc, on) {
    var root = doc.documentElement;
    if (!root) return;
    if (on && !doc.getElementById("lm-away-css")) {
      var style = doc.createElementNS(XHTML_NS, "style");
      style.id = "lm-away-css";
      style.textContent = AWAY_CSS;
      (doc.head || root).appendChild(style);
    }
    if (on) root.classList.add("lm-away");
    else root.classList.remove("lm-away");
  }

  function topWindow() {
    try {
      if (window.top) return window.top;
    } catch (e) {}
    return window;
  }

  function goTo(address) {
    try {
      topWindow().location.href = address;
    } catch (e) {}
  }

  // The nearest a/area element with an href along the click's path; the
  // composed path also reaches links inside open shadow roots.
  function findLink(ev) {
    var path = typeof ev.composedPath === "function" ? ev.composedPath() : [];
    if (!path.length) {
      for (var n = ev.target; n; n = n.parentNode) path.push(n);
    }
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el && el.nodeType === 1 &&
          (el.localName === "a" || el.localName === "area") &&
          el.hasAttribute("href")) {
        return el;
      }
    }
    return null;
  }

  function onClick(ev) {
    try {
      var link = findLink(ev);
      if (!link) return;
      var url;
      try {
        url = new URL(link.getAttribute("href"), link.baseURI);
      } catch (e) {
        return;
      }
      var address = url.href;
      if (!address || !WEB_SCHEME.test(address)) return;
      var external = link.getAttribute("target") === "_blank" ||
          url.host !== window.location.host;
      if (!external) return;
      ev.preventDefault();
      ev.stopPropagation();
      // The navigation handler decides whether this stays in the window.
      goTo(address);
    } catch (e) {}
  }

  try {
    window.__LM_DESKTOP__ = true;
    window.__LM_APP_VERSION__ = "__VERSION__";

    window.__lmAway = function (on) {
      on = !!on;
      try {
        awayStep(document, on);
      } catch (e) {}
      for (var i = 0; i < window.length; i++) {
        try {
          awayStep(window[i].document, on);
        } catch (e) {
          // another origin's frame: its document is out of reach
        }
      }
      if (!on) {
        // Layout code that paused while away gets a nudge. One guard for the
        // whole sequence: the first frame that refuses the event ends it.
        try {
          window.dispatchEvent(new Event("resize"));
          for (var j = 0; j < window.length; j++) {
            window[j].dispatchEvent(new Event("resize"));
          }
        } catch (e) {}
      }
    };

    document.addEventListener("click", onClick, true);

    var previousOpen = window.open;
    window.open = function open() {
      var first = arguments[0];
      var text = "";
      try {
        if (first !== undefined && first !== null) text = String(first);
      } catch (e) {}
      if (text !== "" && WEB_SCHEME.test(text)) {
        goTo(text);
        return null;
      }
      return previousOpen.apply(window, arguments);
    };
  } catch (e) {}
})();
