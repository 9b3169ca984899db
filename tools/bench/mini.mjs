// What the mini player costs: the program's whole process tree (PSS) with the
// main window alone and then with the mini player open beside it, and the CPU
// the tree uses while the mini player shows a paused song. Under Xvfb, openbox
// and picom, with the end-to-end build (the same program, built against the
// local demo service) and the tests' tray host to open the mini player.
//
//   node tools/bench/mini.mjs [--rounds N] [--settle S] [--idle S] [--no-compositor | --blur]
//
// The window is see-through only where a compositor also blurs (--blur: the
// root window announces it as KWin does); otherwise it gets its tint opaque
// and its page is drawn without compositing, which costs less.
// Prints the figures of every round, their medians, and the targets
// (+30 MiB tree PSS; the paused mini player under 1% of one core).
import fs from "node:fs";
import path from "node:path";
import {
  cleanup, fakeDesktop, processTree, repo, sleep, startCompositor, startDemo, startDisplay, startLumora, startTrayHost, until, xdotool,
} from "../../tests/e2e/harness.mjs";

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : def;
};
const rounds = opt("--rounds", 3), settle = opt("--settle", 10), idle = opt("--idle", 30);
const compositor = !args.includes("--no-compositor");
const blur = compositor && args.includes("--blur");
const build = path.join(repo, "build/linux/tests");
const bin = path.join(build, "lumora_e2e"), hostBin = path.join(build, "lumora_tray_host");
for (const f of [bin, hostBin]) {
  if (!fs.existsSync(f)) {
    console.error(`bench: ${f} is missing (cmake --build --preset linux --target lumora_e2e lumora_tray_host)`);
    process.exit(1);
  }
}
const port = 18787;
const TICK_MS = 10; // USER_HZ is 100 on Linux

const tree = processTree;
const pss = (pids) => pids.reduce((sum, pid) => {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return sum + (m ? Number(m[1]) : 0);
  } catch { return sum; }
}, 0);
const cpu = (pids) => pids.reduce((sum, pid) => {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, "utf8").slice(0).split(") ")[1].split(" ");
    return sum + (Number(f[11]) + Number(f[12])) * TICK_MS;
  } catch { return sum; }
}, 0);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const mib = (kb) => `${(kb / 1024).toFixed(1)} MiB`;
const pct = (v) => `${v.toFixed(2)} %`;

// Tree PSS: the median of three samples a second apart.
async function treePss(root) {
  const s = [];
  for (let i = 0; i < 3; i++) {
    s.push(pss(tree(root)));
    await sleep(1000);
  }
  return median(s);
}

// CPU of `pids` over `seconds`, as a share of one core.
async function cpuShare(pidsNow, seconds) {
  const a = cpu(pidsNow()), t0 = performance.now();
  await sleep(seconds * 1000);
  return ((cpu(pidsNow()) - a) / (performance.now() - t0)) * 100;
}

async function round(n) {
  const { display, env: screenEnv } = await startDisplay();
  if (compositor) await startCompositor(screenEnv, { blur });
  const desk = fakeDesktop();
  const inject = path.join(desk.home, "loaded.js");
  fs.writeFileSync(inject, 'fetch("/__demo/log", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ step: "loaded" }) });\n');
  const demo = await startDemo({ port, inject, alt: false });
  const env = { ...desk.env, ...screenEnv };
  const host = await startTrayHost(hostBin, env);
  const app = startLumora(bin, env);
  await until("the service page", async () => (await demo.log()).some((e) => e.body.step === "loaded"), 60000);
  await until("the tray item", () => host.registered().length === 1);
  await sleep(settle * 1000);

  // As a listener uses the mini player: the main window closed to the tray
  // (its page then quiet), so the idle figures are the mini player's own.
  const main = await until("the main window", () => {
    try { return xdotool(display, "search", "--onlyvisible", "--name", "^Lumora$"); } catch { return ""; }
  });
  for (let tries = 0; tries < 5; tries++) {
    try {
      xdotool(display, "windowactivate", "--sync", main);
      xdotool(display, "key", "alt+F4");
      await sleep(1000);
      xdotool(display, "search", "--onlyvisible", "--name", "^Lumora$");
    } catch { break; }
  }
  await sleep(2000);
  const alone = await treePss(app.pid);
  const before = new Set(tree(app.pid));
  const idleAlone = await cpuShare(() => tree(app.pid), idle);

  await host.send("click Mini player");
  await until("the mini player", () => {
    try { return xdotool(display, "search", "--onlyvisible", "--name", "mini player"); } catch { return ""; }
  });
  await sleep(settle * 1000);
  const withMini = await treePss(app.pid);
  const added = tree(app.pid).filter((p) => !before.has(p));
  const miniWeb = added.length ? added : [];
  // The same idle span with the mini player open: the tree's whole CPU, and
  // the mini player's own web process alone.
  const a = cpu(miniWeb);
  const idleMini = await cpuShare(() => tree(app.pid), idle);
  const miniOwn = ((cpu(miniWeb) - a) / (idle * 1000)) * 100;
  if (process.env.BENCH_VERBOSE) {
    for (const p of added) {
      try { console.log(`  new: ${p} ${fs.readFileSync(`/proc/${p}/comm`, "utf8").trim()} ${mib(pss([p]))}`); } catch {}
      if (process.env.BENCH_VERBOSE === "maps") {
        try {
          // The largest mappings by PSS: where the process's memory is.
          const by = new Map();
          let name = "";
          for (const line of fs.readFileSync(`/proc/${p}/smaps`, "utf8").split("\n")) {
            const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
            if (head) name = head[1] || "[anon]";
            const m = /^Pss:\s+(\d+) kB/.exec(line);
            if (m) by.set(name, (by.get(name) || 0) + Number(m[1]));
          }
          for (const [n, kb] of [...by].sort((a, b) => b[1] - a[1]).slice(0, 8)) console.log(`      ${mib(kb)} ${n}`);
        } catch {}
      }
    }
  }
  await host.send("click Quit Lumora");
  await sleep(1000);
  cleanup();
  const r = { alone, withMini, idleAlone, idleMini, miniOwn, added: added.length };
  console.log(`round ${n}: tree PSS ${mib(alone)} alone, ${mib(withMini)} with the mini player (+${mib(withMini - alone)}, ` +
    `${r.added} new process${r.added === 1 ? "" : "es"}); paused, tree CPU ${pct(idleAlone)} alone, ${pct(idleMini)} with it ` +
    `(its web process ${pct(miniOwn)})`);
  return r;
}

const results = [];
for (let i = 1; i <= rounds; i++) results.push(await round(i));
const m = (k) => median(results.map((r) => r[k]));
const delta = median(results.map((r) => r.withMini - r.alone));
const cpuDelta = median(results.map((r) => r.idleMini - r.idleAlone));
console.log(`\nmedians of ${rounds} rounds (${idle} s idle spans, song paused, ${compositor ? `with a compositor${blur ? " that blurs" : ""}` : "without a compositor"}):`);
console.log(`  tree PSS: ${mib(m("alone"))} main window alone, ${mib(m("withMini"))} with the mini player: +${mib(delta)}`);
console.log(`  tree CPU: ${pct(m("idleAlone"))} alone, ${pct(m("idleMini"))} with it: +${pct(cpuDelta)} of one core ` +
  `(the mini player's web process: ${pct(m("miniOwn"))})`);
console.log(`targets: +30 MiB tree PSS ${delta <= 30 * 1024 ? "met" : "not met"}; ` +
  `paused mini player under 1% of one core ${cpuDelta < 1 ? "met" : "not met"}`);
process.exit(0);
