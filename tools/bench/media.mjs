// What the desktop's media controls cost while the music is paused: the CPU of
// the program's whole process tree over an idle span, with the media session
// (this build) and without it (a build given with --without, for example one
// of the commit before the controls), rounds alternating, under Xvfb and
// openbox with the end-to-end build and the demo service. Each round plays
// the first song for a few seconds, pauses it and closes the window to the
// tray, as a listener leaves it (a shown page's own animations would drown
// the figure), lets it settle and then measures: the session holds a paused
// song meanwhile.
//
//   node tools/bench/media.mjs --without BIN [--rounds N] [--settle S] [--idle S]
//
// Prints each round and the medians of both, and their difference.
import fs from "node:fs";
import path from "node:path";
import {
  cleanup, fakeDesktop, processTree, repo, sleep, startDemo, startDisplay, startLumora, until, xdotool,
} from "../../tests/e2e/harness.mjs";

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : def;
};
const rounds = Number(opt("--rounds", 3)), settle = Number(opt("--settle", 10)), idle = Number(opt("--idle", 30));
const withBin = path.resolve(opt("--with", path.join(repo, "build/linux/tests/lumora_e2e")));
const withoutBin = opt("--without", null) && path.resolve(opt("--without"));
if (!withoutBin) {
  console.error("usage: node tools/bench/media.mjs --without BIN [--with BIN] [--rounds N] [--settle S] [--idle S]");
  process.exit(2);
}
for (const f of [withBin, withoutBin]) {
  if (!fs.existsSync(f)) {
    console.error(`bench: ${f} is missing (cmake --build --preset linux --target lumora_e2e)`);
    process.exit(1);
  }
}
const port = 18787;
const TICK_MS = 10; // USER_HZ is 100 on Linux

const cpu = (pids) => pids.reduce((sum, pid) => {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return sum + (Number(f[11]) + Number(f[12])) * TICK_MS;
  } catch { return sum; }
}, 0);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const pct = (v) => `${v.toFixed(2)} %`;

// Plays the first song when the page has loaded, pauses it 3 s later, and
// says so in the demo's log.
const probe = `(function () {
  var log = function (body) {
    fetch("/__demo/log", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  };
  var wait = setInterval(function () {
    if (!window.LMMusic || !window.__LM_BRIDGE__) return;
    clearInterval(wait);
    window.LMMusic.remote("toggle");
    setTimeout(function () { window.LMMusic.remote("toggle"); log({ step: "paused" }); }, 3000);
  }, 100);
})();
`;

async function round(n, bin, label) {
  const { display, env: screenEnv } = await startDisplay();
  const desk = fakeDesktop();
  const inject = path.join(desk.home, "probe.js");
  fs.writeFileSync(inject, probe);
  const demo = await startDemo({ port, inject, alt: false });
  const app = startLumora(bin, { ...desk.env, ...screenEnv });
  await until("the song paused", async () => (await demo.log()).some((e) => e.body.step === "paused"), 60000);
  const shown = () => {
    try { return xdotool(display, "search", "--onlyvisible", "--name", "^Lumora$").split("\n")[0]; } catch { return ""; }
  };
  for (let tries = 0; shown() && tries < 5; tries++) {
    try {
      xdotool(display, "windowactivate", "--sync", shown());
      xdotool(display, "key", "alt+F4");
    } catch {}
    await sleep(1000);
  }
  if (shown()) throw new Error("the window did not close to the tray");
  await sleep(settle * 1000);
  const pids = () => processTree(app.pid);
  const a = cpu(pids()), t0 = performance.now();
  await sleep(idle * 1000);
  const share = ((cpu(pids()) - a) / (performance.now() - t0)) * 100;
  cleanup();
  console.log(`round ${n}, ${label}: paused, tree CPU ${pct(share)} of one core`);
  return share;
}

const on = [], off = [];
for (let i = 1; i <= rounds; i++) {
  on.push(await round(i, withBin, "with the media session"));
  off.push(await round(i, withoutBin, "without it"));
}
const d = median(on) - median(off);
console.log(`\nmedians of ${rounds} rounds (${idle} s idle spans, song paused): tree CPU ${pct(median(on))} with the ` +
  `media session, ${pct(median(off))} without it: ${d >= 0 ? "+" : ""}${pct(d)} of one core`);
process.exit(0);
