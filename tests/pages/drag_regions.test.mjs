// The drag regions' style on Chromium, the engine WebView2 runs: the Windows
// backend adds drag_regions_webview2.js to a frameless window's documents
// where the engine takes `app-region` (its non-client region setting). The
// elements the page marks become the caption, and only they: everywhere in
// the mini player, a press drags the window by the style exactly where the
// bridge's own press handler would ask for the drag (the element pressed is
// itself marked).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, html, readRepoFile, readBridgeScript } from './helpers.mjs';

let browser;
let server;
let page;
const errors = [];

before(async () => {
  const mini = await readRepoFile('src/mini.html');
  const pageObject = await readBridgeScript('shell/src/common/bridge_page.js');
  const style = await readRepoFile('shell/src/win32/drag_regions_webview2.js');
  server = await startServer((req, res) => {
    if (req.url === '/mini.html') html(res, mini);
    else if (req.url === '/framed') html(res, '<!doctype html><title>framed</title><iframe src="/inner"></iframe>');
    else if (req.url === '/inner') html(res, '<!doctype html><title>inner</title><div id="d" data-lm-drag-region>x</div>');
    else return false;
    return undefined;
  });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 380, height: 116 } });
  // As the backend adds them: the page object for the top document, then the style.
  await context.addInitScript({ content: `if (window === window.top) {\n${pageObject}\n}` });
  await context.addInitScript({ content: style });
  page = await context.newPage();
  page.on('pageerror', (e) => errors.push(e));
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const region = (frame, selector) => frame.evaluate(
  (s) => getComputedStyle(document.querySelector(s)).getPropertyValue('app-region'), selector);

test('the mini player: its marked elements are the caption, its controls and unmarked parts are not', async () => {
  await page.goto(`${server.origin}/mini.html`);
  const table = [
    ['#m', 'drag'], ['#art', 'drag'], ['.tx', 'drag'], ['#t', 'drag'], ['#a', 'drag'],
    ['#wash', 'no-drag'], ['.c', 'no-drag'], ['#play', 'no-drag'], ['#play svg', 'no-drag'],
    ['body', 'none'],
  ];
  for (const [selector, want] of table) assert.equal(await region(page, selector), want, selector);
  assert.deepEqual(errors, []);
});

test('at every point of the mini player the style drags where the press handler would', async () => {
  await page.goto(`${server.origin}/mini.html`);
  const { differ, drags, stays } = await page.evaluate(() => {
    const out = [];
    let dragging = 0;
    let still = 0;
    for (let y = 1; y < innerHeight; y += 5) {
      for (let x = 1; x < innerWidth; x += 5) {
        const el = document.elementFromPoint(x, y);
        if (!el) continue;
        const pressDrags = el.hasAttribute('data-lm-drag-region');
        const styleDrags = getComputedStyle(el).getPropertyValue('app-region') === 'drag';
        if (pressDrags !== styleDrags) out.push(`${x},${y} ${el.tagName}#${el.id}.${el.className}`);
        if (pressDrags) dragging += 1;
        else still += 1;
      }
    }
    return { differ: out, drags: dragging, stays: still };
  });
  assert.deepEqual(differ, []);
  assert.ok(drags > 100 && stays > 100, `points that drag: ${drags}, that do not: ${stays}`);
});

test('a frame\'s marked element drags nothing: the style is the top document\'s', async () => {
  await page.goto(`${server.origin}/framed`);
  const inner = page.frames().find((f) => f.url().endsWith('/inner'));
  assert.ok(inner, 'the frame loaded');
  await inner.waitForSelector('#d');
  assert.equal(await region(inner, '#d'), 'none');
});
