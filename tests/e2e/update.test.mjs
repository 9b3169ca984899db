// Updates in the real Linux program, which the package manager updates: a
// signed feed on the demo service offers a newer version, and the program
// only says so in its tray. The start screen goes on to the service, the
// service page's update hook hears of nothing to install, no package is
// fetched. A feed whose version none of its signed packages names is not
// believed.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { cleanup, fakeDesktop, repo, sleep, startDisplay, startLumora, startTrayHost, stop, until } from "./harness.mjs";

const bin = process.env.LUMORA_E2E_BIN;
const key = process.env.LUMORA_E2E_UPDATE_KEY;
const hostBin = process.env.LUMORA_E2E_TRAY_HOST;
const origin = new URL(process.env.LUMORA_E2E_ORIGIN || "http://localhost:18787");
const port = Number(origin.port);
const VERSION = "9.9.9-e2e.1";

const own = [];
function stopOwn() {
  for (const c of own.splice(0)) try { process.kill(-c.pid, "SIGKILL"); } catch {}
}
after(() => {
  stopOwn();
  cleanup();
});

// The smallest file the updater takes for a Windows installer.
function fakeInstaller() {
  const b = Buffer.alloc(4096, 0x90);
  b.write("MZ", 0, "latin1");
  b.writeUInt32LE(0x80, 0x3c);
  b.write("PE\0\0", 0x80, "latin1");
  return b;
}

// A feed folder: the package, signed (prehashed) with the e2e build's key and
// bound to `signed` as the release tool binds it, and latest.json offering it
// as `version` for Linux and Windows at `packageUrl`.
function makeFeed(packageUrl, { version = VERSION, signed = VERSION } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "lumora-feed-"));
  const pkg = path.join(dir, "lumora-setup.exe");
  fs.writeFileSync(pkg, fakeInstaller());
  execFileSync("minisign", ["-S", "-s", key, "-m", pkg, "-t", `version:${signed} file:lumora-setup.exe product:com.lumora.desktop`],
               { stdio: "ignore" });
  const signature = fs.readFileSync(`${pkg}.minisig`).toString("base64");
  const entry = { url: packageUrl, signature };
  fs.writeFileSync(path.join(dir, "latest.json"), JSON.stringify({
    version, notes: "e2e", pub_date: "2025-03-01T12:00:00Z",
    platforms: { "windows-x86_64": entry, "linux-x86_64": entry },
  }));
  return dir;
}

async function startDemoWithFeed(feed, inject) {
  const args = [path.join(repo, "tools/demo-service/server.js"), "--port", String(port), "--feed", path.join(feed, "latest.json")];
  if (inject) args.push("--inject", inject);
  const demo = spawn("node", args, { detached: true, stdio: ["ignore", "pipe", "pipe"] });
  own.push(demo);
  const lines = [];
  readline.createInterface({ input: demo.stdout }).on("line", (l) => lines.push(l));
  await until("the demo service", () => lines.some((l) => l.startsWith("demo service on")), 10000);
  const base = `http://localhost:${port}`;
  return {
    child: demo,
    requests: async () => (await fetch(`${base}/__demo/requests`)).json(),
    log: async () => (await fetch(`${base}/__demo/log`)).json(),
  };
}

// Share of pixels in a screenshot that have the colour of the start screen's
// progress bar (#23a55a), which only the updating state shows.
function barPixels(file) {
  const raw = execFileSync("convert", [file, "-depth", "8", "rgb:-"], { maxBuffer: 64 << 20 });
  let n = 0;
  for (let i = 0; i + 2 < raw.length; i += 3) {
    if (Math.abs(raw[i] - 0x23) < 24 && Math.abs(raw[i + 1] - 0xa5) < 24 && Math.abs(raw[i + 2] - 0x5a) < 24) n++;
  }
  return n;
}

// A server of the test's own for the package, counting what it is asked.
async function packageServer(t) {
  const server = http.createServer((req, res) => {
    server.asked++;
    res.writeHead(200, { "content-type": "application/octet-stream" });
    res.end(fakeInstaller());
  });
  server.asked = 0;
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  t.after(() => server.close());
  return server;
}

test("a newer version at start: the start screen goes on to the service, the tray names the version, nothing is fetched", async (t) => {
  assert.ok(key && fs.existsSync(key), "the e2e build's update key");
  t.after(() => {
    stopOwn();
    cleanup();
  });
  const { display, env: screenEnv } = await startDisplay();
  const desk = fakeDesktop();
  const feed = makeFeed(`${origin.origin}/downloads/lumora-setup.exe`);
  const demo = await startDemoWithFeed(feed);
  const env = { ...desk.env, ...screenEnv };
  const host = await startTrayHost(hostBin, env);
  const app = startLumora(bin, env);

  // Screenshots all along, until the service page is asked for.
  const shots = [];
  let done = false;
  const watcher = (async () => {
    for (let i = 0; !done && i < 400; i++) {
      const file = path.join(desk.home, `shot-${i}.png`);
      try {
        execFileSync("import", ["-display", display, "-window", "root", file], { stdio: "ignore" });
        shots.push({ file, at: Date.now() });
      } catch {}
      await sleep(20);
    }
  })();
  const requests = await until("the service page", async () => {
    const r = await demo.requests();
    return r.includes("GET /music") && r;
  }, 30000);
  done = true;
  await watcher;

  const at = (pred) => requests.findIndex(pred);
  const feedAt = at((r) => r === "GET /downloads/latest.json");
  const probeAt = at((r) => /^GET \/favicon\.ico\?ping=\d+$/.test(r));
  assert.ok(feedAt >= 0 && feedAt < probeAt && probeAt < requests.indexOf("GET /music"), requests.join("\n"));
  // The updating state (its progress bar) never showed.
  assert.ok(shots.length > 0, "no screenshot");
  const updating = shots.filter((s) => barPixels(s.file) > 40);
  assert.equal(updating.length, 0, `the bar showed in ${updating.length} of ${shots.length} screenshots`);

  await until("the tray item", () => host.registered().length === 1);
  const label = await until("the update item naming the version", async () => {
    const l = (await host.send("menu")).menu[8]?.label;
    return l && l.startsWith("Version ") && l;
  });
  assert.equal(label, `Version ${VERSION} is available`);
  await sleep(1500);
  assert.ok(!(await demo.requests()).includes("GET /downloads/lumora-setup.exe"), "the package was fetched");
  assert.equal(app.exitCode, null, `the program ended: ${app.output}`);
  stop(app);
});

test("a feed at 99.0.0 over an older signed package is refused: the tray stays up to date, nothing is fetched or told", async (t) => {
  t.after(() => {
    stopOwn();
    cleanup();
  });
  // A genuine package signed for 1.0.0, re-announced by a feed that says
  // 99.0.0, at an address of the test's own. The feed's version is signed by
  // no one; the package's signed comment names 1.0.0, so the check is refused.
  const pkg = await packageServer(t);
  const feed = makeFeed(`http://127.0.0.1:${pkg.address().port}/lumora-setup.exe`, { version: "99.0.0", signed: "1.0.0" });
  const { env: screenEnv } = await startDisplay();
  const desk = fakeDesktop();
  const demo = await startDemoWithFeed(feed, path.join(repo, "tests/e2e/fixtures/update/hook-probe.js"));
  const env = { ...desk.env, ...screenEnv };
  const host = await startTrayHost(hostBin, env);
  const app = startLumora(bin, env);

  const entries = async (pred) => (await demo.log()).map((e) => e.body).filter((b) => b.from === "update").filter(pred);
  await until("the service page", async () => (await entries((b) => b.step === "loaded")).length, 20000);
  const feeds = async () => (await demo.requests()).filter((r) => r === "GET /downloads/latest.json").length;
  assert.equal(await feeds(), 1, "the start screen read the feed once");
  await until("the tray item", () => host.registered().length === 1);
  const item = () => host.send("menu").then((m) => m.menu[8]);
  // Nothing was believed at start: the item is as it was made.
  assert.equal((await item())?.label, "Check for updates");

  // The user's check reads the feed again and finds nothing to believe.
  assert.deepEqual(await host.send("click Check for updates"), { ok: true });
  await until("a second look at the feed", async () => (await feeds()) > 1);
  const label = await until("the check's outcome", async () => {
    const l = (await item())?.label;
    return l && !l.startsWith("Checking") && l !== "Check for updates" && l;
  });
  assert.equal(label, "Up to date (version 1.5.3)");
  await sleep(3000);
  assert.ok(!JSON.stringify((await host.send("menu")).menu).includes("99.0.0"), "the tray names 99.0.0");
  assert.deepEqual(await entries((b) => b.step === "LMAppUpdate"), [], "the page was told of an update to install");
  assert.equal(pkg.asked, 0, "the package was fetched");
  assert.equal(app.exitCode, null, `nothing was installed: the program runs on: ${app.output}`);
  assert.equal((await demo.requests()).filter((r) => r === "GET /music").length, 1, "the page stayed where it was");
  stop(app);
});
