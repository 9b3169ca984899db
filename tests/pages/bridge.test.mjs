// The page bridge on Chromium, the engine WebView2 runs: the page object
// (bridge_page.js) and the forwarder (bridge_webview2.js) added to every
// document as the Windows backend adds them, over a recording stand-in for
// window.chrome.webview. The forwarder hands the page's call text to the shell
// as it came, and the shell's answers to the page.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer, html, readBridgeScript, until, settle } from './helpers.mjs';

let browser;
let server;
let page;
let errors;

// What WebView2 gives a document: postMessage to the host and "message"
// events from it. __deliver plays the host posting a message.
function fakeWebview() {
  const listeners = [];
  window.__posted = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage(message) { window.__posted.push(message); },
    addEventListener(type, listener) { if (type === 'message') listeners.push(listener); },
  };
  window.__deliver = (data) => listeners.forEach((listener) => listener({ data }));
}

before(async () => {
  const pageObject = await readBridgeScript('shell/src/common/bridge_page.js');
  const forwarder = await readBridgeScript('shell/src/win32/bridge_webview2.js');
  server = await startServer((req, res) => {
    if (req.url === '/') html(res, '<!doctype html><title>page</title><iframe src="/frame"></iframe>');
    else if (req.url === '/frame') html(res, '<!doctype html><title>frame</title>');
    else return false;
    return undefined;
  });
  browser = await launchBrowser();
  const context = await browser.newContext();
  await context.addInitScript(fakeWebview);
  // As attach_bridge adds them: the page object for the top document only.
  await context.addInitScript({ content: `if (window === window.top) {\n${pageObject}\n}` });
  await context.addInitScript({ content: forwarder });
  page = await context.newPage();
  page.on('pageerror', (e) => errors.push(e));
});
after(async () => {
  await browser?.close();
  await server?.close();
});
beforeEach(async () => {
  errors = [];
  await page.goto(`${server.origin}/`);
  await until(() => page.frames().length === 2 && page.frames()[1].url().endsWith('/frame'), 'the frame');
});

const posted = (frame = page) => frame.evaluate(() => window.__posted.map((m) => JSON.parse(m)));

test('a call reaches the shell as the page object wrote it', async () => {
  const expected = await page.evaluate(() => {
    // A cut title can end in half a surrogate pair; the text keeps it escaped.
    const args = { p: { t: 'a\ud800', cur: 0.1, on: true } };
    window.__LM_BRIDGE__.invoke('lm_now', args).catch(() => {});
    return JSON.stringify({ id: 1, cmd: 'lm_now', args });
  });
  assert.deepEqual(await posted(), [{ kind: 'call', call: expected, origin: server.origin }]);
  assert.ok(expected.includes('\\ud800'), expected);
  assert.deepEqual(errors, []);
});

test('a hand-written call text goes on unread; what is no text does not', async () => {
  const texts = [
    '{"id":5,"cmd":"lm_now","args":{"p":{"on":true},"p":{}}}',
    '{"id":6,"cmd":"lm_now","args":{},"cmd":"mini_cmd"}',
    '{"id":1.5,"cmd":"lm_now","args":{}}',
    'not json',
    '',
  ];
  await page.evaluate((texts) => {
    const send = (detail) => document.dispatchEvent(new CustomEvent('__lm_call', { detail }));
    send({ id: 7, cmd: 'lm_now', args: {} });
    send(8);
    send(null);
    texts.forEach(send);
  }, texts);
  assert.deepEqual((await posted()).map((m) => m.call), texts);
  assert.deepEqual(errors, []);
});

test("the shell's answers settle the page's calls", async () => {
  const outcome = page.evaluate(() => {
    const b = window.__LM_BRIDGE__;
    const settle = (p) => p.then((v) => ({ value: v }), (e) => ({ error: e.message }));
    return Promise.all([settle(b.invoke('one')), settle(b.invoke('two', { x: 1 })), settle(b.invoke('three'))]);
  });
  await until(async () => (await posted()).length === 3, 'three calls');
  await page.evaluate(() => {
    // A message that is no string is none of the bridge's: call 3 waits on.
    window.__deliver({ id: 3, ok: true, value: 'object' });
    window.__deliver('{"id":2,"ok":false,"error":"invalid arguments: a key is given twice","kind":"argument"}');
    window.__deliver('{"id":1,"ok":true,"value":{"v":[1,"two"]}}');
    window.__deliver('{"id":3,"ok":true,"value":"text"}');
  });
  assert.deepEqual(await outcome, [
    { value: { v: [1, 'two'] } },
    { error: 'invalid arguments: a key is given twice' },
    { value: 'text' },
  ]);
  assert.deepEqual(errors, []);
});

test('a frame has neither the page object nor a forwarder', async () => {
  const frame = page.frames()[1];
  const bridge = await frame.evaluate(() => {
    document.dispatchEvent(new CustomEvent('__lm_call', { detail: '{"id":1,"cmd":"lm_now","args":{}}' }));
    return typeof window.__LM_BRIDGE__;
  });
  await settle();
  assert.equal(bridge, 'undefined');
  assert.deepEqual(await posted(frame), []);
  assert.deepEqual(await posted(), []);
});
