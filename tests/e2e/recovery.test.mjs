// The real program when its web engine's processes are killed from outside
// (as the out-of-memory killer would): the main window comes back through the
// start screen to the service, a crash loop stops at "Try again", the mini
// player's page comes back, and a killed network process is replaced.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  cleanup, colourShare, exited, fakeDesktop, processTree, screenshot, sleep, startDemo, startDisplay, startLumora, startTrayHost,
  until, windowGeometry, xdotool,
} from "./harness.mjs";

const bin = process.env.LUMORA_E2E_BIN;
const hostBin = process.env.LUMORA_E2E_TRAY_HOST;
const shots = process.env.LUMORA_E2E_SHOTS;
const origin = new URL(process.env.LUMORA_E2E_ORIGIN || "http://localhost:18787");
const port = Number(origin.port);
after(cleanup);

// The service page logs its load, whether it plays, and a heartbeat.
const pageProbe = `(function () {
  var log = function (body) {
    return fetch("/__demo/log", { method: "POST", headers: { "content-type": "application/json" },
                                  body: JSON.stringify(Object.assign({ from: "page" }, body)) }).catch(function () {});
  };
  log({ step: "loaded" });
  var playing = null;
  setInterval(function () {
    var now = document.body.classList.contains("playing");
    if (now !== playing) { playing = now; log({ step: "playing", playing: now }); }
  }, 100);
  setInterval(function () { log({ step: "alive" }); }, 500);
})();
`;

// The program's processes by name.
function processes(root) {
  return processTree(root).map((pid) => {
    try { return { pid, name: fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim() }; } catch { return null; }
  }).filter(Boolean);
}
const named = (root, name) => processes(root).filter((p) => p.name === name).map((p) => p.pid);
const WEB = "WebKitWebProces", NETWORK = "WebKitNetworkPr";

test("killed engine processes: the service comes back, a crash loop waits for Try again, the mini player reloads", async (t) => {
  t.after(cleanup);
  const { display, env: screenEnv } = await startDisplay();
  const desk = fakeDesktop();
  const inject = path.join(desk.home, "page-probe.js");
  fs.writeFileSync(inject, pageProbe);
  const demo = await startDemo({ port, inject, alt: false });
  const env = { ...desk.env, ...screenEnv };
  const host = await startTrayHost(hostBin, env);
  const entries = async () => (await demo.log()).filter((e) => e.body.from === "page");
  const lastSeq = async () => { const l = await demo.log(); return l.length ? l[l.length - 1].seq : 0; };
  const after = async (seq, step) => (await entries()).filter((e) => e.seq > seq && e.body.step === step);
  const probesSince = async (n) => (await demo.requests()).slice(n).filter((r) => r.includes("/favicon.ico?ping="));
  const mainWindow = () => {
    try { return xdotool(display, "search", "--onlyvisible", "--name", "^Lumora$").split("\n")[0]; } catch { return ""; }
  };

  const app = startLumora(bin, env);
  await until("the service page", async () => (await after(0, "loaded")).length === 1, 30000);
  await until("the tray item", () => host.registered().length === 1);
  await host.send("click Play / pause");
  await until("the demo playing", async () => (await after(0, "playing")).some((e) => e.body.playing));

  // Three kills in quick succession (each new page process given two seconds
  // to start) while it plays: the start screen waits for "Try again".
  let seq = await lastSeq();
  let victim = named(app.pid, WEB)[0];
  for (let i = 0; i < 3; i++) {
    process.kill(victim, "SIGKILL");
    if (i === 2) break;
    const killed = victim;
    victim = await until("a new web process", () => named(app.pid, WEB).find((p) => p !== killed), 20000);
    await sleep(2000);
  }
  await sleep(1000);
  let requests = (await demo.requests()).length;
  const settled = await lastSeq();
  await sleep(7000);
  assert.deepEqual(await probesSince(requests), [], "the start screen probed the service on its own after the loop");
  assert.deepEqual(await after(settled, "loaded"), [], "the service page came back on its own after the loop");
  const win = mainWindow();
  assert.ok(win, "the main window is gone");
  if (shots) {
    // The start screen's panel: its dark page and the light "Try again" button.
    const file = path.join(shots, "recovery-stopped.png");
    screenshot(display, file);
    const g = windowGeometry(display, win);
    assert.ok(colourShare(file, "#0c0a12", 12, g) > 0.8, "recovery-stopped.png shows the dark start screen");
    assert.ok(colourShare(file, "#f4ece1", 10, g) > 0.002, "recovery-stopped.png shows the Try again button");
  }
  // The panel's only control: Tab reaches it, Return presses it.
  xdotool(display, "windowactivate", "--sync", win);
  xdotool(display, "key", "Tab", "Return");
  await until("the service page after Try again", async () => (await after(settled, "loaded")).length === 1, 30000);

  await host.send("click Play / pause");
  await until("the demo playing again", async () => (await after(settled, "playing")).some((e) => e.body.playing));

  // The count started over: one kill while it plays, and the start screen
  // probes the service and hands over to it again; the new page is live.
  const web = named(app.pid, WEB);
  assert.equal(web.length, 1, "one web process for the main window");
  seq = await lastSeq();
  requests = (await demo.requests()).length;
  process.kill(web[0], "SIGKILL");
  await until("the service page loaded again", async () => (await after(seq, "loaded")).length === 1, 30000);
  assert.ok((await probesSince(requests)).length >= 1, "the start screen did not probe the service");
  await until("a heartbeat from the new page", async () => (await after(seq, "alive")).length > 0);
  assert.notEqual(named(app.pid, WEB)[0], web[0]);
  assert.equal(await exited(app, 0), null, "the program ended");

  // The mini player's page process: killed, its page comes back in a new one.
  const mainWeb = named(app.pid, WEB);
  await host.send("click Mini player");
  const mini = await until("the mini player", () => {
    try { return xdotool(display, "search", "--onlyvisible", "--name", "^Lumora · mini player$"); } catch { return ""; }
  });
  const drawn = (what) => until(what, () => {
    const file = path.join(desk.home, "look.png");
    screenshot(display, file);
    const r = windowGeometry(display, mini);
    return colourShare(file, "#f6f1ea", 10, { x: r.x + 282, y: r.y + 34, w: 44, h: 44 }) > 0.3;
  }, 30000);
  const miniWeb = await until("the mini player's web process", () => {
    const now = named(app.pid, WEB).filter((p) => !mainWeb.includes(p));
    return now.length === 1 && now[0];
  });
  await drawn("the mini player's song");
  process.kill(miniWeb, "SIGKILL");
  await until("a new web process for the mini player", () => named(app.pid, WEB).some((p) => !mainWeb.includes(p) && p !== miniWeb), 20000);
  await drawn("the mini player's song again");

  // A killed network process: the next requests still go out.
  const network = named(app.pid, NETWORK);
  assert.equal(network.length, 1, "one network process");
  seq = await lastSeq();
  process.kill(network[0], "SIGKILL");
  await until("a heartbeat after the network process was killed", async () => (await after(seq + 2, "alive")).length > 2, 20000);
  assert.equal(await exited(app, 0), null, "the program ended");
  await host.send("click Quit Lumora");
  assert.deepEqual(await exited(app, 15000), { code: 0, signal: null });
});
