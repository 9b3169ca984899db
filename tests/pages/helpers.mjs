// Shared pieces for the page tests: loopback servers, the browser, a paused
// clock and small polling helpers.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO = fileURLToPath(new URL('../../', import.meta.url));
export const CHROMIUM = '/usr/bin/chromium';

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
}

// Starts a server on 127.0.0.1 with a free port. `handler(req, res)` may
// return false to fall through to a plain 404.
export async function startServer(handler) {
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    // No reused sockets: the browser silently retries a request whose reused
    // socket was reset, which would blur the count of requests.
    res.setHeader('connection', 'close');
    if (handler(req, res) === false) {
      res.statusCode = 404;
      res.end();
    }
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// A loopback port with nothing listening on it.
export async function deadOrigin() {
  const s = await startServer(() => false);
  await s.close();
  return s.origin;
}

export function html(res, body, status = 200) {
  res.statusCode = status;
  res.setHeader('content-type', 'text/html; charset=utf-8');
  res.setHeader('cache-control', 'no-store');
  res.end(body);
}

// Fake time: installed on the context and paused before the first document,
// so that only runFor/fastForward move the page's timers.
export const T0 = Date.UTC(2024, 0, 15, 9, 0, 0);
export async function pausedClock(context) {
  await context.clock.install({ time: T0 - 1000 });
  await context.clock.pauseAt(T0);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` in real time until it returns something truthy.
export async function until(probe, what, timeout = 5000) {
  const end = Date.now() + timeout;
  for (;;) {
    let value;
    try {
      value = await probe();
    } catch {
      value = undefined; // e.g. the document is being replaced
    }
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Gives in-flight network work a moment of real time to settle, for checks
// that something did NOT happen.
export function settle(ms = 150) {
  return sleep(ms);
}

export async function readRepoFile(rel) {
  return readFile(new URL(rel, `file://${REPO}`), 'utf8');
}

// A bridge script with the shell's limits written in, as the backends add it
// (with_bridge_limits; max_message_size in bridge_transport.hpp).
export const MAX_MESSAGE_SIZE = 256 * 1024;
export async function readBridgeScript(rel) {
  return (await readRepoFile(rel)).replaceAll('__MAX_MESSAGE_SIZE__', String(MAX_MESSAGE_SIZE));
}
