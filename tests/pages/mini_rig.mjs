// Rig for the mini player page: one loopback server serves mini.html, small
// covers and a backdrop page for pictures; a stub bridge in every frame
// answers mini_state from a record the test sets and records every call.
import { deflateSync, crc32 } from 'node:zlib';
import { readFile } from 'node:fs/promises';
import {
  REPO, launchBrowser, startServer, html, pausedClock, until, settle,
} from './helpers.mjs';

export const NOTHING = 'Nothing playing';
export const PICK = 'Pick a song in Lumora';
export const PAGE_TITLE = 'Lumora \u00b7 mini player';

// A whole record as the program writes it, with the fields a test cares
// about laid over it.
export function record(over = {}) {
  return {
    on: true, discord: false, app: '', t: 'Song', a: 'Artist', al: '', art: '', small: '',
    playing: false, cur: 0, dur: 0, liked: false, at: 0, ...over,
  };
}
export const DEFAULT_RECORD = {
  ...record(), on: false, t: '', a: '',
};

// An RGB PNG of one colour, or of vertical stripes: `columns` lists a colour per column.
function png(width, height, columns) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set(columns(x), 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const RED = [230, 20, 20];
const BLUE = [20, 20, 230];
const COVERS = {
  '/cover/red.png': ['image/png', png(8, 8, () => RED)],
  '/cover/blue.png': ['image/png', png(8, 8, () => BLUE)],
  // 40 x 10: red in the middle half, blue at both ends. Drawn 1.3 times
  // larger than needed to cover 32 x 12 and centred, only the red shows.
  '/cover/stripe.png': ['image/png', png(40, 10, (x) => (x >= 10 && x < 30 ? RED : BLUE))],
  // A busy cover for the pictures.
  '/cover/art.svg': ['image/svg+xml', `<svg xmlns="http://www.w3.org/2000/svg" width="300" height="300">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
<stop offset="0" stop-color="#ff4e7a"/><stop offset=".5" stop-color="#8a3ffc"/><stop offset="1" stop-color="#1fc8db"/></linearGradient></defs>
<rect width="300" height="300" fill="url(#g)"/><circle cx="210" cy="95" r="62" fill="#ffd166" opacity=".9"/>
<path d="M0 230 Q75 170 150 230 T300 230 V300 H0z" fill="#1b1030" opacity=".75"/></svg>`],
};

// A colourful backdrop holding the page in a transparent frame of the mini
// window's size, as the desktop shows through the real window.
const BACKDROP = (src) => `<!doctype html><title>backdrop</title><style>
html, body { margin: 0; height: 100%; }
body {
  background:
    radial-gradient(circle at 18% 30%, #ffcf40 0 14%, transparent 15%),
    radial-gradient(circle at 70% 80%, #27d3a2 0 18%, transparent 19%),
    repeating-linear-gradient(45deg, rgba(255,255,255,.18) 0 8px, transparent 8px 22px),
    linear-gradient(120deg, #2f6bff, #c0309c 55%, #ff7a2f);
}
iframe { display: block; width: 380px; height: 116px; border: 0; background: transparent; }
</style><iframe src="${src}" allowtransparency="true"></iframe>`;

export async function createMiniRig() {
  const page0 = await readFile(`${REPO}src/mini.html`, 'utf8');
  const browser = await launchBrowser();

  const coverRequests = []; // paths of every cover asked for
  const held = []; // answers of /cover/slow.png, sent by releaseSlow()
  const server = await startServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/mini.html') {
      html(res, page0);
      return undefined;
    }
    if (url.pathname === '/backdrop') {
      html(res, BACKDROP(url.searchParams.get('src')));
      return undefined;
    }
    if (!url.pathname.startsWith('/cover/')) return false;
    coverRequests.push(url.pathname);
    if (url.pathname === '/cover/slow.png') {
      held.push(res);
      return undefined;
    }
    const cover = COVERS[url.pathname];
    if (!cover) return false;
    res.setHeader('content-type', cover[0]);
    res.setHeader('cache-control', 'no-store');
    res.end(cover[1]);
    return undefined;
  });
  const cover = (name) => `${server.origin}/cover/${name}`;

  const context = await browser.newContext({ viewport: { width: 380, height: 116 } });
  await pausedClock(context);
  // The bridge the shell would provide, set up from the frame's own "rig"
  // query: {mode, cmd, record}. Its `at` counts from the first call, made as
  // the page loads (the clock is shared by all tests). Modes for mini_state: 'answer' (a copy of the record),
  // 'reject', 'throw', 'hold' (pending until the test settles it), 'absent'
  // (no bridge at all). `cmd` does the same for mini_cmd ('answer' is null).
  await context.addInitScript(() => {
    const query = new URLSearchParams(location.search).get('rig');
    if (query === null) return;
    const cfg = JSON.parse(query);
    if (cfg.mode === 'absent') return;
    const stub = {
      mode: cfg.mode || 'answer',
      cmd: cfg.cmd || 'answer',
      record: cfg.record,
      // The clock is only right once the page's own scripts run.
      atFromLoad: cfg.record ? cfg.record.at : null,
      calls: [], // [command, args, time]
      held: [],
    };
    window.__stub = stub;
    window.__LM_BRIDGE__ = {
      invoke(command, args) {
        if (stub.atFromLoad !== null) {
          stub.record = { ...stub.record, at: Date.now() + stub.atFromLoad };
          stub.atFromLoad = null;
        }
        stub.calls.push([command, args === undefined ? null : JSON.parse(JSON.stringify(args)), Date.now()]);
        const mode = command === 'mini_state' ? stub.mode : stub.cmd;
        if (mode === 'throw') throw new Error('bridge down');
        if (mode === 'reject') return Promise.reject(new Error('refused'));
        if (mode === 'hold') return new Promise((resolve, reject) => stub.held.push({ resolve, reject }));
        return Promise.resolve(command === 'mini_state' ? JSON.parse(JSON.stringify(stub.record)) : null);
      },
    };
  });
  const page = await context.newPage();
  // Transitions run on real time, not on the paused clock; without them every
  // look is final at once. The test of the transitions turns them back on.
  await page.emulateMedia({ reducedMotion: 'reduce' });

  async function open({
    mode = 'answer', cmd = 'answer', record: rec = null, waitUntil = 'load',
  } = {}) {
    const listeners = [];
    const on = (event, fn) => {
      page.on(event, fn);
      listeners.push([event, fn]);
    };
    const errors = [];
    on('pageerror', (e) => errors.push(e));
    const query = encodeURIComponent(JSON.stringify({ mode, cmd, record: rec }));
    await page.goto(`${server.origin}/mini.html?rig=${query}`, { waitUntil });
    const t0 = await page.evaluate(() => Date.now());

    const view = {
      page,
      errors,
      t0,
      at: (ms) => t0 + ms,
      run: (ms) => page.clock.runFor(ms),
      // Sets what mini_state answers from now on; `at` is absolute here.
      set: (rec2, mode2 = 'answer') => page.evaluate(([r, m]) => {
        window.__stub.record = r;
        window.__stub.mode = m;
      }, [rec2, mode2]),
      setCmd: (m) => page.evaluate((v) => { window.__stub.cmd = v; }, m),
      // Settles the calls held so far, in the order given by `order` (indexes).
      settleHeld: (value, order) => page.evaluate(([v, o]) => {
        const held = window.__stub.held.splice(0);
        for (const i of o ?? held.map((_, k) => k)) {
          if (v === 'reject') held[i].reject(new Error('refused'));
          else held[i].resolve(Array.isArray(v) ? v[i] : v);
        }
      }, [value, order]),
      calls: () => page.evaluate(() => window.__stub.calls.map(([c, a, t]) => ({ c, a, t }))),
      commands: async () => (await view.calls()).filter((x) => x.c === 'mini_cmd').map((x) => x.a),
      polls: async () => (await view.calls()).filter((x) => x.c === 'mini_state').map((x) => x.t - t0),
      state: () => page.evaluate(() => {
        const $ = (s) => document.querySelector(s);
        const cs = (s) => getComputedStyle($(s));
        const fill = $('#bar');
        return {
          classes: [...$('#m').classList].sort().join(' '),
          t: $('#t').textContent,
          a: $('#a').textContent,
          title: document.title,
          art: $('#art').getAttribute('src'),
          artShown: cs('#art').visibility === 'visible',
          artScale: cs('#art').transform,
          controls: cs('.c').visibility === 'visible',
          bar: cs('.bar').visibility === 'visible',
          width: fill.style.width,
          fillPx: fill.getBoundingClientRect().width,
          trackPx: $('.bar').getBoundingClientRect().width,
          icon: ['.pl', '.pa'].filter((s) => cs(`#play ${s}`).display !== 'none').join(),
          wash: $('#wash').classList.contains('on'),
          // Where the blocks sit: the empty state keeps their space.
          layout: ['#art', '.tx', '.c', '.bar'].map((s) => {
            const r = $(s).getBoundingClientRect();
            return [r.x, r.y, r.width, r.height].join();
          }).join(' | '),
        };
      }),
      // The wash's colour at pixel (x, 6).
      washPixel: (x) => page.evaluate((px) => [...document.getElementById('wash')
        .getContext('2d').getImageData(px, 6, 1, 1).data], x),
      // Leaves the document (its timers end with it) and stops listening.
      async close() {
        await page.goto('about:blank');
        for (const [event, fn] of listeners) page.off(event, fn);
      },
    };
    return view;
  }

  return {
    origin: server.origin,
    browser,
    context,
    page,
    cover,
    coverRequests,
    open,
    backdrop: (rig) => `${server.origin}/backdrop?src=${encodeURIComponent(
      `${server.origin}/mini.html?rig=${encodeURIComponent(JSON.stringify(rig))}`)}`,
    releaseSlow(name = 'red.png') {
      for (const res of held.splice(0)) {
        res.setHeader('content-type', 'image/png');
        res.end(COVERS[`/cover/${name}`][1]);
      }
    },
    reset() {
      this.releaseSlow();
      coverRequests.length = 0;
    },
    async close() {
      this.releaseSlow();
      await context.close();
      await browser.close();
      await server.close();
    },
  };
}

export { until, settle };
