// The real Linux program under Xvfb and openbox, against the demo service.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import {
  cleanup, colourShare, fakeDesktop, repo, screenshot, sleep, startDemo, startDisplay, startLumora, stop, until,
  windowGeometry, xdotool,
} from "./harness.mjs";

const bin = process.env.LUMORA_E2E_BIN;
const origin = new URL(process.env.LUMORA_E2E_ORIGIN || "http://localhost:18787");
const port = Number(origin.port);
const shots = process.env.LUMORA_E2E_SHOTS || fs.mkdtempSync(path.join(os.tmpdir(), "lumora-shots-"));
after(cleanup);

test("start screen, the service page and the bridge's guards", async (t) => {
  t.after(cleanup);
  const { display, env: screenEnv } = await startDisplay();
  const desk = fakeDesktop();
  const inject = path.join(desk.home, "music-probe.js");
  const demo = await startDemo({ port, inject });
  fs.writeFileSync(inject, fs.readFileSync(path.join(repo, "tests/e2e/fixtures/music-probe.js"), "utf8")
    .replaceAll("ALT_ORIGIN", demo.alt));
  const app = startLumora(bin, { ...desk.env, ...screenEnv, LUMORA_E2E_PROBE: "1" });

  const entries = async (pred) => (await demo.log()).map((e) => e.body).filter(pred);
  const loaded = await until("the service page", async () => (await entries((b) => b.step === "loaded"))[0]);

  // The start screen probed the service, then replaced itself with /music.
  const requests = await demo.requests();
  const probe = requests.findIndex((r) => /^GET \/favicon\.ico\?ping=\d+$/.test(r));
  assert.ok(probe >= 0 && probe < requests.indexOf("GET /music"), requests.join("\n"));
  assert.equal(loaded.href, `${origin.origin}/music`);
  assert.equal(loaded.history, 1, "the start screen left no history entry");
  assert.equal(loaded.version, "1.5.3");
  assert.equal(loaded.desktop, true);
  assert.equal(loaded.bridge, "function");

  // Service pages may not call what belongs to the start screen or the mini player.
  const refused = await until("the refused calls", async () => {
    const r = await entries((b) => b.step === "refused");
    return r.length === 3 && r;
  });
  for (const r of refused) {
    assert.equal(r.ok, undefined, `${r.cmd} ran`);
    assert.match(r.error, /^permission denied/, r.cmd);
  }

  // lm_now from the service page reaches mini_state, stamped by the program.
  const report = await until("the report", async () => (await entries((b) => b.step === "report"))[0]);
  assert.deepEqual(report, { from: "music", step: "report", cmd: "lm_now", ok: null });
  const state = await until("mini_state with the report", async () =>
    (await entries((b) => b.from === "mini" && b.state && b.state.t === "E2E title"))[0]);
  assert.deepEqual(state.keys, ["on", "discord", "app", "t", "a", "al", "art", "small", "playing", "cur", "dur", "liked", "at"]);
  assert.equal(state.state.a, "E2E artist");
  assert.equal(state.state.cur, 1.25);
  assert.ok(Math.abs(state.state.at - Date.now()) < 60000, "at is the receive time, not the page's 5");
  // The mini window's built-in page may not report.
  const miniReport = await until("the mini page's lm_now", async () => (await entries((b) => b.from === "mini" && b.lm_now))[0]);
  assert.match(miniReport.lm_now, /^permission denied/);

  // A cross-origin frame inside the service page cannot reach the bridge.
  const frame = await until("the frame's report", async () => (await entries((b) => b.frame === "cross"))[0]);
  for (const [key, value] of Object.entries(frame)) {
    if (key === "frame" || typeof value !== "string") continue;
    assert.ok(!/^(ok|resolved|null)/.test(value), `frame ${key}: ${value}`);
  }
  const states = await entries((b) => b.from === "mini" && b.state);
  assert.ok(!states.some((s) => s.state.t === "frame probe" || s.state.t === "from mini"), "a refused report was stored");

  // Real clicks: an outside link goes to the default browser, the command
  // address runs as a command; neither loads, and neither request is sent.
  await until("the test links", () => entries((b) => b.step === "links-ready").then((r) => r.length));
  const win = xdotool(display, "search", "--onlyvisible", "--name", "^Lumora$").split("\n")[0];
  const pageShot = path.join(shots, "service-page.png");
  screenshot(display, pageShot);
  const g = windowGeometry(display, win);
  assert.ok(colourShare(pageShot, "#0c0a12", 20, g) > 0.2, "service-page.png shows the dark service page");
  assert.ok(colourShare(pageShot, "#d6b26e", 12, { x: g.x, y: g.y, w: 160, h: 240 }) > 0.6, "service-page.png shows the probe's four links");
  xdotool(display, "windowactivate", "--sync", win);
  xdotool(display, "mousemove", "--window", win, "60", "30", "click", "1");
  await until("the default browser", () => desk.openedUrls().includes(`${demo.alt}/outside?via=click`));
  xdotool(display, "mousemove", "--window", win, "60", "90", "click", "1");
  await sleep(1000);

  // Links the page leaves alone but that ask for a new window open outside too:
  // Ctrl on a same-site link, "_blank" from the base element, a mail link.
  xdotool(display, "keydown", "ctrl");
  xdotool(display, "mousemove", "--window", win, "60", "150", "click", "1");
  xdotool(display, "keyup", "ctrl");
  await until("the Ctrl-clicked link", () => desk.openedUrls().includes(`${origin.origin}/about?via=ctrl`));
  xdotool(display, "mousemove", "--window", win, "60", "210", "click", "1");
  await until("the mail link", () => desk.openedUrls().includes("mailto:someone@example.org?subject=via-blank"));
  await demo.post({ go: "base" });
  await until("the base element", () => entries((b) => b.step === "base-ready").then((r) => r.length));
  xdotool(display, "mousemove", "--window", win, "60", "270", "click", "1");
  await until("the link with the base's target", () => desk.openedUrls().includes(`${origin.origin}/about?via=base`));

  // Scripted navigations and window.open take the same road.
  await demo.post({ go: "open" });
  await until("window.open to reach the browser", () => desk.openedUrls().includes(`${demo.alt}/outside?via=open`));
  await demo.post({ go: "script" });
  await until("a scripted navigation to reach the browser", () => desk.openedUrls().includes(`${demo.alt}/outside?via=script`));
  await demo.post({ go: "command" });
  await sleep(1500);

  const opened = (await entries((b) => b.step === "opened"))[0];
  assert.equal(opened.result, "null");
  const beats = await entries((b) => b.step === "alive");
  const lastBeat = beats[beats.length - 1];
  await sleep(1000);
  const later = await entries((b) => b.step === "alive");
  assert.ok(later[later.length - 1].beat > lastBeat.beat, "the service page is still the one showing");
  assert.ok(later.every((b) => b.href === `${origin.origin}/music`));
  assert.equal((await entries((b) => b.step === "loaded")).length, 1, "the page was never replaced or reloaded");
  const all = await demo.requests();
  // Clicked links are decided before any request; the requests of both origins are listed here.
  assert.deepEqual(all.filter((r) => r.includes("via=click")), [], "a clicked link's request was sent");
  assert.deepEqual(desk.openedUrls().filter((u) => u.includes("__app")), [], "the command address went to the browser");

  stop(app);
  stop(demo.child);
});

test("start screen and offline panel when the service does not answer", async (t) => {
  t.after(cleanup);
  const { display, env: screenEnv } = await startDisplay();
  const desk = fakeDesktop();
  // Accepts connections and never answers. The start screen first waits for
  // the update check (which asks the feed on the same port) up to its limit,
  // then probes the service, waits out the probe's 6 s, shows the offline
  // panel and probes again every 5 s.
  const sockets = [];
  const requests = [];
  const silent = net.createServer((s) => {
    sockets.push(s);
    let head = "";
    s.on("data", (d) => {
      if (head.includes("\r\n")) return;
      head += d;
      if (head.includes("\r\n")) requests.push({ line: head.split("\r\n")[0], at: Date.now() });
    });
    s.on("error", () => {});
  }).listen(port, "127.0.0.1");
  await new Promise((r) => silent.on("listening", r));
  const app = startLumora(bin, { ...desk.env, ...screenEnv });
  const probes = () => requests.filter((r) => /^GET \/favicon\.ico\?ping=\d+ HTTP/.test(r.line));
  await until("the update check", () => requests.length > 0, 15000);
  await sleep(700);

  // The window's share of the start screen's light text colour: the offline
  // panel's "Try again" button is a large block of it, the start panel has
  // only the title.
  const win = xdotool(display, "search", "--onlyvisible", "--name", "^Lumora$").split("\n")[0];
  const light = (file) => colourShare(file, "#f4ece1", 10, windowGeometry(display, win));
  const startShot = path.join(shots, "start-screen.png");
  screenshot(display, startShot);
  assert.equal(probes().length, 0, "the start screen probes only after the update check");
  const startLight = light(startShot);
  assert.ok(colourShare(startShot, "#0c0a12", 12, windowGeometry(display, win)) > 0.8, "start-screen.png shows the dark start screen");
  assert.ok(colourShare(startShot, "#d6b26e", 30, windowGeometry(display, win)) > 0.0003, "start-screen.png shows the badge");

  const first = await until("the first probe", () => probes()[0], 15000);
  await sleep(Math.max(0, first.at + 6800 - Date.now()));
  const offShot = path.join(shots, "offline.png");
  screenshot(display, offShot);
  const offLight = light(offShot);
  assert.ok(offLight > startLight * 3 && offLight > 0.002,
    `offline.png shows the offline panel's button (light share ${offLight}, start screen ${startLight})`);

  const retry = await until("a retry from the offline panel", () => probes()[1], 8000);
  assert.ok(retry.at - first.at >= 10000, `the retry waits out the probe and 5 s (${retry.at - first.at} ms)`);
  for (const s of sockets) s.destroy();
  silent.close();
  assert.equal(app.exitCode, null, "still running");
  stop(app);
});
