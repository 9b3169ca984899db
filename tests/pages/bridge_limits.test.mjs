// The bridge's size limit where the page's calls leave it, on Chromium: the
// page object (bridge_page.js) with each forwarder, WebView2's
// (bridge_webview2.js, over a stand-in for window.chrome.webview) and
// WebKitGTK's shell-world script (bridge_world.js, over a stand-in for its
// message handler, here in the page's own world). A call over the limit is
// never posted, and the page's promise is rejected at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, html, readBridgeScript, settle, MAX_MESSAGE_SIZE as LIMIT } from './helpers.mjs';

const TOO_LARGE = 'the call is larger than 256 KiB';

let browser;
let server;

// What each engine gives the forwarder: a post that records, and (WebView2)
// a way for the host to answer.
function fakeWebview() {
  const listeners = [];
  window.__posted = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage(message) { window.__posted.push(message); },
    addEventListener(type, listener) { if (type === 'message') listeners.push(listener); },
  };
  window.__answer = (data) => listeners.forEach((listener) => listener({ data }));
}
function fakeWebkit() {
  const waiting = [];
  window.__posted = [];
  window.webkit = { messageHandlers: { lumora: { postMessage(message) {
    window.__posted.push(message);
    return new Promise((resolve) => waiting.push(resolve));
  } } } };
  window.__answer = (data) => waiting.shift()(data);
}

const forwarders = [
  { name: 'WebView2', file: 'shell/src/win32/bridge_webview2.js', engine: fakeWebview },
  { name: 'WebKitGTK', file: 'shell/src/gtk/bridge_world.js', engine: fakeWebkit },
];
const pages = {};

before(async () => {
  const pageObject = await readBridgeScript('shell/src/common/bridge_page.js');
  server = await startServer((req, res) => {
    if (req.url === '/') html(res, '<!doctype html><title>page</title>');
    else return false;
    return undefined;
  });
  browser = await launchBrowser();
  for (const f of forwarders) {
    const context = await browser.newContext();
    await context.addInitScript(f.engine);
    await context.addInitScript({ content: pageObject });
    await context.addInitScript({ content: (await readBridgeScript(f.file)).replace('__OPENER_SCHEMES__', '[]') });
    const page = await context.newPage();
    await page.goto(`${server.origin}/`);
    pages[f.name] = page;
  }
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Each call through invoke(): how it settled (or "pending" after 1 s) and
// how many messages were posted.
async function settleEach(page, make) {
  return page.evaluate(async (make) => {
    window.__posted.length = 0;
    const args = new Function(`return (${make})`)()();
    const started = performance.now();
    const outcome = await Promise.race([
      window.__LM_BRIDGE__.invoke('lm_now', args).then(() => 'resolved', (e) => e.message),
      new Promise((resolve) => setTimeout(() => resolve('pending'), 1000)),
    ]);
    return { outcome, ms: performance.now() - started, posted: window.__posted.length };
  }, make.toString());
}

for (const f of forwarders) {
  test(`${f.name}: calls over the limit are rejected at once and never posted`, async () => {
    const page = pages[f.name];
    // Arguments built in the page: each is over the limit once written.
    const cases = [
      ['an 8 MiB string', () => ({ s: 'x'.repeat(8 << 20) })],
      ['200 000 keys', () => { const o = {}; for (let i = 0; i < 200000; i++) o['k' + i] = 0; return o; }],
      // Short in UTF-16, over the limit in the UTF-8 the shell counts: only
      // the forwarder can tell, and answers for the call's id.
      ['100 000 euro signs', () => ({ s: '\u20ac'.repeat(100000) })],
      ['quotes that double once wrapped', () => ({ s: '"'.repeat(100000) })],
    ];
    for (const [what, make] of cases) {
      const r = await settleEach(page, make);
      assert.equal(r.outcome, TOO_LARGE, what);
      assert.ok(r.ms < 1000, `${what}: ${r.ms} ms`);
      assert.equal(r.posted, 0, what);
    }
  });

  test(`${f.name}: a message of exactly the limit is posted, one byte more is not`, async () => {
    const page = pages[f.name];
    const posted = await page.evaluate(async (limit) => {
      // The message as the forwarder writes it, for a padding of n bytes.
      const origin = location.protocol + '//' + location.host;
      // The next call's id, from a probe call's message.
      window.__posted.length = 0;
      window.__LM_BRIDGE__.invoke('probe').catch(() => {});
      let id = JSON.parse(JSON.parse(window.__posted[0]).call).id + 1;
      const size = (n, id) => new TextEncoder().encode(JSON.stringify({
        kind: 'call', origin, call: JSON.stringify({ id, cmd: 'lm_now', args: { s: '\u00e9' + 'a'.repeat(n) } }),
      })).length;
      const out = [];
      for (const more of [0, 1]) {
        const n = limit - size(0, id) + more;
        id += 1;
        window.__posted.length = 0;
        const call = window.__LM_BRIDGE__.invoke('lm_now', { s: '\u00e9' + 'a'.repeat(n) });
        const outcome = await Promise.race([call.then(() => 'resolved', (e) => e.message),
          new Promise((resolve) => setTimeout(() => resolve('pending'), 200))]);
        out.push({ outcome, bytes: window.__posted.map((m) => new TextEncoder().encode(m).length) });
      }
      return out;
    }, LIMIT);
    assert.deepEqual(posted, [{ outcome: 'pending', bytes: [LIMIT] }, { outcome: TOO_LARGE, bytes: [] }]);
  });

  test(`${f.name}: hand-made oversized texts are refused, answered only for an id written first`, async () => {
    const page = pages[f.name];
    const r = await page.evaluate(async () => {
      window.__posted.length = 0;
      const replies = [];
      const listen = (e) => replies.push(JSON.parse(e.detail));
      document.addEventListener('__lm_reply', listen);
      const pad = 'a'.repeat(300 * 1024);
      const send = (detail) => document.dispatchEvent(new CustomEvent('__lm_call', { detail }));
      send(`{"id":4242,"cmd":"lm_now","args":{"s":"${pad}"}}`);
      send(`{"cmd":"lm_now","id":4343,"args":{"s":"${pad}"}}`);
      send(`{"id":1.5,"cmd":"lm_now","args":{"s":"${pad}"}}`);
      send(pad);
      await new Promise((resolve) => setTimeout(resolve, 100));
      document.removeEventListener('__lm_reply', listen);
      return { replies, posted: window.__posted.length };
    });
    assert.deepEqual(r, { replies: [{ id: 4242, ok: false, error: TOO_LARGE, kind: 'failed' }], posted: 0 });
  });

  test(`${f.name}: a small call right after an oversized one goes on and is answered`, async () => {
    const page = pages[f.name];
    await page.evaluate(() => { window.__posted.length = 0; });
    const outcome = page.evaluate(async () => {
      const b = window.__LM_BRIDGE__;
      const big = await b.invoke('lm_now', { s: 'x'.repeat(8 << 20) }).then(() => 'resolved', (e) => e.message);
      const started = performance.now();
      const small = b.invoke('lm_now', { p: 1 });
      while (!window.__posted.length) await new Promise((resolve) => setTimeout(resolve, 1));
      const id = JSON.parse(JSON.parse(window.__posted[0]).call).id;
      window.__answer(JSON.stringify({ id, ok: true, value: 'small' }));
      return { big, small: await small, ms: performance.now() - started };
    });
    const r = await outcome;
    assert.equal(r.big, TOO_LARGE);
    assert.equal(r.small, 'small');
    assert.ok(r.ms < 100, `${r.ms} ms`);
    await settle(20);
  });
}
