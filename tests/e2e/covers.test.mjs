// Hostile covers through the real program: the service page reports songs
// whose covers, served from loopback, declare huge pictures, hold hundreds of
// frames or scans, or ask for endless filter work. They are decoded in a
// helper process under limits: Lumora keeps running, its own peak memory
// stays small, it ends at once on SIGTERM while such a decode runs, and an
// ordinary cover afterwards still reaches the desktop's media controls.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { cleanup, exited, fakeDesktop, processTree, sleep, startDemo, startDisplay, startLumora, until } from "./harness.mjs";

const bin = process.env.LUMORA_E2E_BIN;
const makeFixtures = process.env.LUMORA_E2E_COVER_FIXTURES;
const origin = new URL(process.env.LUMORA_E2E_ORIGIN || "http://localhost:18787");
const port = Number(origin.port);
after(cleanup);

const PLAYER = "com.lumora.desktop";
const HELPER_FLAG = "--lumora-image-helper";

// Serves the covers and, at /want, the address the page is to report now.
async function coverServer(folder) {
  let want = "";
  const seen = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/want") {
      res.writeHead(200, { "content-type": "application/json", "access-control-allow-origin": "*" });
      return res.end(JSON.stringify({ want }));
    }
    seen.push(req.url);
    const file = path.join(folder, path.basename(url.pathname));
    if (!url.pathname.startsWith("/c/") || !fs.existsSync(file)) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { "content-type": "application/octet-stream" });
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base, seen,
    want: (name) => { want = `${base}/c/${name}`; return want; },
    close: () => server.close(),
  };
}

// Reports a song with the wanted cover each time the wanted address changes.
const reporter = (base) => `(function () {
  let last = "";
  setInterval(function () {
    fetch(${JSON.stringify(base)} + "/want").then((r) => r.json()).then(function (w) {
      const b = window.__LM_BRIDGE__;
      if (!w.want || w.want === last || !b) return;
      last = w.want;
      b.invoke("lm_now", { p: { on: true, t: "Cover " + w.want.split("/").pop(), a: "Tester", al: "Covers",
                                art: w.want, playing: false, cur: 0, dur: 200 } }).catch(function () {});
    }).catch(function () {});
  }, 150);
})();
`;

const status = (pid) => fs.readFileSync(`/proc/${pid}/status`, "utf8");
const kib = (text, field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(text)[1]);
const helpers = (pid) => processTree(pid).filter((p) => {
  try { return fs.readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0")[1] === HELPER_FLAG; } catch { return false; }
});

test("hostile covers leave the program running, small and quick to end", async (t) => {
  t.after(cleanup);
  const fixtures = fs.mkdtempSync(path.join(os.tmpdir(), "lumora-covers-"));
  t.after(() => fs.rmSync(fixtures, { recursive: true, force: true }));
  execFileSync(makeFixtures, [fixtures]);
  const covers = await coverServer(fixtures);
  t.after(() => covers.close());

  const { env: screenEnv } = await startDisplay();
  const desk = fakeDesktop();
  const inject = path.join(desk.home, "reporter.js");
  fs.writeFileSync(inject, reporter(covers.base));
  await startDemo({ port, inject, alt: false });
  const env = { ...process.env, ...desk.env, ...screenEnv };
  const ctl = (...args) => execFileSync("playerctl", ["-p", PLAYER, ...args], { env, timeout: 10000 }).toString().trim();
  const lumora = startLumora(bin, { ...desk.env, ...screenEnv });
  await until("Lumora's player on the bus", () => {
    try { return execFileSync("playerctl", ["-l"], { env }).toString().split("\n").includes(PLAYER); } catch { return false; }
  });
  // Read once, as a panel does: from now on covers are fetched.
  await until("the first song", () => { try { return ctl("metadata", "xesam:title"); } catch { return ""; } });

  const fetched = (address) => covers.seen.includes(new URL(address).pathname + new URL(address).search);
  const hostile = ["huge.png", "huge.gif", "huge.webp", "animated.webp", "scans.jpg", "turbulent.svg"];
  for (const name of hostile) {
    const address = covers.want(name);
    await until(`${name} fetched`, () => fetched(address), 20000);
    if (name === "turbulent.svg") {
      // Its helper, under its limits, while it works.
      const [helper] = await until("the SVG's helper", () => helpers(lumora.pid).length && helpers(lumora.pid), 5000);
      // Set by the helper itself as it starts, before it reads a byte.
      const limits = await until("the helper's limits", () => {
        const text = fs.readFileSync(`/proc/${helper}/limits`, "utf8");
        return /^Max cpu time\s+unlimited/m.test(text) ? "" : text;
      }, 2000);
      assert.match(limits, /^Max cpu time\s+3\s+4\s+seconds/m);
      assert.match(limits, /^Max data size\s+536870912\s+536870912\s+bytes/m);
      assert.match(limits, /^Max core file size\s+0\s+0\s+bytes/m);
    }
    assert.equal(lumora.exitCode, null, `Lumora still runs after ${name}`);
  }
  // The last hostile decode has ended once the next cover is fetched.
  const ordinary = covers.want("ordinary.png");
  await until("the ordinary cover fetched", () => fetched(ordinary), 20000);
  const artUrl = await until("the ordinary cover shown", () => {
    try {
      const url = ctl("metadata", "mpris:artUrl");
      return url && ctl("metadata", "xesam:title") === "Cover ordinary.png" ? url : "";
    } catch { return ""; }
  }, 20000);
  const artFile = decodeURIComponent(new URL(artUrl).pathname);
  assert.deepEqual([...fs.readFileSync(artFile).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const [w, h] = execFileSync("identify", ["-format", "%w %h", `png:${artFile}`]).toString().split(" ").map(Number);
  assert.deepEqual([w, h], [512, 512]);

  const peak = kib(status(lumora.pid), "VmHWM");
  t.diagnostic(`the UI process's peak RSS: ${Math.round(peak / 1024)} MiB`);
  assert.ok(peak <= 400 * 1024, `peak RSS ${peak} KiB`);

  // SIGTERM while a decode runs: the program ends within 2 s and leaves no helper.
  const slow = covers.want("turbulent.svg?again");
  await until("the SVG fetched again", () => fetched(slow), 20000);
  const [helper] = await until("its helper", () => helpers(lumora.pid).length && helpers(lumora.pid), 5000);
  await sleep(300);
  const asked = Date.now();
  process.kill(lumora.pid, "SIGTERM");
  const end = await exited(lumora, 2000);
  t.diagnostic(`ended ${Date.now() - asked} ms after SIGTERM: ${JSON.stringify(end)}`);
  assert.ok(end, "Lumora ended within 2 s of SIGTERM");
  await until("the helper gone", () => !fs.existsSync(`/proc/${helper}`), 1000);
});
