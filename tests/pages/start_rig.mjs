// Rig for the start screen: one server serves index.html with the service
// origin filled in, another plays the service. Its /favicon.ico answers as
// `service.favicon` says: a status number, 'hang', 'reset', or 'hold' (answered
// when the test calls service.release()).
import { readFile } from 'node:fs/promises';
import {
  REPO, launchBrowser, startServer, html, pausedClock, until, settle,
} from './helpers.mjs';

export const CHECKING = 'Checking for updates\u2026';
export const UPDATING = 'Updating Lumora\u2026';
export const OFFLINE_TEXT = "You're offline. Lumora will open as soon as you're connected.";
export const TRY_AGAIN = 'Try again';

export async function createRig() {
  const template = await readFile(`${REPO}src/index.html`, 'utf8');
  const browser = await launchBrowser();

  const service = {
    favicon: 200,
    probes: [], // request URLs of /favicon.ico?ping=…
    probeHeaders: [], // how each probe was fetched
    pages: [], // every other path asked for
    release() {
      for (const res of held.splice(0)) res.end('ico');
    },
  };
  const held = [];
  const serviceServer = await startServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    // The browser fetches a page's icon on its own; only pings are probes.
    if (url.pathname === '/favicon.ico' && url.searchParams.has('ping')) {
      service.probes.push(req.url);
      service.probeHeaders.push({
        mode: req.headers['sec-fetch-mode'],
        cache: req.headers['cache-control'],
      });
      const mode = service.favicon;
      if (mode === 'hang') return undefined; // never answered
      if (mode === 'hold') { // answered 200 by release()
        held.push(res);
        return undefined;
      }
      if (mode === 'reset') {
        req.socket.destroy();
        return undefined;
      }
      res.statusCode = mode;
      res.setHeader('content-type', 'image/x-icon');
      res.end('ico');
      return undefined;
    }
    if (url.pathname === '/favicon.ico') return false;
    service.pages.push(url.pathname);
    html(res, '<!doctype html><title>Music</title><p>music');
    return undefined;
  });
  service.origin = serviceServer.origin;

  const indexRequests = [];
  const indexServer = await startServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/favicon.ico') return false; // the browser's own icon fetch
    indexRequests.push(url.pathname);
    if (url.pathname !== '/index.html') return false;
    const origin = url.searchParams.get('origin');
    html(res, template.replaceAll('__SERVICE_ORIGIN__', origin));
    return undefined;
  });

  // One page serves every test of a file: opening a page costs far more than
  // loading a document. The clock is shared too, so tests measure time from
  // the moment their document loaded (view.t0), never from a fixed instant.
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  await pausedClock(context);
  // The bridge the shell would provide, chosen per load by the "bridge" query:
  // 'stub' (answers when the test says), 'absent', 'no-invoke', 'throws'.
  await context.addInitScript(() => {
    if (location.pathname !== '/index.html') return;
    const mode = new URLSearchParams(location.search).get('bridge');
    if (mode === 'absent') return;
    if (mode === 'no-invoke') {
      window.__LM_BRIDGE__ = {};
      return;
    }
    window.__LM_BRIDGE__ = {
      invoke(command, args) {
        console.log(`bridge-call ${JSON.stringify([command, args === undefined ? null : args])}`);
        if (mode === 'throws') throw new Error('refused');
        return new Promise((resolve, reject) => {
          window.__answer = resolve;
          window.__refuse = reject;
        });
      },
    };
  });
  const page = await context.newPage();

  async function open({ bridge = 'stub', origin = service.origin, hash = '' } = {}) {
    const listeners = [];
    const on = (event, fn) => {
      page.on(event, fn);
      listeners.push([event, fn]);
    };
    const errors = [];
    on('pageerror', (e) => errors.push(e));
    const bridgeCalls = [];
    on('console', (m) => {
      const text = m.text();
      if (text.startsWith('bridge-call ')) bridgeCalls.push(JSON.parse(text.slice(12)));
    });
    const probeRequests = [];
    on('request', (r) => {
      if (r.url().startsWith(`${origin}/favicon.ico?ping=`)) probeRequests.push(r.url());
    });
    const startUrl = `${indexServer.origin}/index.html?origin=${encodeURIComponent(origin)}&bridge=${bridge}${hash}`;
    await page.goto(startUrl);
    const t0 = await page.evaluate(() => Date.now()).catch(() => null);

    const view = {
      page,
      context,
      errors,
      startUrl,
      t0,
      probeRequests,
      bridgeCalls,
      ping: (after) => `/favicon.ico?ping=${t0 + after}`,
      answer: (value) => page.evaluate((v) => window.__answer(v), value),
      refuse: () => page.evaluate(() => window.__refuse(new Error('refused'))),
      run: (ms) => page.clock.runFor(ms),
      state: () => page.evaluate(() => {
        const status = document.getElementById('status');
        return {
          start: !document.getElementById('start').hidden,
          off: !document.getElementById('off').hidden,
          statusOn: status.classList.contains('on'),
          statusText: status.textContent,
          statusOpacity: getComputedStyle(status).opacity,
          bar: getComputedStyle(document.getElementById('bar')).display !== 'none',
        };
      }),
      onStartScreen: () => page.url() === startUrl,
      waitProbes: (n) => until(() => service.probes.length >= n, `${n} probe(s)`),
      waitOffline: () => until(() => view.state().then((s) => s.off), 'the offline panel'),
      waitMusic: () => until(() => page.url() === `${origin}/music`, 'the music page'),
      // Leaves the document (its timers and probes end with it) and stops listening.
      async close() {
        await page.goto('about:blank');
        for (const [event, fn] of listeners) page.off(event, fn);
      },
    };
    return view;
  }

  return {
    service,
    indexRequests,
    open,
    reset() {
      service.release();
      service.favicon = 200;
      service.probes.length = 0;
      service.probeHeaders.length = 0;
      service.pages.length = 0;
      indexRequests.length = 0;
    },
    async close() {
      await context.close();
      await browser.close();
      await serviceServer.close();
      await indexServer.close();
    },
  };
}

export { until, settle };
