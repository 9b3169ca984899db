#!/usr/bin/env node
// Starts the demo service on free ports and checks its routes and its
// observation API over loopback. No dependencies. Exits non-zero on failure.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawn } = require('node:child_process');

const SERVER = path.join(__dirname, 'server.js');
let passed = 0;
let failed = 0;

function check(name, ok, detail) {
  if (ok) {
    passed++;
    process.stdout.write(`ok - ${name}\n`);
  } else {
    failed++;
    process.stdout.write(`FAIL - ${name}${detail === undefined ? '' : `: ${detail}`}\n`);
  }
}

// Starts server.js; resolves once it has printed `wanted` lines.
function start(args, wanted) {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.execPath, [SERVER, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error(`server did not start: ${err}`)); }, 10000);
    proc.stdout.on('data', (d) => {
      out += d;
      const lines = out.split('\n').filter(Boolean);
      if (lines.length >= wanted) {
        clearTimeout(timer);
        resolve({ proc, lines });
      }
    });
    proc.stderr.on('data', (d) => { err += d; });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`server exited with ${code}: ${err}`)); });
  });
}

function exitOf(proc, ms) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null) return resolve(proc.exitCode);
    const timer = setTimeout(() => resolve('still running'), ms);
    proc.once('exit', (code, signal) => { clearTimeout(timer); resolve(code === null ? signal : code); });
  });
}

function request(port, method, target, opts = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers: opts.headers || {}, agent: opts.agent || false }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.on('error', reject);
    req.end(opts.body);
  });
}

const text = (r) => r.body.toString('utf8');

function pngReport(buf) {
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (!buf.subarray(0, 8).equals(sig)) return 'bad signature';
  const { crc32 } = require(SERVER);
  let off = 8;
  let ihdr = null;
  const idat = [];
  let end = false;
  while (off < buf.length) {
    const len = buf.readUInt32BE(off);
    const type = buf.toString('ascii', off + 4, off + 8);
    const data = buf.subarray(off + 8, off + 8 + len);
    if (buf.readUInt32BE(off + 8 + len) !== crc32(buf.subarray(off + 4, off + 8 + len))) return `bad CRC in ${type}`;
    if (type === 'IHDR') ihdr = data;
    if (type === 'IDAT') idat.push(data);
    if (type === 'IEND') end = true;
    off += 12 + len;
  }
  if (!ihdr || !end) return 'missing IHDR or IEND';
  const w = ihdr.readUInt32BE(0);
  const h = ihdr.readUInt32BE(4);
  if (w !== 192 || h !== 192 || ihdr[8] !== 8 || ihdr[9] !== 6) return `IHDR ${w}x${h} depth ${ihdr[8]} type ${ihdr[9]}`;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  if (raw.length !== h * (1 + w * 4)) return `pixel data of ${raw.length} bytes`;
  return 'ok';
}

function icoReport(buf) {
  if (buf.length < 22) return 'too short';
  if (buf.readUInt16LE(0) !== 0 || buf.readUInt16LE(2) !== 1 || buf.readUInt16LE(4) !== 1) return 'bad directory';
  const [w, h, bpp, size, offset] = [buf[6], buf[7], buf.readUInt16LE(12), buf.readUInt32LE(14), buf.readUInt32LE(18)];
  if (w !== 16 || h !== 16 || bpp !== 32) return `entry ${w}x${h}x${bpp}`;
  if (offset + size !== buf.length) return `image ${offset}+${size} of ${buf.length} bytes`;
  if (buf.readUInt32LE(offset) !== 40 || buf.readInt32LE(offset + 8) !== 32) return 'bad bitmap header';
  return 'ok';
}

// The sign-in: form, cookie attributes, who the server thinks is listening,
// the refusals, and sign-out.
async function signinChecks(port) {
  const form = (body, headers = {}) => request(port, 'POST', '/signin', {
    headers: Object.assign({ 'Content-Type': 'application/x-www-form-urlencoded', Origin: `http://localhost:${port}`, Host: `localhost:${port}` }, headers),
    body,
  });
  const me = async (cookie) => {
    const r = await request(port, 'GET', '/api/me', { headers: cookie ? { Cookie: cookie } : {} });
    return { status: r.status, type: r.headers['content-type'], cache: r.headers['cache-control'], body: JSON.parse(text(r)) };
  };
  const sessions = async () => JSON.parse(text(await request(port, 'GET', '/__demo/sessions')));

  let r = await request(port, 'GET', '/signin');
  check('/signin is a form posting a name to /signin', r.status === 200 && /<form[^>]*method="post"[^>]*action="\/signin"/.test(text(r)) &&
    /<input[^>]*id="name"[^>]*name="name"/.test(text(r)) && !text(r).includes('<!--error-->'), r.status);

  let m = await me(null);
  check('/api/me without a cookie: nobody, not cached', m.status === 200 && m.type === 'application/json' && m.body.name === null && m.cache === 'no-store', JSON.stringify(m));

  r = await form('name=Ada+Lovelace');
  const set = r.headers['set-cookie'] || [];
  const cookie = /^emberline_session=([0-9a-f]{32});/.exec(set[0] || '');
  const attrs = (set[0] || '').split(';').map((a) => a.trim().toLowerCase());
  const age = Number((attrs.find((a) => a.startsWith('max-age=')) || '').slice(8));
  check('sign-in answers 303 to /music with one session cookie', r.status === 303 && r.headers.location === '/music' && set.length === 1 && cookie, `${r.status} ${JSON.stringify(set)}`);
  check('the session cookie is HttpOnly, SameSite=Lax, Path=/, kept for a year or more',
    attrs.includes('httponly') && attrs.includes('samesite=lax') && attrs.includes('path=/') && age >= 365 * 24 * 3600 && !attrs.some((a) => a.startsWith('domain=')),
    set[0]);
  const ada = cookie ? `emberline_session=${cookie[1]}` : '';
  m = await me(`theme=dark; ${ada}; other=1`);
  check('/api/me with the cookie names the listener', m.body.name === 'Ada Lovelace', JSON.stringify(m.body));

  r = await form('name=Bob');
  const bob = `emberline_session=${(/^emberline_session=([0-9a-f]{32});/.exec((r.headers['set-cookie'] || [])[0] || '') || [])[1]}`;
  check('each sign-in gets its own session id', r.status === 303 && bob !== ada && (await me(bob)).body.name === 'Bob', bob);
  m = await me('emberline_session=0123456789abcdef0123456789abcdef');
  check('an unknown session id is nobody', m.body.name === null, JSON.stringify(m.body));
  m = await me('emberline_session=../../etc');
  check('a malformed session id is nobody', m.body.name === null, JSON.stringify(m.body));

  let list = await sessions();
  const adaSeen = list.find((x) => x.name === 'Ada Lovelace');
  check('/__demo/sessions lists the sessions and counts the requests that carried each cookie',
    list.length === 2 && adaSeen && adaSeen.requests === 1 && typeof adaSeen.created === 'number', JSON.stringify(list));

  const refusals = [
    ['a foreign Origin', 'name=Mallory', { Origin: 'http://127.0.0.1:1' }, 403],
    ['Origin "null"', 'name=Mallory', { Origin: 'null' }, 403],
    ['an empty name', 'name=', {}, 400],
    ['a blank name', 'name=%20%20%20', {}, 400],
    ['a name of 41 characters', `name=${'x'.repeat(41)}`, {}, 400],
    ['a control character', 'name=a%07b', {}, 400],
    ['no name field', 'who=Ada', {}, 400],
    ['a JSON body', '{"name":"Ada"}', { 'Content-Type': 'application/json' }, 400],
    ['a form over 4 KiB', `name=${'x'.repeat(5000)}`, {}, 413],
  ];
  for (const [what, body, headers, want] of refusals) {
    r = await form(body, headers);
    check(`sign-in with ${what} answers ${want} and sets no cookie`, r.status === want && !r.headers['set-cookie'], `${r.status} ${JSON.stringify(r.headers['set-cookie'])}`);
  }
  r = await form('name=');
  check('a refused sign-in shows the form again with the reason', /id="signin-error"/.test(text(r)) && /<form/.test(text(r)));
  r = await form('name=%E2%99%AA%20%3Cb%3E');
  const odd = `emberline_session=${(/^emberline_session=([0-9a-f]{32});/.exec((r.headers['set-cookie'] || [])[0] || '') || [])[1]}`;
  check('a name is kept as typed, markup and all (the page shows it as text)', (await me(odd)).body.name === '♪ <b>', JSON.stringify((await me(odd)).body));
  r = await request(port, 'POST', '/signin', { headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'name=curl' });
  check('a sign-in without Origin (not a browser) is served', r.status === 303, r.status);
  check('refused sign-ins made no session', (await sessions()).filter((x) => x.name === 'Mallory').length === 0);

  r = await request(port, 'GET', '/signout');
  check('GET /signout is refused', r.status === 405 && r.headers.allow === 'POST', `${r.status} ${r.headers.allow}`);
  r = await request(port, 'POST', '/signout', { headers: { Cookie: bob, Origin: 'http://127.0.0.1:1', Host: `localhost:${port}` } });
  check('sign-out from another origin is refused', r.status === 403 && (await me(bob)).body.name === 'Bob', r.status);
  r = await request(port, 'POST', '/signout', { headers: { Cookie: ada, Origin: `http://localhost:${port}`, Host: `localhost:${port}` } });
  const cleared = ((r.headers['set-cookie'] || [])[0] || '').toLowerCase();
  check('sign-out answers 303 to /music and expires the cookie', r.status === 303 && r.headers.location === '/music' &&
    /^emberline_session=;/.test(cleared) && cleared.includes('max-age=0') && cleared.includes('path=/'), `${r.status} ${cleared}`);
  check('after sign-out the old cookie is nobody; other sessions stay', (await me(ada)).body.name === null && (await me(bob)).body.name === 'Bob');
  list = await sessions();
  check('the signed-out session is gone from the server', !list.some((x) => x.name === 'Ada Lovelace'), JSON.stringify(list));
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-selfcheck-'));
  const feedDir = path.join(dir, 'feed');
  fs.mkdirSync(feedDir);
  const feed = path.join(feedDir, 'latest.json');
  const inject = path.join(dir, 'probe.txt');
  fs.writeFileSync(feed, '{"version":"9.0.0"}');
  fs.writeFileSync(path.join(feedDir, 'Lumora_9.0.0_x64-setup.exe'), 'MZ package bytes');
  fs.writeFileSync(path.join(dir, 'secret.txt'), 'outside the feed folder');
  fs.writeFileSync(path.join(feedDir, '.hidden'), 'dot file');
  fs.writeFileSync(inject, 'window.__probe = 1;');

  const procs = [];
  try {
    // ---- server with every option
    const main = await start(['--port', '0', '--alt-port', '0', '--inject', inject, '--feed', feed], 2);
    procs.push(main.proc);
    const m1 = /^demo service on http:\/\/localhost:(\d+)$/.exec(main.lines[0]);
    const m2 = /^demo alt origin on http:\/\/127\.0\.0\.1:(\d+)$/.exec(main.lines[1] || '');
    check('prints the main and alt origin lines', m1 && m2 && main.lines.length === 2, JSON.stringify(main.lines));
    const port = Number(m1 && m1[1]);
    const alt = Number(m2 && m2[1]);
    const get = (p, o) => request(port, 'GET', p, o);

    let r = await get('/');
    check('/ redirects to /music', r.status === 302 && r.headers.location === '/music', `${r.status} ${r.headers.location}`);

    r = await get('/music');
    const html = text(r);
    check('/music is utf-8 html', r.status === 200 && r.headers['content-type'] === 'text/html; charset=utf-8', `${r.status} ${r.headers['content-type']}`);
    const missing = ['id="b-play"', 'id="b-prev"', 'id="b-next"', 'id="b-like"', 'id="scene"', 'class="mu-bg', 'href="https://example.org/"', 'href="/about"']
      .filter((s) => !html.includes(s));
    check('/music has the player buttons, scene, background and links', missing.length === 0, missing.join(', '));
    check('/music loads the injected script last in body', /<script src="\/__demo\/inject\.js"><\/script>\s*<\/body>/.test(html));

    const missingSignin = ['id="listener"', 'id="signin-link"', 'href="/signin"', 'action="/signout"', 'id="volume"', 'id="volume-value"']
      .filter((x) => !html.includes(x));
    check('/music has the listener, sign-in and sign-out, and the volume', missingSignin.length === 0, missingSignin.join(', '));

    await signinChecks(port);

    r = await get('/about');
    check('/about links back to /music', r.status === 200 && text(r).includes('href="/music"'), r.status);

    r = await get('/favicon.ico?ping=1700000000000');
    check('/favicon.ico is a 16x16 32-bit icon', r.status === 200 && r.headers['content-type'] === 'image/x-icon' && icoReport(r.body) === 'ok', `${r.status} ${icoReport(r.body)}`);

    r = await get('/icons/icon-192.png');
    check('/icons/icon-192.png is a valid 192x192 RGBA PNG', r.status === 200 && r.headers['content-type'] === 'image/png' && pngReport(r.body) === 'ok', `${r.status} ${pngReport(r.body)}`);

    const covers = [['/covers/1.svg', 200], ['/covers/5-small.svg', 200], ['/covers/0.svg', 404], ['/covers/6.svg', 404], ['/covers/x.svg', 404]];
    for (const [p, want] of covers) {
      r = await get(p);
      const ok = r.status === want && (want !== 200 || (r.headers['content-type'] === 'image/svg+xml' && text(r).includes('<svg')));
      check(`${p} answers ${want}`, ok, `${r.status} ${r.headers['content-type']}`);
    }

    const assets = [['/assets/music.js', 200, 'text/javascript; charset=utf-8'], ['/assets/music.css', 200, 'text/css; charset=utf-8'],
      ['/assets/synth-worker.js', 200, 'text/javascript; charset=utf-8'], ['/assets/music.html', 404], ['/assets/..%2Fserver.js', 404]];
    for (const [p, want, type] of assets) {
      r = await get(p);
      check(`${p} answers ${want}`, r.status === want && (!type || r.headers['content-type'] === type), `${r.status} ${r.headers['content-type']}`);
    }

    r = await get('/downloads/latest.json');
    check('feed is served as JSON', r.status === 200 && r.headers['content-type'] === 'application/json' && text(r) === '{"version":"9.0.0"}', `${r.status} ${text(r)}`);
    fs.writeFileSync(feed, '{"version":"9.1.0"}');
    r = await get('/downloads/latest.json');
    check('feed is read on each request', text(r) === '{"version":"9.1.0"}', text(r));

    r = await get('/downloads/Lumora_9.0.0_x64-setup.exe');
    check('a package beside the feed is served', r.status === 200 && text(r) === 'MZ package bytes', r.status);
    const escapes = ['/downloads/..%2Fsecret.txt', '/downloads/%2e%2e%2fsecret.txt', '/downloads/../secret.txt', '/downloads/.hidden',
      '/downloads/%2Fetc%2Fpasswd', '/downloads/feed%2Flatest.json', '/downloads/nothing-here.bin'];
    for (const p of escapes) {
      r = await get(p);
      check(`${p} is refused`, r.status === 404 && !text(r).includes('outside the feed folder'), r.status);
    }

    r = await get('/__app/update');
    check('/__app/update says it reached the server', r.status === 200 && text(r).includes('update command reached the server'), r.status);

    r = await get('/__demo/inject.js');
    check('inject script is served as JavaScript', r.status === 200 && r.headers['content-type'] === 'text/javascript; charset=utf-8' && text(r) === 'window.__probe = 1;', `${r.status} ${r.headers['content-type']}`);
    fs.writeFileSync(inject, 'window.__probe = 2;');
    r = await get('/__demo/inject.js');
    check('inject script is read on each request', text(r) === 'window.__probe = 2;', text(r));

    r = await request(port, 'POST', '/music');
    check('POST to a page is refused', r.status === 405, r.status);
    r = await get('/music', { headers: { Host: 'evil.example' } });
    check('a foreign Host header is refused', r.status === 403, r.status);
    r = await get('/music', { headers: { Host: `music.localhost:${port}` } });
    check('a localhost subdomain Host is served', r.status === 200, r.status);

    r = await request(alt, 'GET', '/frame.html?main=' + port);
    check('the alt origin serves /frame.html', r.status === 200 && text(r).includes('__LM_BRIDGE__'), r.status);
    r = await request(alt, 'GET', '/music');
    check('the alt origin serves the same site', r.status === 200 && text(r).includes('id="b-play"'), r.status);

    // ---- observation API
    r = await get('/__demo/requests');
    let seen = JSON.parse(text(r));
    check('requests are listed as "METHOD path?query"', seen.includes('GET /music') && seen.includes('GET /favicon.ico?ping=1700000000000') && seen.includes('POST /music'),
      JSON.stringify(seen.slice(0, 6)));
    check('the request list allows any origin', r.headers['access-control-allow-origin'] === '*');

    r = await request(port, 'OPTIONS', '/__demo/log', { headers: { Origin: `http://127.0.0.1:${alt}`, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type' } });
    check('log preflight is answered', r.status === 204 && r.headers['access-control-allow-origin'] === '*' && /POST/.test(r.headers['access-control-allow-methods'] || '') &&
      /content-type/i.test(r.headers['access-control-allow-headers'] || ''), `${r.status} ${JSON.stringify(r.headers)}`);

    const posts = [
      [{ Origin: `http://127.0.0.1:${alt}`, 'Content-Type': 'application/json' }, '{"frame":"cross","parent":"SecurityError"}', 200],
      [{ 'Content-Type': 'application/json' }, '{"n":[1,2,3]}', 200],
      [{}, 'not json', 400],
      [{}, JSON.stringify({ big: 'x'.repeat(300 * 1024) }), 413],
    ];
    for (const [headers, body, want] of posts) {
      r = await request(port, 'POST', '/__demo/log', { headers, body });
      check(`log POST of ${body.length} bytes answers ${want}`, r.status === want && r.headers['access-control-allow-origin'] === '*', r.status);
    }
    r = await get('/__demo/log');
    const log = JSON.parse(text(r));
    const expect = [
      { seq: 1, origin: `http://127.0.0.1:${alt}`, body: { frame: 'cross', parent: 'SecurityError' } },
      { seq: 2, origin: 'same', body: { n: [1, 2, 3] } },
    ];
    check('log keeps accepted entries with seq, origin and body', JSON.stringify(log) === JSON.stringify(expect), JSON.stringify(log));

    // bounded memory: far more posts than the cap keep only the newest
    const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
    const total = 5100;
    for (let i = 3; i <= total; i += 50) {
      const batch = [];
      for (let k = i; k < Math.min(i + 50, total + 1); k++) batch.push(request(port, 'POST', '/__demo/log', { agent, body: `{"k":${k}}` }));
      await Promise.all(batch);
    }
    agent.destroy();
    const capped = JSON.parse(text(await get('/__demo/log')));
    check('log is capped at the newest 5000 entries', capped.length === 5000 && capped[0].seq === total - 4999 && capped[4999].seq === total,
      `${capped.length} entries, seq ${capped[0] && capped[0].seq}..${capped[capped.length - 1] && capped[capped.length - 1].seq}`);
    seen = JSON.parse(text(await get('/__demo/requests')));
    check('request list is capped at 5000 and keeps the newest', seen.length === 5000 && seen[seen.length - 1] === 'GET /__demo/requests', `${seen.length} ${seen[seen.length - 1]}`);

    // a stop with a keep-alive connection still open
    const idle = new http.Agent({ keepAlive: true });
    await request(port, 'GET', '/music', { agent: idle });
    main.proc.kill('SIGTERM');
    const code = await exitOf(main.proc, 3000);
    idle.destroy();
    check('SIGTERM ends the server with status 0', code === 0, code);

    // ---- server without options
    const plain = await start(['--port', '0'], 1);
    procs.push(plain.proc);
    const p2 = Number(/:(\d+)$/.exec(plain.lines[0])[1]);
    r = await request(p2, 'GET', '/downloads/latest.json');
    check('without --feed the feed answers 204 with no body', r.status === 204 && r.body.length === 0, r.status);
    r = await request(p2, 'GET', '/downloads/Lumora_9.0.0_x64-setup.exe');
    check('without --feed no package is served', r.status === 404, r.status);
    r = await request(p2, 'GET', '/__demo/inject.js');
    check('without --inject there is no inject script', r.status === 404, r.status);
    r = await request(p2, 'GET', '/music');
    check('without --inject /music loads no probe', r.status === 200 && !text(r).includes('/__demo/inject.js'));
    plain.proc.kill('SIGINT');
    check('SIGINT ends the server with status 0', (await exitOf(plain.proc, 3000)) === 0);

    // ---- command line refusals
    for (const args of [['--host', '0.0.0.0'], ['--host', '192.168.1.2'], ['--port', 'abc'], ['--port', '70000'], ['--frobnicate', '1'], ['--port']]) {
      const proc = spawn(process.execPath, [SERVER, ...args], { stdio: 'ignore' });
      procs.push(proc);
      check(`refuses ${args.join(' ')}`, (await exitOf(proc, 5000)) === 2);
    }

    // ---- the playlist stays within what the page promises
    const tracks = require('./site/tracks.js');
    const lengths = tracks.list.map((t) => t.duration);
    check('five songs of 20 to 40 seconds', lengths.length === 5 && lengths.every((d) => d >= 20 && d <= 40), lengths.map((d) => d.toFixed(1)).join(', '));
  } catch (e) {
    check('run', false, e.stack);
  } finally {
    for (const p of procs) if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.stdout.write(`${passed} passed, ${failed} failed\n`);
  process.exit(failed ? 1 : 0);
}

main();
