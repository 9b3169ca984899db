// Rig for the main window's injected script: two loopback origins (the page's
// own and another one on a second port) serving small fixtures, and one page
// that runs the script at the start of every top-frame document, as the shell
// does. Loads whose query holds "bare" run without it; loads whose query
// holds "stub-open" get a recording window.open installed first.
import assert from 'node:assert/strict';
import { launchBrowser, startServer, html, readRepoFile, until } from './helpers.mjs';

export const VERSION = '1.5.3';
export const AWAY_CSS =
  'html.lm-away #scene,html.lm-away .mu-bg{display:none!important}' +
  'html.lm-away *,html.lm-away *::before,html.lm-away *::after{backdrop-filter:none!important;' +
  '-webkit-backdrop-filter:none!important;animation-play-state:paused!important}';

export async function loadInitScript() {
  const source = await readRepoFile('app/src/lib/main_init.js');
  assert.equal(source.split('__VERSION__').length, 2, 'the version placeholder appears once');
  return source.replace('__VERSION__', VERSION);
}

// Same-origin frames report resize events straight into the top page;
// a frame of the other origin can only post a message. Only the events a
// script sent are recorded: the engine sends a frame a resize of its own
// (trusted) when it settles the frame's size after the frame's document has
// started, in some loads and not others, with or without the injected script.
const FRAME_PAGE = `<!doctype html><title>frame</title><p>frame</p><script>
const name = new URLSearchParams(location.search).get('name');
addEventListener('resize', (e) => {
  if (e.isTrusted) return;
  const entry = name + ':' + e.constructor.name + (e.bubbles || e.cancelable ? '!' : '');
  try { top.__order.push(entry); } catch { parent.postMessage('resize:' + entry, '*'); }
});
</script>`;

function framesPage(layout, own, other) {
  const frames = layout.split(',').map((kind, i) => {
    const origin = kind === 'x' ? other : own;
    return `<iframe name="f${i}" src="${origin}/frame?name=${kind}${i}"></iframe>`;
  });
  return `<!doctype html><title>frames</title><script>
window.__order = [];
addEventListener('resize', (e) => {
  if (!e.isTrusted) __order.push('top:' + e.constructor.name + (e.bubbles || e.cancelable ? '!' : ''));
});
addEventListener('message', (e) => __order.push(String(e.data)));
</script>${frames.join('')}`;
}

// The page's own style sits in the body so that it survives removing the head.
const AWAY_PAGE = `<!doctype html><html><head><title>away</title></head><body>
<style>@keyframes spin { to { transform: rotate(1turn); } }
#anim { animation: spin 1s linear infinite; backdrop-filter: blur(2px); }</style>
<div id="scene">scene</div><div class="mu-bg">bg</div><div id="anim">spin</div></body></html>`;

const SVG_PAGE = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="10" height="10"/></svg>';

export async function createInitRig() {
  const script = await loadInitScript();
  const browser = await launchBrowser();
  const landings = []; // paths asked for under /landing, on either origin

  let own;
  let other;
  const serve = (req, res) => {
    const url = new URL(req.url, 'http://x');
    switch (url.pathname) {
      case '/away':
      case '/blank':
        html(res, url.pathname === '/away' ? AWAY_PAGE : '<!doctype html><title>blank</title>');
        return undefined;
      case '/svg':
        res.setHeader('content-type', 'image/svg+xml');
        res.end(SVG_PAGE);
        return undefined;
      case '/frames':
        html(res, framesPage(url.searchParams.get('layout'), own.origin, other.origin));
        return undefined;
      case '/frame':
        html(res, FRAME_PAGE);
        return undefined;
      case '/landing':
        landings.push(req.headers.host + req.url);
        html(res, '<!doctype html><title>landing</title>');
        return undefined;
      default:
        return false;
    }
  };
  own = await startServer(serve);
  other = await startServer(serve);

  const context = await browser.newContext();
  await context.addInitScript(() => {
    if (window !== window.top || !location.search.includes('stub-open')) return;
    window.__openCalls = [];
    window.__openResult = { from: 'previous open' };
    window.open = function (...args) {
      window.__openCalls.push({
        count: args.length,
        args: args.map((a) => (a === undefined ? '<undefined>' : String(a))),
        self: this === window,
      });
      return window.__openResult;
    };
  });
  // The shell runs the script in the top frame only.
  await context.addInitScript({
    content: `if (window === window.top && !location.search.includes('bare')) {\n${script}\n}`,
  });
  const page = await context.newPage();

  const popups = [];
  context.on('page', (p) => popups.push(p));
  let onError = null;

  return {
    own,
    other,
    page,
    context,
    popups,
    landings,
    // Loads a fixture; returns the page errors seen while it is open.
    async load(path) {
      const errors = [];
      if (onError) page.off('pageerror', onError);
      onError = (e) => errors.push(e);
      page.on('pageerror', onError);
      await page.goto(`${own.origin}${path}`);
      return errors;
    },
    waitUrl: (url) => until(() => page.url() === url, url),
    async closePopups() {
      for (const p of popups.splice(0)) await p.close();
    },
    async close() {
      await context.close();
      await browser.close();
      await own.close();
      await other.close();
    },
  };
}
