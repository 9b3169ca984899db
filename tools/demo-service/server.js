#!/usr/bin/env node
// Emberline, a local demo music service for Lumora: the player pages, the
// icons, the update feed, and a small observation API for end-to-end tests.
// No dependencies: node:http, node:fs, node:zlib.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const crypto = require('node:crypto');

const SITE = path.join(__dirname, 'site');
const tracks = require('./site/tracks.js');

const LOG_CAP = 5000;
const BODY_LIMIT = 256 * 1024;
const FORM_LIMIT = 4 * 1024;

// Sign-in: a random session id in an HttpOnly cookie, the sessions in memory.
// 400 days is the longest lifetime browsers keep a cookie for.
const SESSION_COOKIE = 'emberline_session';
const SESSION_AGE = 400 * 24 * 60 * 60;
const SESSION_CAP = 1000;
const NAME_MAX = 40;

const USAGE = 'usage: node server.js [--port N] [--alt-port M] [--host 127.0.0.1] [--inject FILE] [--feed FILE] [--audio webaudio|element]';

// ---- command line -------------------------------------------------------------

function parseArgs(argv) {
  const opts = { port: 8787, altPort: null, host: '127.0.0.1', inject: null, feed: null, audio: 'webaudio' };
  const port = (v) => {
    if (!/^[0-9]{1,5}$/.test(v) || Number(v) > 65535) throw new Error(`not a port number: ${v}`);
    return Number(v);
  };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    if (flag === '--help' || flag === '-h') { process.stdout.write(USAGE + '\n'); process.exit(0); }
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`${flag} needs a value`);
    i++;
    if (flag === '--port') opts.port = port(value);
    else if (flag === '--alt-port') opts.altPort = port(value);
    else if (flag === '--host') opts.host = value;
    else if (flag === '--inject') opts.inject = path.resolve(value);
    else if (flag === '--feed') opts.feed = path.resolve(value);
    else if (flag === '--audio') {
      if (!['webaudio', 'element'].includes(value)) throw new Error(`--audio must be webaudio or element, not ${value}`);
      opts.audio = value;
    }
    else throw new Error(`unknown option: ${flag}`);
  }
  // the observation API and the injected scripts are for this machine only
  if (!['127.0.0.1', '::1', 'localhost'].includes(opts.host)) {
    throw new Error(`--host must be a loopback address (127.0.0.1, ::1 or localhost), not ${opts.host}`);
  }
  // bind a numeric address so the printed alt origin is exactly what listens
  if (opts.host === 'localhost') opts.host = '127.0.0.1';
  return opts;
}

// ---- images --------------------------------------------------------------------

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function hex(s) {
  const n = parseInt(s.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

// The product badge: a gold disc with a dark centre on the page background,
// drawn with 4x4 supersampling. Returns RGBA rows, top row first.
function badgePixels(size, opaqueBackground) {
  const bg = hex('#0c0a12');
  const stops = [[0, hex('#ecd9b0')], [0.55, hex('#d6b26e')], [1, hex('#8a6a2a')]];
  const gradient = (t) => {
    t = Math.min(Math.max(t, 0), 1);
    for (let i = 1; i < stops.length; i++) {
      if (t <= stops[i][0]) {
        const [t0, a] = stops[i - 1];
        const [t1, b] = stops[i];
        const f = (t - t0) / (t1 - t0);
        return a.map((v, k) => v + (b[k] - v) * f);
      }
    }
    return stops[stops.length - 1][1];
  };
  const out = Buffer.alloc(size * size * 4);
  const r = size * 0.42;
  const hole = size * 0.1;
  const c = size / 2;
  const light = c - r * 0.4; // lit from the upper left, as on the start screen's badge
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      let red = 0;
      let green = 0;
      let blue = 0;
      let cover = 0;
      for (let sy = 0; sy < 4; sy++) {
        for (let sx = 0; sx < 4; sx++) {
          const px = x + (sx + 0.5) / 4;
          const py = y + (sy + 0.5) / 4;
          const d = Math.hypot(px - c, py - c);
          let g = null;
          if (d <= r && d >= hole) {
            g = gradient(Math.hypot(px - light, py - light) / (r * 1.55));
            cover++;
          } else if (opaqueBackground) {
            g = bg;
          }
          if (g) { red += g[0]; green += g[1]; blue += g[2]; }
        }
      }
      const o = (y * size + x) * 4;
      const n = opaqueBackground ? 16 : cover;
      out[o] = n ? Math.round(red / n) : 0;
      out[o + 1] = n ? Math.round(green / n) : 0;
      out[o + 2] = n ? Math.round(blue / n) : 0;
      out[o + 3] = opaqueBackground ? 255 : Math.round((cover / 16) * 255);
    }
  }
  return out;
}

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function encodePng(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0; // filter: none
    rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(raw, { level: 9 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// A 16x16 32-bit icon: directory, one entry, a bottom-up BGRA bitmap and an
// all-zero AND mask (alpha already says what is transparent).
function encodeIco(size, rgba) {
  const maskRow = Math.ceil(size / 32) * 4;
  const bmp = Buffer.alloc(40 + size * size * 4 + maskRow * size);
  bmp.writeUInt32LE(40, 0);
  bmp.writeInt32LE(size, 4);
  bmp.writeInt32LE(size * 2, 8); // colour and mask bitmaps stacked
  bmp.writeUInt16LE(1, 12);
  bmp.writeUInt16LE(32, 14);
  bmp.writeUInt32LE(size * size * 4 + maskRow * size, 20);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const s = (y * size + x) * 4;
      const d = 40 + ((size - 1 - y) * size + x) * 4;
      bmp[d] = rgba[s + 2];
      bmp[d + 1] = rgba[s + 1];
      bmp[d + 2] = rgba[s];
      bmp[d + 3] = rgba[s + 3];
    }
  }
  const dir = Buffer.alloc(6 + 16);
  dir.writeUInt16LE(0, 0);
  dir.writeUInt16LE(1, 2); // icon
  dir.writeUInt16LE(1, 4); // one image
  dir[6] = size;
  dir[7] = size;
  dir.writeUInt16LE(1, 10); // planes
  dir.writeUInt16LE(32, 12); // bits per pixel
  dir.writeUInt32LE(bmp.length, 14);
  dir.writeUInt32LE(22, 18);
  return Buffer.concat([dir, bmp]);
}

const ICON_PNG = encodePng(192, badgePixels(192, true));
const FAVICON = encodeIco(16, badgePixels(16, false));

// ---- observation API -----------------------------------------------------------

function capped(list, item) {
  list.push(item);
  if (list.length > LOG_CAP) list.splice(0, list.length - LOG_CAP);
}

// ---- responses -----------------------------------------------------------------

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
  '.sig': 'text/plain; charset=utf-8',
};

function send(req, res, status, type, body, extra) {
  const headers = Object.assign({ 'X-Content-Type-Options': 'nosniff' }, extra || {});
  if (type) headers['Content-Type'] = type;
  if (body !== undefined && body !== null) headers['Content-Length'] = Buffer.byteLength(body);
  res.writeHead(status, headers);
  res.end(req.method === 'HEAD' ? undefined : body);
}

function page(title, inner) {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${title}</title>` +
    '<style>body{margin:0;min-height:100vh;display:grid;place-items:center;background:#0c0a12;color:#f4ece1;' +
    'font:15px/1.5 system-ui,sans-serif}a{color:#d6b26e}</style></head>' +
    `<body><main>${inner}</main></body></html>\n`;
}

const notFound = (req, res) =>
  send(req, res, 404, TYPES['.html'], page('Not found', '<h1>Not found</h1><p><a href="/music">Back to the music</a></p>'));

function readSite(name) {
  return fs.readFileSync(path.join(SITE, name));
}

const escapeHtml = (t) => String(t).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

// The value of one cookie in a Cookie header, or null.
function cookieValue(header, name) {
  for (const part of String(header || '').split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0 && part.slice(0, eq).trim() === name) return part.slice(eq + 1).trim();
  }
  return null;
}

// A listener's name as typed: trimmed, 1 to NAME_MAX characters, no control
// characters. Anything else is refused, not repaired.
function listenerName(raw) {
  if (typeof raw !== 'string') return null;
  const name = raw.trim();
  if (!name || [...name].length > NAME_MAX || /[\u0000-\u001f\u007f]/.test(name)) return null;
  return name;
}

// A state-changing POST must come from a page of this very origin (or from a
// client that sends no Origin at all, like curl): another site cannot sign a
// listener in or out behind their back.
function sameOriginPost(req) {
  const origin = req.headers.origin;
  if (origin === undefined) return true;
  return origin === `http://${req.headers.host}`;
}

// Plain file names only: no separators, no "..", no leading dot.
function plainName(name) {
  return /^[A-Za-z0-9_][A-Za-z0-9._-]*$/.test(name) && !name.includes('..');
}

function serveFile(req, res, file) {
  let data;
  try {
    if (!fs.statSync(file).isFile()) return notFound(req, res);
    data = fs.readFileSync(file);
  } catch {
    return notFound(req, res);
  }
  const type = TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream';
  send(req, res, 200, type, data);
}

// A host name that a loopback service may be reached by. Anything else is a
// page on another site that resolved its own name to 127.0.0.1.
function loopbackHost(hostHeader) {
  if (!hostHeader) return true;
  let host;
  try {
    host = new URL(`http://${hostHeader}`).hostname;
  } catch {
    return false;
  }
  return host === 'localhost' || host.endsWith('.localhost') || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  'Access-Control-Allow-Headers': 'Content-Type',
  'Access-Control-Max-Age': '600',
};

// ---- the service ---------------------------------------------------------------

function createService(opts) {
  const requests = [];
  const log = [];
  let seq = 0;
  const sessions = new Map(); // id -> { name, created, requests }

  function sessionOf(req) {
    const id = cookieValue(req.headers.cookie, SESSION_COOKIE);
    return id && /^[0-9a-f]{32}$/.test(id) ? { id, session: sessions.get(id) || null } : null;
  }

  function newSession(name) {
    const id = crypto.randomBytes(16).toString('hex');
    sessions.set(id, { name, created: Date.now(), requests: 0 });
    // bounded memory: the oldest sessions go first
    while (sessions.size > SESSION_CAP) sessions.delete(sessions.keys().next().value);
    return id;
  }

  const sessionCookie = (id, maxAge) =>
    `${SESSION_COOKIE}=${id}; Max-Age=${maxAge}; Path=/; HttpOnly; SameSite=Lax`;

  function signinPage(error) {
    let html = readSite('signin.html').toString('utf8');
    const note = error ? `<p id="signin-error" class="form-error" role="alert">${escapeHtml(error)}</p>` : '';
    return html.replace('<!--error-->', note);
  }

  function signin(req, res) {
    if (!sameOriginPost(req)) return send(req, res, 403, TYPES['.txt'], 'sign-in from another origin refused\n');
    const type = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    readBodyLimited(req, FORM_LIMIT, (text, over) => {
      if (over) return send(req, res, 413, TYPES['.txt'], 'form too large\n');
      const name = type === 'application/x-www-form-urlencoded' ? listenerName(new URLSearchParams(text).get('name')) : null;
      if (name === null) {
        return send(req, res, 400, TYPES['.html'], signinPage(`Type a name of 1 to ${NAME_MAX} characters.`), { 'Cache-Control': 'no-store' });
      }
      const old = sessionOf(req);
      if (old) sessions.delete(old.id);
      const id = newSession(name);
      send(req, res, 303, TYPES['.txt'], 'signed in, see /music\n',
        { Location: '/music', 'Set-Cookie': sessionCookie(id, SESSION_AGE), 'Cache-Control': 'no-store' });
    });
  }

  function signout(req, res) {
    if (!sameOriginPost(req)) return send(req, res, 403, TYPES['.txt'], 'sign-out from another origin refused\n');
    const s = sessionOf(req);
    if (s) sessions.delete(s.id);
    // drain the (empty) form body before answering
    readBodyLimited(req, FORM_LIMIT, () => send(req, res, 303, TYPES['.txt'], 'signed out, see /music\n',
      { Location: '/music', 'Set-Cookie': sessionCookie('', 0), 'Cache-Control': 'no-store' }));
  }

  const readBody = (req, done) => readBodyLimited(req, BODY_LIMIT, done);

  function readBodyLimited(req, limit, done) {
    const parts = [];
    let size = 0;
    let over = false;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) over = true;
      else parts.push(chunk);
    });
    req.on('end', () => done(over ? null : Buffer.concat(parts).toString('utf8'), over));
    req.on('error', () => {});
  }

  function demoApi(req, res, pathname) {
    if (req.method === 'OPTIONS') {
      const extra = Object.assign({}, CORS);
      // Chromium asks before a public page talks to a local address
      if (req.headers['access-control-request-private-network'] === 'true') extra['Access-Control-Allow-Private-Network'] = 'true';
      return send(req, res, 204, null, null, extra);
    }
    if (pathname === '/__demo/sessions') {
      if (req.method !== 'GET' && req.method !== 'HEAD') return send(req, res, 405, TYPES['.txt'], 'method not allowed\n', Object.assign({ Allow: 'GET, OPTIONS' }, CORS));
      const list = [...sessions.values()].map((v) => ({ name: v.name, created: v.created, requests: v.requests }));
      return send(req, res, 200, TYPES['.json'], JSON.stringify(list), CORS);
    }
    if (pathname === '/__demo/requests') {
      if (req.method !== 'GET' && req.method !== 'HEAD') return send(req, res, 405, TYPES['.txt'], 'method not allowed\n', Object.assign({ Allow: 'GET, OPTIONS' }, CORS));
      return send(req, res, 200, TYPES['.json'], JSON.stringify(requests), CORS);
    }
    // /__demo/log
    if (req.method === 'GET' || req.method === 'HEAD') return send(req, res, 200, TYPES['.json'], JSON.stringify(log), CORS);
    if (req.method !== 'POST') return send(req, res, 405, TYPES['.txt'], 'method not allowed\n', Object.assign({ Allow: 'GET, POST, OPTIONS' }, CORS));
    readBody(req, (text, over) => {
      if (over) return send(req, res, 413, TYPES['.txt'], 'body too large\n', CORS);
      let body;
      try {
        body = JSON.parse(text);
      } catch {
        return send(req, res, 400, TYPES['.txt'], 'body is not JSON\n', CORS);
      }
      seq++;
      capped(log, { seq, origin: req.headers.origin || 'same', body });
      send(req, res, 200, TYPES['.json'], JSON.stringify({ seq }), CORS);
    });
  }

  function musicPage() {
    let html = readSite('music.html').toString('utf8');
    if (opts.inject) html = html.replace('</body>', '<script src="/__demo/inject.js"></script>\n</body>');
    // Most real services play through an <audio> element and tell the browser
    // what plays (Media Session); the default plays through Web Audio.
    if (opts.audio === 'element') html = html.replace('<html', '<html data-audio="element"');
    return html;
  }

  function downloads(req, res, name) {
    if (name === 'latest.json') {
      if (!opts.feed) return send(req, res, 204, null, null);
      let data;
      try {
        data = fs.readFileSync(opts.feed);
      } catch {
        return notFound(req, res);
      }
      return send(req, res, 200, TYPES['.json'], data);
    }
    if (!opts.feed || !plainName(name)) return notFound(req, res);
    serveFile(req, res, path.join(path.dirname(opts.feed), name));
  }

  function handle(req, res) {
    capped(requests, `${req.method} ${req.url}`);
    if (!loopbackHost(req.headers.host)) return send(req, res, 403, TYPES['.txt'], 'unknown host\n');

    let pathname;
    try {
      pathname = new URL(req.url, 'http://localhost').pathname;
    } catch {
      return send(req, res, 400, TYPES['.txt'], 'bad request\n');
    }
    const current = sessionOf(req);
    if (current && current.session) current.session.requests++;

    if (pathname === '/__demo/requests' || pathname === '/__demo/log' || pathname === '/__demo/sessions') return demoApi(req, res, pathname);
    if (pathname === '/signin' && req.method === 'POST') return signin(req, res);
    if (pathname === '/signout' && req.method === 'POST') return signout(req, res);
    if (pathname === '/signout') return send(req, res, 405, TYPES['.txt'], 'method not allowed\n', { Allow: 'POST' });
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      const allow = pathname === '/signin' ? 'GET, HEAD, POST' : 'GET, HEAD';
      return send(req, res, 405, TYPES['.txt'], 'method not allowed\n', { Allow: allow });
    }

    if (pathname === '/') return send(req, res, 302, TYPES['.txt'], 'see /music\n', { Location: '/music' });
    if (pathname === '/music') return send(req, res, 200, TYPES['.html'], musicPage());
    if (pathname === '/about') return send(req, res, 200, TYPES['.html'], readSite('about.html'));
    if (pathname === '/signin') return send(req, res, 200, TYPES['.html'], signinPage(null), { 'Cache-Control': 'no-store' });
    if (pathname === '/api/me') {
      const name = current && current.session ? current.session.name : null;
      return send(req, res, 200, TYPES['.json'], JSON.stringify({ name }), { 'Cache-Control': 'no-store' });
    }
    if (pathname === '/frame.html') return send(req, res, 200, TYPES['.html'], readSite('frame.html'));
    if (pathname === '/favicon.ico') return send(req, res, 200, TYPES['.ico'], FAVICON);
    if (pathname === '/icons/icon-192.png') return send(req, res, 200, TYPES['.png'], ICON_PNG);
    if (pathname === '/__app/update') {
      return send(req, res, 200, TYPES['.html'], page('Update', '<h1>update command reached the server</h1>'));
    }
    if (pathname === '/__demo/inject.js') {
      if (!opts.inject) return notFound(req, res);
      let data;
      try {
        data = fs.readFileSync(opts.inject);
      } catch {
        return notFound(req, res);
      }
      return send(req, res, 200, TYPES['.js'], data);
    }

    let m = /^\/covers\/([0-9]+)(-small)?\.svg$/.exec(pathname);
    if (m) {
      const i = Number(m[1]) - 1;
      if (i < 0 || i >= tracks.list.length) return notFound(req, res);
      return send(req, res, 200, TYPES['.svg'], tracks.coverSvg(i, Boolean(m[2])));
    }
    m = /^\/assets\/([^/]+)$/.exec(pathname);
    if (m && plainName(m[1]) && /\.(css|js)$/.test(m[1])) return serveFile(req, res, path.join(SITE, m[1]));
    m = /^\/downloads\/([^/]+)$/.exec(pathname);
    if (m) return downloads(req, res, m[1]);
    notFound(req, res);
  }

  return handle;
}

// ---- start and stop ------------------------------------------------------------

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`${e.message}\n${USAGE}\n`);
    process.exit(2);
  }
  const handle = createService(opts);
  const servers = [http.createServer(handle)];
  if (opts.altPort !== null) servers.push(http.createServer(handle));

  let ports;
  try {
    ports = [await listen(servers[0], opts.port, opts.host)];
    if (servers[1]) ports.push(await listen(servers[1], opts.altPort, opts.host));
  } catch (e) {
    process.stderr.write(`demo service could not listen: ${e.message}\n`);
    process.exit(1);
  }

  // the alt origin is another origin for the browser: numeric host, other port
  const altHost = opts.host === '::1' ? '[::1]' : opts.host;
  process.stdout.write(`demo service on http://localhost:${ports[0]}\n`);
  if (servers[1]) process.stdout.write(`demo alt origin on http://${altHost}:${ports[1]}\n`);

  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    let open = servers.length;
    for (const s of servers) {
      s.close(() => { if (--open === 0) process.exit(0); });
      s.closeAllConnections();
    }
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (require.main === module) main();

module.exports = { parseArgs, encodePng, encodeIco, crc32, loopbackHost, plainName, cookieValue, listenerName };
