// Start-up timeline: Lumora and the bare WebKitGTK window launched as in the
// benchmark, each with steps.c preloaded, which notes the calls that begin or
// end a start-up step (see there); the first paint, the probe and the load
// come from the benchmark's own watchers. Prints, step by step, when each
// program reached it (median of the rounds, ms from the spawn) and how long
// the spans on the UI thread took. `run --trace` is the way in.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  beginRun, cleanup, compile, here, launch, loadavg, median, pad, parseExtra, positive, programs, repo, sleep,
  startStage,
} from "./bench.mjs";

const USAGE = `usage: tools/bench/run --trace [--rounds N] [--lumora BIN] [--no-build] [--extra 'NAME=...'] [--events]`;

function parseArgs(argv) {
  const o = { rounds: 5, lumora: path.join(repo, "build/demo/app/lumora"), chromium: "/usr/bin/chromium", extras: [],
    events: false, reference: false, settle: 0 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--trace" || a === "--no-build") continue;
    else if (a === "--rounds") o.rounds = positive(value(), a);
    else if (a === "--lumora") o.lumora = path.resolve(value());
    else if (a === "--extra") o.extras.push(parseExtra(value()));
    else if (a === "--events") o.events = true;
    else if (a === "--help" || a === "-h") { console.log(USAGE); process.exit(0); }
    else throw new Error(`unknown option: ${a}`);
  }
  return o;
}

// One line of steps.c: time (µs, wall clock), thread, caller (p: the program
// itself, l: a library), event, detail.
function readEvents(file, t0) {
  if (!fs.existsSync(file)) return [];
  const events = [];
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const m = /^(\d+) (\d+) ([pl]) (\S+)(?: (.*))?$/.exec(line);
    if (m) events.push({ t: Number(m[1]) / 1000 - t0, tid: m[2], own: m[3] === "p", ev: m[4], detail: m[5] || "" });
  }
  // The first line comes from the UI thread (the process's first call).
  const ui = events.length ? events[0].tid : null;
  for (const e of events) e.ui = e.tid === ui;
  return events;
}

const first = (events, pred) => {
  const e = events.find(pred);
  return e ? e.t : null;
};
const on = (ev, more = () => true) => (e) => e.ui && e.ev === ev && more(e);

// Each step: when the UI thread (or, where said, a worker) reached it.
const STEPS = [
  ["libraries loaded and initialised", (ev) => first(ev, on("libraries-loaded"))],
  ["single instance claimed (lock, socket)", (ev) => first(ev, on("listen"))],
  ["sandbox try started (bwrap)", (ev) => first(ev, (e) => e.ui && e.own && (e.ev === "subprocess<" || e.ev === "spawn<"))],
  ["GTK started (display, settings, a11y)", (ev) => first(ev, on("gtk_init<"))],
  ["window icons decoded", (ev) => first(ev, on("default-icons"))],
  ["window state read", (ev) => first(ev, on("open-window-state"))],
  ["web context made (profile folders)", (ev) => first(ev, on("web-context<"))],
  ["sandbox try waited for", (ev) => first(ev, on("sandbox-set"))],
  ["event loop runs (setup begins)", (ev) => first(ev, on("gtk_main"))],
  ["media controls on the bus", (ev) => first(ev, on("bus-own-name", (e) => e.detail.startsWith("org.mpris.")))],
  ["bridge and scripts in place", (ev) => first(ev, on("message-handler"))],
  ["page load asked", (ev) => first(ev, on("load-uri>"))],
  ["window shown", (ev) => first(ev, on("window-show<"))],
  ["tray on the bus", (ev) => first(ev, on("bus-own-name", (e) => e.detail.startsWith("org.kde.")))],
  ["first frame drawn (the window's background)", (ev) => first(ev, on("frame-drawn"))],
  ["start page asked of the UI process", (ev) => first(ev, on("page-request"))],
  ["start page served (decompressed)", (ev) => first(ev, on("page-served"))],
  ["startup_update called", (ev) => first(ev, on("bridge-call"))],
  ["first update request answered (worker)", (ev) => first(ev, (e) => e.ev === "http-send<" && e.own)],
  ["startup_update answered", (ev) => first(ev, on("bridge-answer"))],
];

// Time on the UI thread between a call's start and its end, summed.
function spans(events, start, end, pred = () => true) {
  let sum = 0, open = null, n = 0;
  for (const e of events) {
    if (!e.ui || !pred(e)) continue;
    if (e.ev === start) open = e.t;
    else if (e.ev === end && open !== null) { sum += e.t - open; open = null; n++; }
  }
  return n ? sum : null;
}
// From the first event `a` to the first `b`; none when `b` came first (the
// bare window asks for its page before its loop runs).
const between = (events, a, b) => {
  const x = first(events, a), y = first(events, b);
  return x === null || y === null || y < x ? null : y - x;
};

const SPANS = [
  ["exec to main (loading, relocation, constructors)", (ev) => first(ev, on("main"))],
  ["gtk_init", (ev) => spans(ev, "gtk_init>", "gtk_init<")],
  ["icons decoded for the windows", (ev) => between(ev, on("pixbuf-loader"), on("default-icons"))],
  ["web context (WebKit's own)", (ev) => spans(ev, "web-context>", "web-context<")],
  ["synchronous D-Bus connection (g_bus_get_sync)", (ev) => spans(ev, "bus_get_sync>", "bus_get_sync<")],
  ["setup up to the page load asked", (ev) => between(ev, on("gtk_main"), on("load-uri>"))],
  ["webkit_web_view_load_uri", (ev) => spans(ev, "load-uri>", "load-uri<")],
  ["window shown (gtk_widget_show)", (ev) => spans(ev, "window-show>", "window-show<")],
  ["after the show: tray and the rest of setup", (ev) => between(ev, on("window-show<"), on("bus-own-name", (e) => e.detail.startsWith("org.kde.")))],
  ["start page: decompression", (ev) => spans(ev, "inflate>", "inflate<")],
  ["first update request (worker)", (ev) => {
    const a = ev.find((e) => e.ev === "http-send>" && e.own), b = ev.find((e) => e.ev === "http-send<" && e.own);
    return a && b ? b.t - a.t : null;
  }],
];

async function main() {
  const { o, work } = beginRun(parseArgs, USAGE, "lumora-trace-");
  const ctx = { work, settle: 0, shots: null, logSeq: 0 };
  try {
    ctx.paintwatch = path.join(work, "paintwatch");
    compile(ctx.paintwatch, [path.join(here, "paintwatch.c")], ["x11", "xext"]);
    const shim = path.join(work, "steps.so");
    compile(shim, ["-shared", "-fPIC", path.join(here, "steps.c")], [], ["-ldl"]);
    const contenders = programs(o, work).filter((c) => c.name === "lumora" || c.name === "bare-webkit" || c.name.startsWith("lumora-"));
    const pageServer = await startStage(ctx);
    const names = contenders.map((c) => c.name);
    console.log(`Lumora start-up trace: ${names.join(", ")}; ${o.rounds} round(s); ${os.cpus().length} cores, load average ${loadavg()}`);
    for (const c of contenders) await launch(c, ctx, 0, false); // warm-up: files into the page cache
    const results = [];
    for (let round = 1; round <= o.rounds; round++) {
      const order = contenders.map((_, i) => contenders[(i + round - 1) % contenders.length]);
      for (const c of order) {
        const file = path.join(work, `${c.name}-${round}.steps`);
        // A variant's own preloads stay, after the tracer.
        const preload = [shim, c.env.LD_PRELOAD].filter(Boolean).join(" ");
        const traced = { ...c, env: { ...c.env, LD_PRELOAD: preload, LUMORA_BENCH_STEPS: file } };
        const r = await launch(traced, ctx, round, false);
        r.events = readEvents(file, r.t0);
        results.push(r);
        console.log(`round ${round} ${c.name.padEnd(14)} paint ${pad(r.paint === null ? "—" : Math.round(r.paint), 5)} ms  ` +
          `loaded ${pad(r.loaded === null ? "—" : Math.round(r.loaded), 5)} ms  ${r.events.length} events${r.note ? `  (${r.note})` : ""}`);
        if (o.events) {
          for (const e of r.events) console.log(`  ${e.t.toFixed(1).padStart(8)} ${e.ui ? "ui    " : e.tid.padEnd(6)} ${e.own ? "own" : "   "} ${e.ev} ${e.detail}`);
        }
        await sleep(1000);
      }
    }
    pageServer.close();
    const w = 50;
    const cw = Math.max(13, ...names.map((n) => n.length + 2));
    const row = (label, values) => console.log(label.padEnd(w) + values.map((v) => pad(v === null ? "—" : v.toFixed(1), cw)).join(""));
    const of = (name, get) => median(results.filter((r) => r.name === name).map((r) => get(r)));
    console.log(`\nStart-up steps: ms from the spawn, median of ${o.rounds} round(s); UI thread unless marked (worker).`);
    console.log("".padEnd(w) + names.map((n) => pad(n, cw)).join(""));
    for (const [label, get] of STEPS) row(label, names.map((n) => of(n, (r) => get(r.events))));
    row("start screen painted (on the screen)", names.map((n) => of(n, (r) => r.paint)));
    row("probe sent (the page's clock)", names.map((n) => of(n, (r) => r.probe)));
    row("service page loaded (the page's clock)", names.map((n) => of(n, (r) => r.loaded)));
    console.log(`\nSpans, ms (median of the rounds):`);
    console.log("".padEnd(w) + names.map((n) => pad(n, cw)).join(""));
    for (const [label, get] of SPANS) row(label, names.map((n) => of(n, (r) => get(r.events))));
    console.log(`\nLoad average at the end: ${loadavg()}.`);
  } finally {
    cleanup();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(`bench: ${e.message}`);
  cleanup();
  process.exit(1);
});
