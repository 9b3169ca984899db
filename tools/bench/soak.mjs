// Soak benchmark: each program plays the demo's music for a long span, as a
// listener leaves it playing, and its process tree is sampled at a fixed
// interval: whole-tree PSS, the UI process's PSS and CPU, the web process's
// PSS and CPU. Then the window is minimized and sampled again. One program at
// a time, under Xvfb with openbox, each with a sound server of its own (a
// PulseAudio null sink, so audio really flows as it would on a desktop).
// It prints figures and never fails on them; `run --soak` is the way in.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  alive, beginRun, cleanup, field, freshProfile, loadavg, median, mib, pad, parseExtra, positive, programs, ratio, repo,
  sleep, startStage, stopLaunch, TICK_MS, times, tree, wallNow,
} from "./bench.mjs";

const USAGE = `usage: tools/bench/run --soak [--minutes N] [--hidden-minutes N] [--interval S] [--warm-up-minutes N]
                             [--only NAME,...] [--lumora BIN] [--no-build] [--extra 'NAME=...'] [--detail] [--reference] [--chromium BIN]`;

function parseArgs(argv) {
  const o = {
    minutes: 30, hidden: 5, interval: 30, warmup: 5, only: null, detail: false,
    lumora: path.join(repo, "build/demo/app/lumora"), chromium: "/usr/bin/chromium", reference: false, extras: [],
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--soak" || a === "--no-build") continue;
    else if (a === "--minutes") o.minutes = positive(value(), a);
    else if (a === "--hidden-minutes") o.hidden = Number(value());
    else if (a === "--interval") o.interval = positive(value(), a);
    else if (a === "--warm-up-minutes") o.warmup = Number(value());
    else if (a === "--only") o.only = value().split(",");
    else if (a === "--lumora") o.lumora = path.resolve(value());
    else if (a === "--chromium") o.chromium = value();
    else if (a === "--extra") o.extras.push(parseExtra(value()));
    else if (a === "--detail") o.detail = true;
    else if (a === "--reference") o.reference = true;
    else if (a === "--help" || a === "-h") { console.log(USAGE); process.exit(0); }
    else throw new Error(`unknown option: ${a}`);
  }
  for (const [k, flag] of [["hidden", "--hidden-minutes"], ["warmup", "--warm-up-minutes"]]) {
    if (!Number.isInteger(o[k]) || o[k] < 0) throw new Error(`${flag} takes a whole number, not ${o[k]}`);
  }
  if (o.warmup >= o.minutes) throw new Error("the warm-up must be shorter than the playing span");
  return o;
}

// The page reports whether it plays, when that changes and every 30 s (a
// heartbeat that shows the music still runs at the end of a long span), with
// the animation frames it got meanwhile: the engines differ in how many frames
// they paint, and painting is most of the CPU a playing page takes.
const PLAYING_PROBE = `(() => {
  let last = null, frames = 0, since = Date.now();
  const post = (beat) => {
    const body = { bench: "playing", playing: last, t: Date.now(),
      song: (document.querySelector("#title") || {}).textContent || "" };
    if (beat) { body.frames = frames; body.span = body.t - since; frames = 0; since = body.t; }
    fetch("/__demo/log", { method: "POST", headers: { "content-type": "application/json" },
      body: JSON.stringify(body) }).catch(() => {});
  };
  const look = () => {
    const now = document.body.classList.contains("playing");
    if (now !== last) { last = now; post(false); }
  };
  (function frame() { frames++; requestAnimationFrame(frame); })();
  addEventListener("DOMContentLoaded", () => {
    new MutationObserver(look).observe(document.body, { attributes: true, attributeFilter: ["class"] });
    look();
    setInterval(() => post(true), 30000);
  });
})();
`;

// ---- the processes of a tree, by role -------------------------------------------

function stat(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = s.slice(s.lastIndexOf(")") + 2).split(" ");
    return { comm: s.slice(s.indexOf("(") + 1, s.lastIndexOf(")")), cpu: (Number(f[11]) + Number(f[12])) * TICK_MS };
  } catch {
    return null;
  }
}

function cmdline(pid) {
  try { return fs.readFileSync(`/proc/${pid}/cmdline`, "latin1"); } catch { return ""; }
}

// "ui": the launched process (Lumora's own, the bare window's, chromium's
// browser process); "web": the processes that run the page (WebKit's web
// processes, chromium's renderers); "other": the rest (network, GPU and
// utility processes, sandbox wrappers, the D-Bus proxy).
function role(pid, root, comm) {
  if (pid === root) return "ui";
  if (comm.startsWith("WebKitWebProces") || cmdline(pid).includes("--type=renderer")) return "web";
  return "other";
}

// One sample: PSS by role, and each process's CPU time so far.
function sample(root) {
  const s = { t: wallNow(), pss: { ui: 0, web: 0, other: 0 }, cpu: new Map(), roles: new Map() };
  for (const pid of tree(root)) {
    const st = stat(pid);
    if (!st) continue;
    const r = role(pid, root, st.comm);
    s.pss[r] += field(`/proc/${pid}/smaps_rollup`, "Pss") || 0;
    s.cpu.set(pid, st.cpu);
    s.roles.set(pid, r);
  }
  s.tree = s.pss.ui + s.pss.web + s.pss.other;
  return s;
}

// CPU used by role between two samples, as a share of one core. A process
// that started meanwhile counts from zero; one that ended is lost (its time
// would only be in its parent's reaped-children figure).
function cpuBetween(a, b) {
  const used = { ui: 0, web: 0, other: 0 };
  for (const [pid, ms] of b.cpu) used[b.roles.get(pid)] += ms - (a.cpu.get(pid) ?? 0);
  const span = b.t - a.t;
  const out = {};
  for (const k of Object.keys(used)) out[k] = (used[k] / span) * 100;
  out.tree = out.ui + out.web + out.other;
  return out;
}

// Least-squares slope of (minutes, MiB).
function slope(points) {
  if (points.length < 2) return null;
  const n = points.length;
  const mx = points.reduce((s, p) => s + p[0], 0) / n, my = points.reduce((s, p) => s + p[1], 0) / n;
  let num = 0, den = 0;
  for (const [x, y] of points) { num += (x - mx) * (y - my); den += (x - mx) ** 2; }
  return den ? num / den : null;
}

// Where a process's memory is: PSS by mapping (a file, [heap], [anon], ...).
function mappings(pid) {
  const by = new Map();
  let name = "";
  try {
    for (const line of fs.readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
      const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
      if (head) name = head[1] || "[anon]";
      const m = /^Pss:\s+(\d+) kB/.exec(line);
      if (m) by.set(name, (by.get(name) || 0) + Number(m[1]));
    }
  } catch { /* gone */ }
  return by;
}

// CPU time of every thread of the tree so far, by "process/thread" name.
function threads(root) {
  const out = new Map();
  for (const pid of tree(root)) {
    const st = stat(pid);
    if (!st) continue;
    let tids = [];
    try { tids = fs.readdirSync(`/proc/${pid}/task`); } catch { continue; }
    for (const tid of tids) {
      const t = stat(`${pid}/task/${tid}`);
      if (t) out.set(`${pid}/${tid}`, { name: `${role(pid, root, st.comm)} ${st.comm} / ${t.comm}`, cpu: t.cpu });
    }
  }
  return out;
}

function busiest(a, b, minutes) {
  const by = new Map();
  for (const [k, t] of b) by.set(t.name, (by.get(t.name) || 0) + t.cpu - (a.get(k)?.cpu ?? 0));
  return [...by].map(([name, ms]) => ({ name, pct: (ms / (minutes * 60000)) * 100 }))
    .filter((x) => x.pct >= 0.5).sort((x, y) => y.pct - x.pct).slice(0, 12);
}

function mapsByRole(root) {
  const out = { ui: new Map(), web: new Map(), other: new Map() };
  for (const pid of tree(root)) {
    const st = stat(pid);
    if (!st) continue;
    for (const [n, kb] of mappings(pid)) {
      const m = out[role(pid, root, st.comm)];
      m.set(n, (m.get(n) || 0) + kb);
    }
  }
  return out;
}

// ---- the sound server -----------------------------------------------------------------

const PULSE = "/usr/bin/pulseaudio";

// A PulseAudio daemon with a null sink on the launch's own runtime folder, where
// programs look for it ($XDG_RUNTIME_DIR/pulse/native): audio is mixed and
// paced as on a desktop, and nothing reaches a device.
async function startSound(env) {
  if (!fs.existsSync(PULSE)) return null;
  const child = spawn(PULSE, ["-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
    "--disable-shm=no", "-L", "module-null-sink", "-L", "module-native-protocol-unix auth-anonymous=1",
], { detached: true, stdio: "ignore", env });
  const sock = path.join(env.XDG_RUNTIME_DIR, "pulse", "native");
  for (let i = 0; i < 100 && !fs.existsSync(sock); i++) await sleep(50);
  if (!fs.existsSync(sock)) {
    try { process.kill(-child.pid, "SIGKILL"); } catch { /* gone */ }
    return null;
  }
  return child;
}

// ---- one program's soak -----------------------------------------------------------------

function xdo(display, ...args) {
  return execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8", timeout: 20000 }).trim();
}

async function until(what, pred, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(250);
  }
}

async function soak(c, ctx, o) {
  const { prof, tag, env } = freshProfile(c, ctx, `${c.name}-`);
  const sound = await startSound(env);

  const logFd = fs.openSync(path.join(ctx.work, `${c.name}.log`), "w");
  const child = spawn(c.program, c.args(prof, ctx), { detached: true, stdio: ["ignore", logFd, logFd], env });
  fs.closeSync(logFd);
  let exited = null;
  child.on("exit", (code, sig) => (exited = sig || code));
  child.on("error", (e) => (exited = e.message));
  const since = ctx.logSeq;
  const events = async (kind) => (await ctx.demo.log()).filter((e) => e.seq > since && e.body && e.body.bench === kind);
  const r = { name: c.name, playing: [], hidden: [], note: "", sound: !!sound };
  try {
    await until("the demo page", async () => {
      if (exited !== null) throw new Error(`exited early (${exited})`);
      return (await events("loaded")).length;
    }, 60000);
    await sleep(2000);
    // A listener's press: the space key on the page starts the music.
    const win = await until("the window", () => {
      try { return xdo(ctx.display, "search", "--onlyvisible", "--pid", String(child.pid)).split("\n").at(-1); } catch { return ""; }
    }, 20000);
    for (let tries = 0; ; tries++) {
      xdo(ctx.display, "windowactivate", "--sync", win);
      xdo(ctx.display, "key", "space");
      const ok = await until("the music", async () => (await events("playing")).some((e) => e.body.playing), 5000).catch(() => false);
      if (ok) break;
      if (tries === 2) throw new Error("the space key did not start the music");
    }
    const t0 = wallNow();
    const take = async (into, end) => {
      for (;;) {
        if (!alive(child)) throw new Error(`exited while measured (${exited})`);
        const s = sample(child.pid);
        s.min = (s.t - t0) / 60000;
        into.push(s);
        if (s.t + o.interval * 1000 > end + 1000) return;
        await sleep(Math.max(0, s.t + o.interval * 1000 - wallNow()));
      }
    };
    let mapsAtWarm = null, threadsAtWarm = null;
    await take(r.playing, t0 + o.warmup * 60000);
    if (o.detail) { mapsAtWarm = mapsByRole(child.pid); threadsAtWarm = threads(child.pid); }
    const tw = wallNow();
    await sleep(Math.max(0, r.playing.at(-1).t + o.interval * 1000 - wallNow()));
    await take(r.playing, t0 + o.minutes * 60000);
    if (o.detail) {
      r.growth = diffMaps(mapsAtWarm, mapsByRole(child.pid));
      r.busiest = busiest(threadsAtWarm, threads(child.pid), (wallNow() - tw) / 60000);
    }
    const still = (await events("playing")).at(-1);
    r.stillPlaying = !!(still && still.body.playing && wallNow() - still.body.t < 90000);
    r.songs = new Set((await events("playing")).map((e) => e.body.song)).size;
    const beats = (await events("playing")).filter((e) => e.body.span && e.body.t >= t0 + o.warmup * 60000);
    const span = beats.reduce((n, e) => n + e.body.span, 0);
    r.fps = span ? (beats.reduce((n, e) => n + e.body.frames, 0) / span) * 1000 : null;
    if (o.hidden) {
      xdo(ctx.display, "windowminimize", "--sync", win);
      const h0 = wallNow();
      await sleep(o.interval * 1000);
      await take(r.hidden, h0 + o.hidden * 60000);
      const last = (await events("playing")).at(-1);
      r.hiddenPlaying = !!(last && last.body.playing && wallNow() - last.body.t < 90000);
    }
  } catch (e) {
    r.note = e.message;
  } finally {
    const log = await ctx.demo.log().catch(() => []);
    if (log.length) ctx.logSeq = log.at(-1).seq;
    await stopLaunch(child, tag);
    if (sound) { try { process.kill(-sound.pid, "SIGKILL"); } catch { /* gone */ } }
    fs.rmSync(prof, { recursive: true, force: true });
  }
  return r;
}

function diffMaps(a, b) {
  const out = [];
  for (const roleName of Object.keys(b)) {
    const names = new Set([...a[roleName].keys(), ...b[roleName].keys()]);
    for (const n of names) {
      const d = (b[roleName].get(n) || 0) - (a[roleName].get(n) || 0);
      if (Math.abs(d) >= 512) out.push({ role: roleName, name: n, kb: d });
    }
  }
  return out.sort((x, y) => Math.abs(y.kb) - Math.abs(x.kb)).slice(0, 12);
}

// ---- figures ------------------------------------------------------------------------------

function phase(samples, fromMin) {
  const kept = samples.filter((s) => s.min >= fromMin);
  if (kept.length < 2) return null;
  const med = (f) => median(kept.map(f));
  const cpu = cpuBetween(kept[0], kept.at(-1));
  const trees = kept.map((s) => s.tree);
  return {
    n: kept.length, minutes: kept.at(-1).min - kept[0].min,
    tree: med((s) => s.tree), low: Math.min(...trees), high: Math.max(...trees),
    ui: med((s) => s.pss.ui), web: med((s) => s.pss.web), other: med((s) => s.pss.other),
    slope: slope(kept.map((s) => [s.min, s.tree / 1024])),
    webSlope: slope(kept.map((s) => [s.min, s.pss.web / 1024])),
    uiSlope: slope(kept.map((s) => [s.min, s.pss.ui / 1024])),
    cpu,
  };
}

const pct = (v) => (v === null || v === undefined ? "—" : `${v.toFixed(1)} %`);
const rate = (v) => (v === null || v === undefined ? "—" : `${v >= 0 ? "+" : ""}${v.toFixed(2)} MiB/min`);

function report(results, o) {
  const w = Math.max(12, ...results.map((r) => r.name.length)) + 2;
  const row = (cells) => cells.map((c, i) => (i === 0 ? String(c).padEnd(w) : pad(c, 15))).join("");
  const figures = {};
  console.log(`\nPlaying, ${o.minutes} min; figures after a ${o.warmup}-min warm-up (medians of the samples; ` +
    "CPU as a share of one core over the whole span; MiB = 1024 KiB):");
  console.log(row(["", "tree PSS", "range", "slope", "UI PSS", "web PSS", "other PSS", "tree CPU", "UI CPU", "web CPU", "web slope", "frames/s"]));
  for (const r of results) {
    const p = phase(r.playing, o.warmup);
    figures[r.name] = { p, h: phase(r.hidden, 0) };
    if (!p) { console.log(row([r.name, "—"]) + `  (${r.note || "no samples"})`); continue; }
    console.log(row([r.name, mib(p.tree), `${(p.low / 1024).toFixed(0)}–${(p.high / 1024).toFixed(0)} MiB`, rate(p.slope),
      mib(p.ui), mib(p.web), mib(p.other), pct(p.cpu.tree), pct(p.cpu.ui), pct(p.cpu.web), rate(p.webSlope),
      r.fps === null || r.fps === undefined ? "—" : r.fps.toFixed(1)]) +
      `${r.stillPlaying ? "" : "  (the music had stopped by the end)"}${r.note ? `  (${r.note})` : ""}`);
  }
  if (o.hidden) {
    console.log(`\nMinimized, ${o.hidden} min, still playing (from the first sample after minimizing):`);
    console.log(row(["", "tree PSS", "slope", "UI PSS", "web PSS", "tree CPU", "UI CPU", "web CPU"]));
    for (const r of results) {
      const h = figures[r.name].h;
      if (!h) { console.log(row([r.name, "—"])); continue; }
      console.log(row([r.name, mib(h.tree), rate(h.slope), mib(h.ui), mib(h.web), pct(h.cpu.tree), pct(h.cpu.ui), pct(h.cpu.web)]) +
        `${r.hiddenPlaying ? "" : "  (the music had stopped)"}`);
    }
  }
  const base = figures.chromium && figures.chromium.p;
  if (base) {
    console.log("\nRatios to chromium (playing, after the warm-up):");
    console.log(row(["", "tree PSS", "tree CPU", "UI CPU", "web CPU"]));
    for (const r of results.filter((x) => x.name !== "chromium")) {
      const p = figures[r.name].p;
      if (!p) continue;
      console.log(row([r.name, times(ratio(p.tree, base.tree)), times(ratio(p.cpu.tree, base.cpu.tree)),
        times(ratio(p.cpu.ui, base.cpu.ui)), times(ratio(p.cpu.web, base.cpu.web))]));
    }
    const verdict = (ok) => (ok ? "met" : "not met");
    console.log("\nTargets (playing, after the warm-up):");
    for (const r of results.filter((x) => x.name === "lumora" || x.name.startsWith("lumora-"))) {
      const p = figures[r.name].p;
      if (!p) continue;
      const memR = ratio(p.tree, base.tree);
      console.log(`  ${r.name.padEnd(w)}tree PSS <= 0.6x chromium's          ${pad(times(memR), 8)}   ${verdict(memR <= 0.6)}`);
      console.log(`  ${r.name.padEnd(w)}slope no worse than chromium's     ${pad(rate(p.slope), 16)} vs ${rate(base.slope)}   ${verdict(p.slope <= Math.max(base.slope, 0))}`);
      console.log(`  ${r.name.padEnd(w)}tree CPU <= chromium's              ${pad(pct(p.cpu.tree), 8)} vs ${pct(base.cpu.tree)}   ${verdict(p.cpu.tree <= base.cpu.tree)}`);
    }
  }
  for (const r of results.filter((x) => x.growth)) {
    console.log(`\n${r.name}: PSS that changed by 0.5 MiB or more from the end of the warm-up to the end of the playing span, by process role and mapping:`);
    for (const g of r.growth) console.log(`  ${g.role.padEnd(6)} ${pad(`${g.kb >= 0 ? "+" : ""}${(g.kb / 1024).toFixed(1)} MiB`, 11)}  ${g.name}`);
    console.log(`${r.name}: the busiest threads over the same span (share of one core; role, process / thread):`);
    for (const b of r.busiest) console.log(`  ${pad(pct(b.pct), 8)}  ${b.name}`);
  }
}

// ---- main -------------------------------------------------------------------------------

async function main() {
  const { o, work } = beginRun(parseArgs, USAGE, "lumora-soak-");
  const ctx = { work, logSeq: 0 };
  let failed = true;
  try {
    let contenders = programs(o, work);
    if (o.only) {
      const unknown = o.only.filter((n) => !contenders.some((c) => c.name === n));
      if (unknown.length) throw new Error(`--only: no program named ${unknown.join(", ")}`);
      // the --extra programs are always measured
      contenders = contenders.filter((c) => o.only.includes(c.name) || o.extras.some((x) => x.name === c.name));
    }
    const pageServer = await startStage(ctx, PLAYING_PROBE);
    console.log(`Lumora soak: ${contenders.map((c) => c.name).join(", ")}; playing ${o.minutes} min (warm-up ${o.warmup}), ` +
      `minimized ${o.hidden} min, a sample every ${o.interval} s; display ${ctx.display}; sound: ` +
      `${fs.existsSync(PULSE) ? "a PulseAudio null sink for each program" : "none (pulseaudio is not installed: the engines find no sound server)"}; ` +
      `${os.cpus().length} cores, load average ${loadavg()}; ` +
      `${process.env.LUMORA_BENCH_NETNS ? "private network namespace (loopback only)" : "host network (chromium held to loopback by its flags)"}`);
    const results = [];
    for (const c of contenders) {
      const t = Date.now();
      const r = await soak(c, ctx, o);
      results.push(r);
      const last = r.playing.at(-1);
      console.log(`${c.name}: ${r.playing.length} samples playing, ${r.hidden.length} minimized` +
        `${last ? `; tree PSS ${mib(r.playing[0].tree)} at the start, ${mib(last.tree)} at the end of the playing span` : ""}` +
        `; ${r.songs ?? 0} song(s) heard; ${((Date.now() - t) / 60000).toFixed(1)} min${r.note ? `  (${r.note})` : ""}`);
      await sleep(2000);
    }
    pageServer.close();
    report(results, o);
    console.log(`\nLoad average at the end: ${loadavg()}.`);
    failed = results.some((r) => r.note);
  } finally {
    cleanup();
    if (failed) console.log(`Some programs failed: their output is kept in ${work}`);
    else fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(`soak: ${e.message}`);
  cleanup();
  process.exit(1);
});
