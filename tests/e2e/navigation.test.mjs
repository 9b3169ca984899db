// Navigations the main window must hand to the system, whatever the network
// and the engine do with them: an outside host that does not resolve, and
// plain clicks on mail and phone links (one with spaces in its address). The
// music page stays, the same document, still playing and reporting.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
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

// Only loopback here (tests/e2e/run puts the tests in a network namespace of
// their own): the outside host cannot resolve and no query leaves the machine.
const loopbackOnly = Object.keys(os.networkInterfaces()).every((name) => name === "lo");

async function stage() {
  const screen = await startDisplay();
  const desk = fakeDesktop();
  const demo = await startDemo({ port, inject: path.join(repo, "tests/e2e/fixtures/nav-probe.js"), alt: false });
  const app = startLumora(bin, { ...desk.env, ...screen.env, LUMORA_E2E_PROBE: "1" });
  const bodies = async () => (await demo.log()).map((e) => e.body);
  const loaded = await until("the service page", async () => (await bodies()).find((b) => b.from === "nav" && b.step === "loaded"));
  assert.equal(loaded.href, `${origin.origin}/music`);
  const win = xdotool(screen.display, "search", "--onlyvisible", "--name", "^Lumora$").split("\n")[0];
  return { screen, desk, demo, app, bodies, loaded, win };
}

// The window still shows the document that loaded first: its marker is
// there, its heartbeat goes on, it never went away, the player still plays
// and still reports to the program (the mini window sees new positions).
async function assertStays(s, what) {
  const beats = async () => (await s.bodies()).filter((b) => b.step === "alive");
  const reports = async () => (await s.bodies()).filter((b) => b.from === "mini" && b.state && b.state.on);
  const beat = (await beats()).at(-1)?.beat ?? -1;
  const reported = (await reports()).length;
  await sleep(2500);
  const all = await s.bodies();
  assert.deepEqual(all.filter((b) => b.step === "pagehide"), [], `${what}: the music page went away`);
  assert.equal(all.filter((b) => b.step === "loaded").length, 1, `${what}: the page was replaced or reloaded`);
  const later = (await beats()).filter((b) => b.beat > beat);
  assert.ok(later.length >= 3, `${what}: the page's heartbeat stopped`);
  for (const b of later) {
    assert.equal(b.doc, s.loaded.doc);
    assert.equal(b.marker, s.loaded.doc, `${what}: the marker set at load is gone`);
    assert.equal(b.href, `${origin.origin}/music`);
    assert.equal(b.playing, true, `${what}: the player stopped`);
  }
  const now = await reports();
  assert.ok(now.length > reported, `${what}: the page stopped reporting what plays`);
  assert.equal(now.at(-1).state.playing, true);
}

// The screenshot shows the music page with the probe's gold link boxes at its
// top left; an error page or any other document shows neither.
function shootMusic(s, name) {
  const file = path.join(shots, name);
  screenshot(s.screen.display, file);
  const g = windowGeometry(s.screen.display, s.win);
  const page = colourShare(file, "#0c0a12", 20, g);
  const links = colourShare(file, "#d6b26e", 12, { x: g.x, y: g.y, w: 160, h: 180 });
  assert.ok(page > 0.2, `${name} shows the music page's background (${page})`);
  assert.ok(links > 0.6, `${name} shows the page's links (${links})`);
}

test("a script sends the window to an outside host that does not resolve: the default browser gets it, the music page stays",
  { skip: !loopbackOnly && "needs a network namespace with loopback only (tests/e2e/run): the host lookup must not leave the machine" },
  async (t) => {
    t.after(cleanup);
    const s = await stage();
    await sleep(1000);
    await s.demo.post({ order: "unresolvable" });
    await until("the default browser", () => s.desk.openedUrls().length > 0, 10000);
    await assertStays(s, "after the outside address");
    assert.deepEqual(s.desk.openedUrls(), ["https://example.invalid/x"]);
    shootMusic(s, "outside-host-unresolved.png");
    stop(s.app);
  });

test("plain clicks on mailto: and tel: links reach the default handler, a number with spaces too; the music page stays", async (t) => {
  t.after(cleanup);
  const s = await stage();
  // WebKit keeps the spaces of an address without a host as they are.
  assert.equal(s.loaded.spaced, "tel:+1 555 0199");
  xdotool(s.screen.display, "windowactivate", "--sync", s.win);
  const cases = [
    [30, "mailto:plain@example.org?subject=plain%20click"],
    [90, "tel:+15550100"],
    // the handler may get the spaces as they are or encoded; either is the same number
    [150, ["tel:+1 555 0199", "tel:+1%20555%200199"]],
  ];
  for (const [y, want] of cases) {
    const wanted = [want].flat();
    xdotool(s.screen.display, "mousemove", "--window", s.win, "60", String(y), "click", "1");
    await until(`the default handler to get ${wanted[0]}`, () => s.desk.openedUrls().some((u) => wanted.includes(u)), 10000);
  }
  await assertStays(s, "after the clicks");
  const opened = s.desk.openedUrls();
  assert.equal(opened.length, 3, `each address once: ${opened.join(", ")}`);
  shootMusic(s, "mail-tel-clicked.png");
  stop(s.app);
});
