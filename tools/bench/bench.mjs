// Start-up and memory benchmark: Lumora beside `chromium --app` on the demo
// service, one program at a time, under Xvfb with openbox. It prints figures
// and never fails on them; `run` (beside this file) is the way in.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

export const here = path.dirname(new URL(import.meta.url).pathname);
export const repo = path.resolve(here, "../..");
export const SERVICE = "http://localhost:8787"; // the demo build's service origin
export const SCREEN = "1400x900x24";
// Where the start screen's badge can be on that screen: a 1280x820 window
// (Lumora's size, and chromium's --window-size) placed anywhere by openbox.
const PAINT_AREA = [400, 200, 600, 450];
const LOAD_LIMIT = 30000;

const USAGE = `usage: tools/bench/run [--rounds N] [--settle S] [--lumora BIN] [--no-build]
                      [--reference] [--extra 'NAME=[VAR=VALUE ...] PROGRAM [ARG ...]'] ...
                      [--shots DIR] [--no-warmup] [--chromium BIN] [--detail]
       tools/bench/run --trace [--rounds N] [--events] ...   (the start-up timeline, trace.mjs)
       tools/bench/run --soak ...                            (memory while music plays, soak.mjs)`;

function parseArgs(argv) {
  const o = {
    rounds: 5, settle: 10, lumora: path.join(repo, "build/demo/app/lumora"), chromium: "/usr/bin/chromium",
    reference: false, extras: [], shots: null, warmup: true, detail: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--rounds") o.rounds = positive(value(), a);
    else if (a === "--settle") o.settle = positive(value(), a);
    else if (a === "--lumora") o.lumora = path.resolve(value());
    else if (a === "--chromium") o.chromium = value();
    else if (a === "--reference") o.reference = true;
    else if (a === "--extra") o.extras.push(parseExtra(value()));
    else if (a === "--shots") o.shots = path.resolve(value());
    else if (a === "--no-warmup") o.warmup = false;
    else if (a === "--detail") o.detail = true;
    else if (a === "--no-build") { /* handled by run */ }
    else if (a === "--help" || a === "-h") { console.log(USAGE); process.exit(0); }
    else throw new Error(`unknown option: ${a}`);
  }
  return o;
}

export function positive(v, flag) {
  if (!/^[0-9]+$/.test(v) || Number(v) < 1) throw new Error(`${flag} takes a whole number above 0, not ${v}`);
  return Number(v);
}

// NAME=[VAR=VALUE ...] PROGRAM [ARG ...], split on blanks; "{start}" in an
// argument is the start page's address. Such a program is measured like Lumora.
export function parseExtra(text) {
  const eq = text.indexOf("=");
  const name = text.slice(0, eq);
  if (eq < 1 || !/^[A-Za-z0-9._-]+$/.test(name)) throw new Error(`--extra needs NAME=COMMAND, not ${text}`);
  const words = text.slice(eq + 1).trim().split(/\s+/).filter(Boolean);
  const env = {};
  while (words.length && /^[A-Za-z_][A-Za-z0-9_]*=/.test(words[0])) {
    const w = words.shift();
    env[w.slice(0, w.indexOf("="))] = w.slice(w.indexOf("=") + 1);
  }
  if (!words.length) throw new Error(`--extra ${name}: no program`);
  return { name, program: words[0], args: words.slice(1), env };
}

// ---- processes ---------------------------------------------------------------

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const wallNow = () => performance.timeOrigin + performance.now();
const started = []; // the stage's processes (display, service), for the final clean-up

export const TICK_MS = 10; // USER_HZ is 100 on Linux

export function readProcs() {
  const procs = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      // the command name may hold blanks and parentheses: the fields start after the last ")"
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      // CPU time: its own and that of its children already reaped
      const cpu = (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) * TICK_MS;
      procs.set(Number(name), { ppid: Number(f[1]), cpu });
    } catch { /* gone meanwhile */ }
  }
  return procs;
}

export function cpuOf(root) {
  const procs = readProcs();
  return tree(root, procs).reduce((sum, pid) => sum + procs.get(pid).cpu, 0);
}

// The root and every descendant, by parent links.
export function tree(root, procs = readProcs()) {
  if (!procs.has(root)) return [];
  const kids = new Map();
  for (const [pid, p] of procs) {
    if (!kids.has(p.ppid)) kids.set(p.ppid, []);
    kids.get(p.ppid).push(pid);
  }
  const out = [];
  const todo = [root];
  while (todo.length) {
    const pid = todo.pop();
    out.push(pid);
    todo.push(...(kids.get(pid) || []));
  }
  return out;
}

// Processes that carry this launch's tag in their environment: descendants
// that left the tree (double fork, reparented) are still found for clean-up.
export function tagged(tag) {
  const out = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const env = fs.readFileSync(`/proc/${name}/environ`, "latin1");
      if (env.startsWith(`${tag}\0`) || env.includes(`\0${tag}\0`)) out.push(Number(name));
    } catch { /* gone, or a kernel thread */ }
  }
  return out;
}

export function field(file, key) {
  try {
    const m = new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(fs.readFileSync(file, "utf8"));
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

export const pssOf = (pids) => pids.reduce((sum, pid) => sum + (field(`/proc/${pid}/smaps_rollup`, "Pss") || 0), 0);

// What the process alone holds: the pages no other process maps (clean and
// dirty), so what ending it would give back. Shared libraries resident
// because another program uses them do not count, unlike in RSS.
function ussOf(pid) {
  const clean = field(`/proc/${pid}/smaps_rollup`, "Private_Clean");
  const dirty = field(`/proc/${pid}/smaps_rollup`, "Private_Dirty");
  return clean === null || dirty === null ? null : clean + dirty;
}

// The engines' big libraries (and chromium's binary). A page of them counts in
// USS, and in full in PSS, only while no other process maps it: the same
// engine running elsewhere on the machine at the moment of the reading (a
// test, another benchmark) makes the figures read low.
const ENGINE_FILE = /\/(libwebkit2gtk-4\.1\.so[.0-9]*|libjavascriptcoregtk-4\.1\.so[.0-9]*|chromium)$/;

function engineFiles(pid) {
  try {
    return new Set(fs.readFileSync(`/proc/${pid}/maps`, "utf8").split("\n")
      .map((l) => l.slice(l.indexOf("/"))).filter((f) => ENGINE_FILE.test(f)));
  } catch {
    return new Set();
  }
}

// Processes outside `pids` that map one of the engine files `root` maps.
function engineSharers(root, pids) {
  const files = engineFiles(root);
  if (!files.size) return 0;
  const mine = new Set(pids);
  let n = 0;
  for (const name of fs.readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(name) || mine.has(Number(name))) continue;
    for (const f of engineFiles(Number(name))) {
      if (files.has(f)) { n++; break; }
    }
  }
  return n;
}

// Where a process's memory is, by mapping (a file, [heap], [anon], [stack]):
// its USS (Private_Clean + Private_Dirty), RSS and PSS there, in KiB.
export function ussByMapping(pid) {
  const by = {};
  let cur = null;
  try {
    for (const line of fs.readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
      const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
      if (head) {
        const name = head[1] || "[anon]";
        cur = by[name] || (by[name] = { uss: 0, rss: 0, pss: 0 });
        continue;
      }
      const m = /^(Rss|Pss|Private_Clean|Private_Dirty):\s+(\d+) kB/.exec(line);
      if (m && cur) cur[m[1] === "Rss" ? "rss" : m[1] === "Pss" ? "pss" : "uss"] += Number(m[2]);
    }
  } catch { /* gone */ }
  return by;
}

// Each process of a tree by its part: "UI" for the launched one, else its
// command name, numbered when several share it (in pid order, so the n-th
// bwrap of one launch is set beside the n-th of another).
function byPart(root, pids) {
  const seen = {};
  return [...pids].sort((a, b) => a - b).map((pid) => {
    let comm = "?";
    try { comm = fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim(); } catch { /* gone */ }
    const base = pid === root ? "UI" : comm;
    seen[base] = (seen[base] || 0) + 1;
    return { part: seen[base] > 1 ? `${base} #${seen[base]}` : base, maps: ussByMapping(pid) };
  });
}

// The tree's figures, and apart from them what the launch started that left
// the tree (a crash handler that forked twice, a bus it started itself).
// `detail`: the launched process's memory by mapping too.
function memory(root, tag, detail) {
  const pids = tree(root);
  const outside = tagged(tag).filter((p) => !pids.includes(p));
  return {
    pssKb: pssOf(pids), rootRssKb: field(`/proc/${root}/status`, "VmRSS"), rootUssKb: ussOf(root), procs: pids.length,
    outsideKb: pssOf(outside), outsideProcs: outside.length, sharers: engineSharers(root, [...pids, ...outside]),
    maps: detail ? ussByMapping(root) : null, parts: detail ? byPart(root, pids) : null,
  };
}

export function killAll(pids) {
  for (const pid of pids) {
    try { process.kill(pid, "SIGKILL"); } catch { /* already gone */ }
  }
}

// A process id is ours only while node has not reaped the child: after that
// the number may already belong to someone else.
export const alive = (child) => child.pid !== undefined && child.exitCode === null && child.signalCode === null;

export async function stopLaunch(child, tag) {
  for (let i = 0; i < 50; i++) {
    const pids = new Set(tagged(tag));
    if (alive(child)) tree(child.pid).forEach((p) => pids.add(p));
    if (!pids.size) return;
    killAll(pids);
    await sleep(100);
  }
  throw new Error(`could not end the processes of ${tag}`);
}

export function startDaemon(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { detached: true, stdio: ["ignore", "pipe", "pipe"], ...opts });
  started.push(child);
  child.output = "";
  child.stderr.on("data", (d) => (child.output += d));
  return child;
}

// Every process of this run carries this in its environment (unless it
// cleared it), including what a bus activated on a program's behalf.
export const RUN_TAG = "LUMORA_BENCH_RUN";

export function cleanup() {
  for (const c of started.reverse()) {
    if (!alive(c)) continue;
    try { process.kill(-c.pid, "SIGKILL"); } catch { /* gone */ }
  }
  started.length = 0;
  if (process.env[RUN_TAG]) killAll(tagged(`${RUN_TAG}=${process.env[RUN_TAG]}`));
}
process.on("exit", cleanup);
for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(sig, () => { cleanup(); process.exit(128 + os.constants.signals[sig]); });
}

export function lines(stream) {
  const got = [];
  const waiters = [];
  readline.createInterface({ input: stream }).on("line", (l) => {
    got.push(l);
    waiters.splice(0).forEach((w) => w());
  });
  return {
    got,
    async next(pred, ms, what) {
      const end = Date.now() + ms;
      for (;;) {
        const hit = got.find(pred);
        if (hit !== undefined) return hit;
        const left = end - Date.now();
        if (left <= 0) throw new Error(`timed out waiting for ${what}`);
        await new Promise((r) => { waiters.push(r); setTimeout(r, Math.min(left, 200)); });
      }
    },
  };
}

// ---- the stage: display, service, start page ----------------------------------

// The same try Lumora makes before it switches WebKit's sandbox on.
export function sandboxWorks() {
  try {
    for (const f of ["/usr/bin/bwrap", "/usr/bin/xdg-dbus-proxy"]) fs.accessSync(f, fs.constants.X_OK);
    execFileSync("/usr/bin/bwrap", ["--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-all",
      "--die-with-parent", "true"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

export function compile(out, sources, pkgs, libs = []) {
  const flags = pkgs.length ? execFileSync("pkg-config", ["--cflags", "--libs", ...pkgs]).toString().trim().split(/\s+/) : [];
  execFileSync("cc", ["-O2", "-Wall", "-Wextra", "-Werror", "-o", out, ...sources, ...flags, ...libs], { stdio: "inherit" });
}

// A display number well away from the low ones that desktops, xvfb-run and
// other tools on a shared machine take, clean up after, or guess at: a
// sandboxed web process reaches the display by its socket file, so a tool
// that removes the socket of a number it thinks stale takes the display from
// every later launch of the run.
async function startXvfb() {
  for (let attempt = 0; attempt < 10; attempt++) {
    const n = 1000 + Math.floor(Math.random() * 9000);
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const xvfb = startDaemon("Xvfb", [`:${n}`, "-screen", "0", SCREEN, "-nolisten", "tcp"]);
    const end = Date.now() + 10000;
    while (xvfb.exitCode === null && !fs.existsSync(`/tmp/.X11-unix/X${n}`)) {
      if (Date.now() > end) throw new Error(`Xvfb did not start: ${xvfb.output}`);
      await sleep(50);
    }
    if (xvfb.exitCode === null) return `:${n}`;  // else the number was taken meanwhile: another
  }
  throw new Error("Xvfb found no free display number");
}

export async function startDisplay(work) {
  const display = await startXvfb();
  startDaemon("openbox", [], { env: { ...process.env, DISPLAY: display } });
  // A desktop session has a session bus (and the accessibility bus it starts
  // on demand); without one GLib starts a bus of its own for each program.
  const bus = startDaemon("dbus-daemon", ["--session", "--nofork", `--address=unix:path=${path.join(work, "bus")}`, "--print-address"]);
  const address = await lines(bus.stdout).next((l) => l.startsWith("unix:"), 10000, "the session bus");
  await sleep(500);
  return { display, bus: address };
}

// `more`: script run in the service's pages after the load report.
export async function startService(work, more = "") {
  const inject = path.join(work, "loaded.js");
  // The page's own clock at `load`, posted back to the service.
  fs.writeFileSync(inject, `(() => {
  const report = () => fetch("/__demo/log", { method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify({ bench: "loaded", t: Date.now() }) }).catch(() => {});
  if (document.readyState === "complete") report(); else addEventListener("load", report);
})();
${more}`);
  const demo = startDaemon("node", [path.join(repo, "tools/demo-service/server.js"), "--port", "8787", "--inject", inject]);
  const out = lines(demo.stdout);
  try {
    await out.next((l) => l.startsWith("demo service on"), 10000, "the demo service");
  } catch (e) {
    throw new Error(`${e.message} (is port 8787 taken?) ${demo.output}`);
  }
  return {
    async log() { return (await fetch(`${SERVICE}/__demo/log`)).json(); },
    async requests() { return (await fetch(`${SERVICE}/__demo/requests`)).json(); },
  };
}

// The start screen as Lumora builds it in, for programs without its built-in
// pages: same page, same probe, same hand-over to /music.
export function startPageServer() {
  const page = fs.readFileSync(path.join(repo, "src/index.html"), "utf8").replaceAll("__SERVICE_ORIGIN__", SERVICE);
  const server = http.createServer((req, res) => {
    if (req.url !== "/") { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    res.end(page);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    server, url: `http://127.0.0.1:${server.address().port}/`,
  })));
}

// A first start's profile: a fresh HOME and XDG folders under the run's work
// folder, and the launch's tag in its environment.
export function freshProfile(c, ctx, prefix) {
  const prof = fs.mkdtempSync(path.join(ctx.work, prefix));
  const home = {
    HOME: prof, XDG_CONFIG_HOME: path.join(prof, "config"), XDG_DATA_HOME: path.join(prof, "data"),
    XDG_CACHE_HOME: path.join(prof, "cache"), XDG_RUNTIME_DIR: path.join(prof, "run"),
  };
  fs.mkdirSync(home.XDG_RUNTIME_DIR, { mode: 0o700 });
  const tag = `LUMORA_BENCH_TAG=${path.basename(prof)}`;
  // WebKit's switches come from the program's entry only, not from the shell that started the run
  const inherited = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("WEBKIT_")));
  const env = { ...inherited, DISPLAY: ctx.display, ...home, LUMORA_BENCH_TAG: path.basename(prof), ...c.env };
  return { prof, tag, env };
}

// The display, session bus, demo service and start page of a run, into `ctx`.
// `more`: script for the service's pages (see startService).
export async function startStage(ctx, more = "") {
  const stage = await startDisplay(ctx.work);
  ctx.display = stage.display;
  process.env.DBUS_SESSION_BUS_ADDRESS = stage.bus;
  ctx.demo = await startService(ctx.work, more);
  const start = await startPageServer();
  ctx.start = start.url;
  return start.server;
}

// ---- one launch ------------------------------------------------------------------

export async function launch(c, ctx, round, measure) {
  const { prof, tag, env } = freshProfile(c, ctx, `${c.name}-${round}-`);

  const watch = spawn(ctx.paintwatch, [...PAINT_AREA.map(String), String(LOAD_LIMIT)], {
    stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, DISPLAY: ctx.display },
  });
  const stopWatch = () => { if (alive(watch)) watch.kill("SIGKILL"); };
  const watchOut = lines(watch.stdout);
  await watchOut.next((l) => l === "ready", 5000, "paintwatch");

  const logFd = fs.openSync(path.join(ctx.work, `${c.name}-${round}.log`), "w");
  const t0 = wallNow();
  const child = spawn(c.program, c.args(prof, ctx), { detached: true, stdio: ["ignore", logFd, logFd], env });
  fs.closeSync(logFd);
  let exited = null;
  child.on("exit", (code, sig) => (exited = sig || code));
  child.on("error", (e) => (exited = e.message));

  const r = { name: c.name, round, t0, paint: null, probe: null, loaded: null, cpu: null, mem: null, note: "" };
  try {
    const paintAt = watchOut.next((l) => l !== "ready", LOAD_LIMIT + 2000, "paint")
      .then((l) => (l === "timeout" ? null : Number(l)), () => null);
    if (c.loads) {
      const end = t0 + LOAD_LIMIT;
      while (r.loaded === null) {
        if (exited !== null) throw new Error(`exited early (${exited})`);
        if (wallNow() > end) throw new Error("the demo page did not load");
        await sleep(100);
        const hit = (await ctx.demo.log()).find((e) => e.seq > ctx.logSeq && e.body && e.body.bench === "loaded");
        if (hit) {
          ctx.logSeq = hit.seq;
          r.loaded = hit.body.t - t0;
          if (alive(child)) r.cpu = cpuOf(child.pid);
        }
      }
      const ping = (await ctx.demo.requests())
        .map((q) => /^GET \/favicon\.ico\?ping=(\d+)$/.exec(q))
        .filter(Boolean).map((m) => Number(m[1])).find((t) => t >= Math.floor(t0));
      if (ping !== undefined) r.probe = ping - t0;
      // The start screen is shown before the service page; if it has not been
      // seen by a moment after the load, it never was.
      setTimeout(stopWatch, 2000);
    }
    const paint = await paintAt;
    r.paint = paint === null ? null : paint - t0;
    if (!c.loads && r.paint === null) throw new Error("no window was seen");
    if (measure) {
      const from = t0 + (c.loads ? r.loaded : r.paint);
      await sleep(Math.max(0, from + ctx.settle * 1000 - wallNow()));
      if (!alive(child)) throw new Error(`exited before the measurement (${exited})`);
      r.mem = memory(child.pid, tag, ctx.detail);
      if (ctx.shots) {
        execFileSync("import", ["-display", ctx.display, "-window", "root", path.join(ctx.shots, `${round}-${c.name}.png`)]);
      }
    }
  } catch (e) {
    r.note = e.message;
  } finally {
    stopWatch();
    await stopLaunch(child, tag);
    fs.rmSync(prof, { recursive: true, force: true });
  }
  return r;
}

// ---- figures ---------------------------------------------------------------------

export function median(values) {
  const v = values.filter((x) => x !== null && x !== undefined).sort((a, b) => a - b);
  if (!v.length) return null;
  const m = Math.floor(v.length / 2);
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

export const loadavg = () => os.loadavg().map((v) => v.toFixed(1)).join(" ");
const ms = (v) => (v === null ? "—" : `${Math.round(v)} ms`);
export const mib = (kb) => (kb === null ? "—" : `${(kb / 1024).toFixed(1)} MiB`);
export const times = (v) => (v === null ? "—" : `${v.toFixed(2)}×`);
export const ratio = (a, b) => (a === null || b === null || b === 0 ? null : a / b);
export const pad = (s, n) => String(s).padStart(n);

function summarize(results, names) {
  const out = {};
  for (const name of names) {
    const mine = results.filter((r) => r.name === name);
    const of = (key) => mine.map((r) => r.mem && r.mem[key]);
    out[name] = {
      paint: median(mine.map((r) => r.paint)),
      painted: mine.filter((r) => r.paint !== null).length,
      probe: median(mine.map((r) => r.probe)),
      loaded: median(mine.map((r) => r.loaded)),
      cpu: median(mine.map((r) => r.cpu)),
      pss: median(of("pssKb")),
      rss: median(of("rootRssKb")),
      uss: median(of("rootUssKb")),
      procs: median(of("procs")),
      outside: median(of("outsideKb")),
      shared: mine.filter((r) => r.mem && r.mem.sharers).length,
      ok: mine.filter((r) => r.mem).length,
      of: mine.length,
    };
  }
  return out;
}

// The targets, each judged on the ratio of the medians. Beside it, in
// brackets, the median of each round's own ratio: the two programs of a
// round ran seconds apart, under the same load from elsewhere, so that
// figure drifts less.
const TARGETS = [
  { what: "tree PSS", base: "chromium", key: "pss", limit: 0.55, get: (r) => r.mem && r.mem.pssKb },
  { what: "start paint", base: "chromium", key: "paint", limit: 0.7, get: (r) => r.paint },
  // Lumora's own cost over the bare engine: the start screen shows as soon as
  // the bare window's page (within 5%), the UI process within 10% of its
  // memory, the whole tree no larger.
  { what: "start paint", base: "bare-webkit", key: "paint", limit: 1.05, get: (r) => r.paint },
  // "within 10%": at most 1.10x; below the bare window is better still
  { what: "UI USS", base: "bare-webkit", key: "uss", limit: 1.1, get: (r) => r.mem && r.mem.rootUssKb },
  { what: "tree PSS", base: "bare-webkit", key: "pss", limit: 1.0, get: (r) => r.mem && r.mem.pssKb },
];

function report(results, names, o) {
  const s = summarize(results, names);
  const w = Math.max(12, ...names.map((n) => n.length)) + 2;
  const row = (cells) => cells.map((c, i) => (i === 0 ? String(c).padEnd(w) : pad(c, 13))).join("");
  console.log(`\nMedians of ${o.rounds} round(s); memory ${o.settle} s after the page's load event ` +
    "(MiB = 1024 KiB; UI = the launched process: Lumora's own, chromium's browser process; " +
    "USS = its Private_Clean + Private_Dirty; \"outside\": PSS of processes a launch started that left its tree, not in the tree's figure).");
  console.log(row(["", "start paint", "probe sent", "page loaded", "CPU to load", "tree PSS", "UI RSS", "UI USS", "processes", "outside", "rounds ok"]));
  for (const n of names) {
    const x = s[n];
    // a start screen not seen in every round was skipped in some: say how often it was seen
    const paint = x.painted === x.of || x.paint === null ? ms(x.paint) : `${ms(x.paint)} (${x.painted}/${x.of})`;
    console.log(row([n, paint, ms(x.probe), ms(x.loaded), ms(x.cpu), mib(x.pss), mib(x.rss), mib(x.uss), x.procs ?? "—", mib(x.outside), `${x.ok}/${x.of}`]));
  }
  const shared = names.filter((n) => s[n].shared);
  if (shared.length) {
    console.log(`Memory read low: ${shared.map((n) => `${n} in ${s[n].shared}/${s[n].of} round(s)`).join(", ")}; ` +
      "its engine was mapped by other processes on the machine then (see the rounds).");
  }
  const cols = ["start paint", "probe sent", "page loaded", "CPU to load", "tree PSS", "UI RSS", "UI USS"];
  const keys = ["paint", "probe", "loaded", "cpu", "pss", "rss", "uss"];
  for (const base of ["chromium", "bare-webkit"]) {
    console.log(`\nRatios to ${base}:`);
    console.log(row(["", ...cols]));
    for (const n of names.filter((n) => n !== base)) console.log(row([n, ...keys.map((k) => times(ratio(s[n][k], s[base][k])))]));
  }

  const paired = (name, t) => median(results.filter((r) => r.name === name).map((r) => {
    const b = results.find((x) => x.name === t.base && x.round === r.round);
    return b ? ratio(t.get(r), t.get(b)) : null;
  }));

  // Variants of Lumora (--extra lumora-...) against Lumora itself, round by
  // round: what a setting costs or saves, with less of the noise.
  const variants = names.filter((n) => n.startsWith("lumora-"));
  if (variants.length) {
    const gets = [(r) => r.paint, (r) => r.loaded, (r) => r.cpu, (r) => r.mem && r.mem.pssKb,
      (r) => r.mem && r.mem.rootRssKb, (r) => r.mem && r.mem.rootUssKb];
    console.log("\nLumora's variants against lumora, median of each round's own ratio:");
    console.log(row(["", "start paint", "page loaded", "CPU to load", "tree PSS", "UI RSS", "UI USS"]));
    for (const n of variants) {
      console.log(row([n, ...gets.map((get) => times(paired(n, { base: "lumora", get })))]));
    }
  }
  if (o.detail) {
    detailTable(results, names);
    treeTable(results, names);
  }
  const verdict = (v, ok) => (v === null ? "no figure" : ok ? "met" : "not met");
  console.log("\nTargets, on the ratio of the medians (median of the rounds' own ratios in brackets):");
  for (const n of names.filter((n) => n === "lumora" || n.startsWith("lumora-"))) {
    for (const t of TARGETS) {
      const v = ratio(s[n][t.key], s[t.base][t.key]);
      const goal = `${t.what} <= ${t.limit}x ${t.base}'s`;
      const low = t.key !== "paint" && [n, t.base].filter((x) => s[x].shared);
      console.log(`  ${n.padEnd(w)}${goal.padEnd(34)}${pad(times(v), 8)}   ${verdict(v, v !== null && v <= t.limit).padEnd(9)}` +
        `  (${times(paired(n, t))})${low && low.length ? `  doubtful: ${low.join(" and ")} read low` : ""}`);
    }
  }
}

// --detail: where each Lumora's UI process holds more (or less) than the bare
// window's, mapping by mapping: the medians of USS and RSS over the rounds.
// USS is what the process alone holds; RSS also counts pages it shares (a
// library another process has resident, the engine's pages that the web
// process uses too), so it reads the same whatever else runs on the machine.
function detailTable(results, names) {
  const base = "bare-webkit";
  const mapsOf = (n) => results.filter((r) => r.name === n && r.mem && r.mem.maps).map((r) => r.mem.maps);
  const baseMaps = mapsOf(base);
  if (!baseMaps.length) return;
  for (const n of names.filter((x) => x === "lumora" || x.startsWith("lumora-"))) {
    const mine = mapsOf(n);
    if (!mine.length) continue;
    const keys = new Set([...mine, ...baseMaps].flatMap((m) => Object.keys(m)));
    const med = (list, k, f) => median(list.map((m) => (m[k] ? m[k][f] : 0)));
    const rows = [...keys].map((k) => ({
      k, uss: med(mine, k, "uss"), bUss: med(baseMaps, k, "uss"), rss: med(mine, k, "rss"), bRss: med(baseMaps, k, "rss"),
    })).filter((r) => Math.abs(r.uss - r.bUss) >= 32 || Math.abs(r.rss - r.bRss) >= 64);
    rows.sort((a, b) => Math.abs(b.uss - b.bUss) + Math.abs(b.rss - b.bRss) / 4 - Math.abs(a.uss - a.bUss) - Math.abs(a.rss - a.bRss) / 4);
    const total = (list, f) => median(list.map((m) => Object.values(m).reduce((t, v) => t + v[f], 0)));
    const f = (kb) => pad(mib(kb), 12);
    const sign = (kb) => pad(`${kb >= 0 ? "+" : ""}${(kb / 1024).toFixed(2)}`, 8);
    console.log(`\n${n}'s UI process beside ${base}'s, by mapping (medians of ${mine.length} and ${baseMaps.length} round(s); differences of 32 KiB USS or 64 KiB RSS and more):`);
    console.log(`${"".padEnd(12)}${pad("USS", 12)}${pad(base, 12)}${pad("+/-", 8)}${pad("RSS", 12)}${pad(base, 12)}${pad("+/-", 8)}  mapping`);
    const line = (label, a, b, c, d) => console.log(`${label.padEnd(12)}${f(a)}${f(b)}${sign(a - b)}${f(c)}${f(d)}${sign(c - d)}`);
    line("all", total(mine, "uss"), total(baseMaps, "uss"), total(mine, "rss"), total(baseMaps, "rss"));
    for (const r of rows.slice(0, 30)) {
      console.log(`${"".padEnd(12)}${f(r.uss)}${f(r.bUss)}${sign(r.uss - r.bUss)}${f(r.rss)}${f(r.bRss)}${sign(r.rss - r.bRss)}  ${r.k.replace("/usr/lib/x86_64-linux-gnu/", "")}`);
    }
  }
}

// --detail, the whole tree: each process's PSS beside the bare window's same
// part, then the tree's PSS by mapping summed over its processes (medians of
// the rounds), largest differences first: where the tree's extra is.
function treeTable(results, names) {
  const base = "bare-webkit";
  const partsOf = (n) => results.filter((r) => r.name === n && r.mem && r.mem.parts).map((r) => r.mem.parts);
  const baseParts = partsOf(base);
  if (!baseParts.length) return;
  const sum = (maps, f) => Object.values(maps).reduce((t, v) => t + v[f], 0);
  const f = (kb) => pad(mib(kb), 12);
  const sign = (kb) => pad(`${kb >= 0 ? "+" : ""}${(kb / 1024).toFixed(2)}`, 8);
  for (const n of names.filter((x) => x === "lumora" || x.startsWith("lumora-"))) {
    const mine = partsOf(n);
    if (!mine.length) continue;
    const partNames = [...new Set([...mine, ...baseParts].flatMap((ps) => ps.map((p) => p.part)))].sort();
    const partPss = (list, part) => median(list.map((ps) => {
      const p = ps.find((x) => x.part === part);
      return p ? sum(p.maps, "pss") : 0;
    }));
    console.log(`\n${n}'s process tree beside ${base}'s, PSS by process (medians of ${mine.length} and ${baseParts.length} round(s)):`);
    console.log(`${"".padEnd(24)}${pad("PSS", 12)}${pad(base, 12)}${pad("+/-", 8)}${pad("USS", 12)}${pad(base, 12)}${pad("+/-", 8)}`);
    const partUss = (list, part) => median(list.map((ps) => {
      const p = ps.find((x) => x.part === part);
      return p ? sum(p.maps, "uss") : 0;
    }));
    const treeOf = (list, f) => median(list.map((ps) => ps.reduce((t, p) => t + sum(p.maps, f), 0)));
    const row = (label, a, b, c, d) => console.log(`${label.padEnd(24)}${f(a)}${f(b)}${sign(a - b)}${f(c)}${f(d)}${sign(c - d)}`);
    row("all", treeOf(mine, "pss"), treeOf(baseParts, "pss"), treeOf(mine, "uss"), treeOf(baseParts, "uss"));
    for (const part of partNames) row(part, partPss(mine, part), partPss(baseParts, part), partUss(mine, part), partUss(baseParts, part));

    // By mapping over the tree, and in which process the difference sits.
    const flat = (ps) => {
      const by = {};
      for (const p of ps) {
        for (const [k, v] of Object.entries(p.maps)) {
          const key = `${k}\u0000${p.part}`;
          by[key] = (by[key] || 0) + v.pss;
        }
      }
      return by;
    };
    const mineFlat = mine.map(flat);
    const baseFlat = baseParts.map(flat);
    const keys = new Set([...mineFlat, ...baseFlat].flatMap((m) => Object.keys(m)));
    const med = (list, k) => median(list.map((m) => m[k] || 0));
    const rows = [...keys].map((k) => ({ k, a: med(mineFlat, k), b: med(baseFlat, k) }))
      .filter((r) => Math.abs(r.a - r.b) >= 64).sort((x, y) => Math.abs(y.a - y.b) - Math.abs(x.a - x.b));
    console.log(`\n${n}'s tree PSS by mapping and process beside ${base}'s (differences of 64 KiB and more):`);
    console.log(`${"".padEnd(12)}${pad("PSS", 12)}${pad(base, 12)}${pad("+/-", 8)}  mapping (process)`);
    for (const r of rows.slice(0, 40)) {
      const [k, part] = r.k.split("\u0000");
      console.log(`${"".padEnd(12)}${f(r.a)}${f(r.b)}${sign(r.a - r.b)}  ${k.replace("/usr/lib/x86_64-linux-gnu/", "")} (${part})`);
    }
  }
}

// The programs of a run: Lumora, chromium --app and the bare WebKitGTK
// window on the same start page (`{start}` of the context), and what the
// options add.
export function programs(o, work) {
  const contenders = [
    { name: "lumora", program: o.lumora, args: () => [], env: {}, loads: true },
    {
      name: "chromium", program: o.chromium, env: {}, loads: true,
      args: (prof, c) => [
        `--app=${c.start}`, `--user-data-dir=${path.join(prof, "chromium")}`, "--no-first-run",
        "--no-default-browser-check", "--window-size=1280,820",
        // no GPU here; Lumora renders in software too
        "--disable-gpu",
        // loopback only, even where the run has no private network namespace
        "--disable-background-networking", "--disable-component-update",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
        ...(process.getuid() === 0 ? ["--no-sandbox"] : []),
      ],
    },
  ];
  // The floor Lumora's UI process is judged against: one GTK window with
  // one web view and Lumora's engine settings (see bare_webkit.c).
  const webkit = path.join(work, "bare-webkit");
  compile(webkit, [path.join(here, "bare_webkit.c")], ["gtk+-3.0", "webkit2gtk-4.1"]);
  // Lumora runs its web processes in WebKit's sandbox where bubblewrap
  // works; so does this window then.
  const sandbox = sandboxWorks();
  contenders.push({
    name: "bare-webkit", program: webkit, args: (p, c) => ["--like-lumora", ...(sandbox ? ["--sandbox"] : []), c.start],
    env: {}, loads: true,
  });
  if (o.reference) {
    const gtk = path.join(work, "bare-gtk");
    compile(gtk, [path.join(here, "bare_gtk.c")], ["gtk+-3.0"]);
    contenders.push(
      { name: "bare-gtk", program: gtk, args: () => [], env: {}, loads: false },
      { name: "bare-webkit-defaults", program: webkit, args: (p, c) => [c.start], env: {}, loads: true });
  }
  for (const x of o.extras) {
    if (contenders.some((c) => c.name === x.name)) throw new Error(`two programs named ${x.name}`);
    contenders.push({ name: x.name, program: x.program, env: x.env, loads: true,
      args: (p, c) => x.args.map((a) => a.replaceAll("{start}", c.start)) });
  }

  return contenders;
}

// ---- main ------------------------------------------------------------------------

// A run's options (a bad one ends it with the usage) and its work folder, whose
// name tags every process the run starts.
export function beginRun(parse, usage, prefix) {
  let o;
  try {
    o = parse(process.argv.slice(2));
  } catch (e) {
    console.error(`${e.message}\n${usage}`);
    process.exit(2);
  }
  if (!fs.existsSync(o.lumora)) throw new Error(`no Lumora program at ${o.lumora} (build the demo preset)`);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.env[RUN_TAG] = path.basename(work);
  return { o, work };
}

async function main() {
  const { o, work } = beginRun(parseArgs, USAGE, "lumora-bench-");
  const ctx = { work, settle: o.settle, shots: o.shots, logSeq: 0, detail: o.detail };
  let failed = true;
  if (o.shots) fs.mkdirSync(o.shots, { recursive: true });
  try {
    ctx.paintwatch = path.join(work, "paintwatch");
    compile(ctx.paintwatch, [path.join(here, "paintwatch.c")], ["x11", "xext"]);
    const contenders = programs(o, work);

    const pageServer = await startStage(ctx);
    const names = contenders.map((c) => c.name);
    console.log(`Lumora bench: ${names.join(", ")}; ${o.rounds} round(s); display ${ctx.display} ${SCREEN}; ` +
      `web-process sandbox (bubblewrap) ${sandboxWorks() ? "works here" : "cannot start here"}; ` +
      `${os.cpus().length} cores, load average ${loadavg()}; ${process.env.LUMORA_BENCH_NETNS ? "private network namespace (loopback only)" : "host network (chromium held to loopback by its flags)"}`);

    if (o.warmup) {
      // Fills the page cache with each program's files; not counted.
      for (const c of contenders) {
        const r = await launch(c, ctx, 0, false);
        console.log(`warm-up ${c.name}: ${r.note || "ok"}`);
      }
    }
    const results = [];
    for (let round = 1; round <= o.rounds; round++) {
      // a different program goes first each round
      const order = contenders.map((_, i) => contenders[(i + round - 1) % contenders.length]);
      for (const c of order) {
        const r = await launch(c, ctx, round, true);
        results.push(r);
        console.log(`round ${round} ${c.name.padEnd(18)} paint ${pad(ms(r.paint), 8)}  probe ${pad(ms(r.probe), 8)}  ` +
          `loaded ${pad(ms(r.loaded), 8)}  CPU ${pad(ms(r.cpu), 8)}  PSS ${pad(mib(r.mem && r.mem.pssKb), 10)}  UI RSS ${pad(mib(r.mem && r.mem.rootRssKb), 10)}  USS ${pad(mib(r.mem && r.mem.rootUssKb), 10)}` +
          `${r.mem && r.mem.outsideProcs ? `  outside ${mib(r.mem.outsideKb)} in ${r.mem.outsideProcs}` : ""}` +
          `${r.mem && r.mem.sharers ? `  (its engine is also mapped by ${r.mem.sharers} process(es) outside the run: memory reads low)` : ""}` +
          `${r.note ? "  (" + r.note + ")" : ""}`);
        await sleep(1000);
      }
    }
    pageServer.close();
    report(results, names, o);
    console.log(`\nLoad average at the end: ${loadavg()} (other work on the machine slows every program alike, but adds noise).`);
    failed = results.some((r) => r.note && !r.mem);
  } finally {
    cleanup();
    if (failed) console.log(`Some rounds failed: the programs' output is kept in ${work}`);
    else fs.rmSync(work, { recursive: true, force: true });
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(new URL(import.meta.url).pathname)) main().then(() => process.exit(0), (e) => {
  console.error(`bench: ${e.message}`);
  cleanup();
  process.exit(1);
});
