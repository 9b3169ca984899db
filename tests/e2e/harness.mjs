// What the end-to-end tests share: a private X display with a window manager
// and a session bus, a stand-in default browser, the demo service and the
// program itself.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

export const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const children = [];
const tempDirs = [];
export function cleanup() {
  for (const c of children.reverse()) {
    try { process.kill(-c.pid, "SIGKILL"); } catch {}
  }
  children.length = 0;
  for (const d of tempDirs.splice(0)) {
    try { fs.rmSync(d, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }); } catch {}
  }
}

function tempDir(prefix) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.push(d);
  return d;
}
process.on("exit", cleanup);

// A helper process that cleanup() ends; `output` collects what it prints.
export const startProcess = (cmd, args, opts) => start(cmd, args, opts);

function start(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { detached: true, stdio: ["ignore", "pipe", "pipe"], ...opts });
  children.push(child);
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  return child;
}

export function stop(child) {
  try { process.kill(-child.pid, "SIGTERM"); } catch {}
}

// How a child ended, {code, signal}; null if it still runs after ms.
export function exited(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    child.once("exit", (code, signal) => { clearTimeout(timer); resolve({ code, signal }); });
  });
}

// The live processes (zombies aside) of a child's process group: the program
// and whatever it started (WebKit's processes).
export function groupProcesses(child) {
  let out = "";
  try {
    out = execFileSync("ps", ["-o", "pid=,stat=,comm=", "-g", String(child.pid)]).toString();
  } catch { return []; } // ps exits 1 when nothing matches
  return out.split("\n").map((l) => l.trim()).filter((l) => l && !/^\d+\s+Z/.test(l));
}

// Waits until pred() returns something truthy; fails with `what` after ms.
// A pred that throws (a loopback request refused while a busy machine lags)
// is asked again; its last error is reported if time runs out.
export async function until(what, pred, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    let v, error = null;
    try { v = await pred(); } catch (e) { error = e; }
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${error ? `: ${error.message}` : ""}`);
    await sleep(100);
  }
}

// A display and a session bus of its own. Without a bus GLib autolaunches one
// (and the accessibility bus with it) outside every process group the tests
// own, and those outlive the test; this one is killed with the rest. `env` is
// what the program needs of both.
export async function startDisplay() {
  // A number no other server holds, nor left behind: a killed Xvfb leaves its
  // socket and lock, and a new one on that number would not start.
  let n;
  do n = 100 + Math.floor(Math.random() * 800);
  while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`));
  const display = `:${n}`;
  const xvfb = start("Xvfb", [display, "-screen", "0", "1400x900x24", "-nolisten", "tcp"]);
  await until("Xvfb", () => fs.existsSync(`/tmp/.X11-unix/X${display.slice(1)}`), 10000);
  const busDir = tempDir("lumora-e2e-bus-");
  const bus = start("dbus-daemon", ["--session", "--nofork", "--nopidfile", `--address=unix:path=${path.join(busDir, "bus")}`, "--print-address"]);
  const address = await until("the session bus", () => bus.output.split("\n").find((l) => l.startsWith("unix:")), 10000);
  const env = { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: address };
  start("openbox", [], { env: { ...process.env, ...env } });
  await sleep(300);
  return { display, xvfb, bus, env };
}

// A private XDG home whose default handler for web and mail addresses writes
// each address it gets to a file, one per line.
export function fakeDesktop() {
  const home = tempDir("lumora-e2e-");
  const data = path.join(home, "data"), config = path.join(home, "config"), opened = path.join(home, "opened.txt");
  fs.mkdirSync(path.join(data, "applications"), { recursive: true });
  fs.mkdirSync(config, { recursive: true });
  const handler = path.join(home, "browser.sh");
  fs.writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(data, "applications", "fake-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${handler} %u\n` +
    "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n");
  fs.writeFileSync(path.join(config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n" +
    "x-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/mailto=fake-browser.desktop\n" +
    "x-scheme-handler/tel=fake-browser.desktop\n");
  // No sound server, and none started on the test's behalf (the benchmarks
  // install PulseAudio, whose clients would start a daemon that outlives the test).
  fs.mkdirSync(path.join(config, "pulse"));
  fs.writeFileSync(path.join(config, "pulse", "client.conf"), "autospawn = no\n");
  return {
    home, opened,
    env: { HOME: home, XDG_DATA_HOME: data, XDG_CONFIG_HOME: config, XDG_CACHE_HOME: path.join(home, "cache"),
           XDG_RUNTIME_DIR: home, GIO_USE_VFS: "local" },
    openedUrls: () => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").split("\n").filter(Boolean) : []),
  };
}

export async function startDemo({ port, inject, alt = true, audio = null }) {
  const args = [path.join(repo, "tools/demo-service/server.js"), "--port", String(port)];
  if (alt) args.push("--alt-port", "0");
  if (audio) args.push("--audio", audio);
  if (inject) args.push("--inject", inject);
  const demo = start("node", args);
  const lines = [];
  readline.createInterface({ input: demo.stdout }).on("line", (l) => lines.push(l));
  await until("the demo service", () => lines.some((l) => l.startsWith("demo service on")), 10000);
  if (alt) await until("the alt origin", () => lines.some((l) => l.startsWith("demo alt origin")), 10000);
  const altLine = lines.find((l) => l.startsWith("demo alt origin"));
  const base = `http://localhost:${port}`;
  return {
    child: demo, base,
    alt: altLine ? altLine.replace("demo alt origin on ", "") : null,
    log: () => getJson(`${base}/__demo/log`),
    requests: () => getJson(`${base}/__demo/requests`),
    post: (body) => again(() => fetch(`${base}/__demo/log`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) })),
  };
}

// The demo closes every connection after its answer; a request that lands on
// a socket it is closing fails and is simply sent again.
async function again(request) {
  for (let tries = 1; ; tries++) {
    try {
      return await request();
    } catch (e) {
      if (tries >= 5) throw new Error(`${e.message}: ${e.cause?.code || e.cause?.message || ""}`);
      await sleep(100);
    }
  }
}
const getJson = (url) => again(async () => (await fetch(url)).json());

export function startLumora(bin, env, args = []) {
  return start(bin, args, { env: { ...process.env, ...env } });
}

export function screenshot(display, file) {
  execFileSync("import", ["-display", display, "-window", "root", file]);
}

// The share (0 to 1) of a screenshot's pixels within `tol` of the colour
// "#rrggbb", optionally in a region {x, y, w, h}: how a test checks that a
// screenshot shows what it says it does.
export function colourShare(file, hex, tol = 24, region = null) {
  const args = [file];
  if (region) args.push("-crop", `${region.w}x${region.h}+${region.x}+${region.y}`, "+repage");
  args.push("-depth", "8", "rgb:-");
  const raw = execFileSync("convert", args, { maxBuffer: 64 << 20 });
  const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  let n = 0;
  for (let i = 0; i + 2 < raw.length; i += 3) {
    if (Math.abs(raw[i] - want[0]) <= tol && Math.abs(raw[i + 1] - want[1]) <= tol && Math.abs(raw[i + 2] - want[2]) <= tol) n++;
  }
  return n / (raw.length / 3);
}

// A window's place on the screen, for cropping screenshots to it.
export function windowGeometry(display, win) {
  const g = Object.fromEntries(xdotool(display, "getwindowgeometry", "--shell", win).split("\n").map((l) => l.split("=")));
  return { x: Number(g.X), y: Number(g.Y), w: Number(g.WIDTH), h: Number(g.HEIGHT) };
}

export function xdotool(display, ...args) {
  return execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display } }).toString().trim();
}

// The tests' own tray host (tray_host.cpp) on the display's session bus.
// `send(command)` answers with the host's JSON reply; `registered()` lists
// the items that registered with it, oldest first.
export async function startTrayHost(bin, env) {
  const host = start(bin, [], { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
  const registrations = [];
  const waiting = [];
  let ready = false;
  readline.createInterface({ input: host.stdout }).on("line", (line) => {
    let message;
    try { message = JSON.parse(line); } catch {
      // A reply the test cannot read fails its command at once.
      waiting.shift()?.({ error: `unreadable reply: ${line}` });
      return;
    }
    if (message.ready) ready = true;
    else if (message.registered) registrations.push(message.registered);
    else waiting.shift()?.(message);
  });
  await until("the tray host", () => ready || host.exitCode !== null, 10000);
  if (!ready) throw new Error(`the tray host did not start: ${host.output}`);
  return {
    registered: () => registrations.slice(),
    send(command) {
      return new Promise((resolve, reject) => {
        // Each D-Bus call of the host waits at most 5 s for a busy program.
        const timer = setTimeout(() => reject(new Error(`the tray host did not answer "${command}": ${host.output.slice(-500)}`)), 30000);
        waiting.push((m) => { clearTimeout(timer); resolve(m); });
        host.stdin.write(command + "\n");
      });
    },
  };
}

// A compositing manager on the display (picom, from Debian), for windows that
// are see-through.
// `blur`: the root window also announces blur behind windows, as KWin's blur
// effect does (picom then stands in for such a compositor; it blurs nothing).
export async function startCompositor(env, { blur = false } = {}) {
  const picom = start("picom", ["--backend", "xrender", "--no-fading-openclose"], { env: { ...process.env, ...env } });
  // It has no ready signal; a second is plenty for it to take the screen.
  await sleep(1000);
  if (picom.exitCode !== null) throw new Error(`picom did not start: ${picom.output}`);
  if (blur) {
    execFileSync("xprop", ["-root", "-f", "_KDE_NET_WM_BLUR_BEHIND_REGION", "32c", "-set", "_KDE_NET_WM_BLUR_BEHIND_REGION", "0"],
      { env: { ...process.env, ...env } });
  }
  return picom;
}

// A process and everything below it, from /proc (WebKit's processes run
// under bubblewrap, a level or two down).
export function processTree(root) {
  const parent = new Map();
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, "utf8");
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {}
  }
  const all = [root];
  for (let i = 0; i < all.length; i++) for (const [pid, ppid] of parent) if (ppid === all[i]) all.push(pid);
  return all;
}
