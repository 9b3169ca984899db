// The mini player of the real program under openbox and a compositor: opened
// from the tray and from the page at the work area's corner, its buttons and
// keys driving the demo's player, "open", Escape, a drag, and its place kept
// across a restart.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  cleanup, colourShare, exited, fakeDesktop, screenshot, sleep, startCompositor, startDemo, startDisplay, startLumora,
  startTrayHost, until, windowGeometry, xdotool,
} from "./harness.mjs";

const bin = process.env.LUMORA_E2E_BIN;
const hostBin = process.env.LUMORA_E2E_TRAY_HOST;
const shots = process.env.LUMORA_E2E_SHOTS;
const origin = new URL(process.env.LUMORA_E2E_ORIGIN || "http://localhost:18787");
const port = Number(origin.port);
after(cleanup);

// Logs the demo player's state when it changes, and calls lm_mini when the
// test posts {mini: true|false} to the log.
const playerProbe = `(function () {
  var log = function (body) {
    return fetch("/__demo/log", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  };
  var last = "";
  setInterval(function () {
    var title = document.getElementById("title");
    var now = JSON.stringify({ playing: document.body.classList.contains("playing"), title: title && title.textContent });
    if (now !== last) { last = now; log(Object.assign({ from: "player" }, JSON.parse(now))); }
  }, 100);
  var done = 0;
  setInterval(function () {
    fetch("/__demo/log").then(function (r) { return r.json(); }).then(function (entries) {
      var asks = entries.filter(function (e) { return e.body && typeof e.body.mini === "boolean"; });
      for (; done < asks.length; done++) {
        window.__LM_BRIDGE__.invoke("lm_mini", { open: asks[done].body.mini }).then(
          function () { log({ from: "lm_mini", ok: true }); }, function (e) { log({ from: "lm_mini", error: String(e.message) }); });
      }
    });
  }, 200);
})();
`;

// Where the mini player's controls are, in its own 380x116 units.
const PLAY = [304, 56], NEXT = [346, 56], OPEN = [338, 17], ART = [56, 56];

test("the mini player: corner, controls, keys, open, Escape, drag and its place after a restart", async (t) => {
  t.after(cleanup);
  const { display, env: screenEnv } = await startDisplay();
  // a compositor that blurs: the frosted, see-through window
  await startCompositor(screenEnv, { blur: true });
  const desk = fakeDesktop();
  const inject = path.join(desk.home, "player-probe.js");
  fs.writeFileSync(inject, playerProbe);
  const demo = await startDemo({ port, inject, alt: false });
  const env = { ...desk.env, ...screenEnv };
  const host = await startTrayHost(hostBin, env);
  const bodies = async (from) => (await demo.log()).map((e) => e.body).filter((b) => b.from === from);
  const player = async () => (await bodies("player")).at(-1);
  const find = (name) => {
    try { return xdotool(display, "search", "--onlyvisible", "--name", name).split("\n").filter(Boolean); } catch { return []; }
  };
  const minis = () => find("^Lumora · mini player$");
  const mainShown = () => find("^Lumora$")[0] || "";
  const click = (win, [x, y]) => {
    xdotool(display, "mousemove", "--window", win, String(x), String(y));
    xdotool(display, "click", "1");
  };
  const key = (win, k) => {
    xdotool(display, "windowactivate", "--sync", win);
    xdotool(display, "key", k);
  };

  // The page has drawn its song once the round play button (#f6f1ea) shows.
  const drawn = (win, what) => until(what, () => {
    const file = path.join(desk.home, "look.png");
    screenshot(display, file);
    const r = windowGeometry(display, win);
    return colourShare(file, "#f6f1ea", 10, { x: r.x + 282, y: r.y + 34, w: 44, h: 44 }) > 0.3;
  }, 20000);

  let app = startLumora(bin, env);
  await until("the tray item", () => host.registered().length === 1);
  await until("the main window", mainShown);
  const first = await until("the demo player", player, 30000);
  assert.equal(first.playing, false);
  // The page reports what plays only once it has loaded; give the mini player a song.
  await sleep(1500);

  // The tray opens it 20 units inside the corner of the work area (the whole
  // 1400x900 screen here: openbox has no panel).
  await host.send("click Mini player");
  const mini = await until("the mini player", () => minis()[0]);
  const g = windowGeometry(display, mini);
  assert.deepEqual([g.x, g.y, g.w, g.h], [1000, 764, 380, 116]);
  // A second open keeps the one window where it is.
  await host.send("click Mini player");
  await sleep(500);
  assert.deepEqual(minis(), [mini]);

  // Its buttons and keys drive the demo's player through the program.
  await drawn(mini, "the mini player's song");
  click(mini, PLAY);
  await until("playing after the play button", async () => (await player()).playing === true);
  if (shots) {
    await sleep(1200);
    screenshot(display, path.join(shots, "mini-player-playing.png"));
  }
  const before = (await player()).title;
  click(mini, NEXT);
  await until("the next song after the next button", async () => (await player()).title !== before);
  const second = (await player()).title;
  key(mini, "n");
  await until("the next song after n", async () => (await player()).title !== second);
  key(mini, "space");
  await until("paused after Space", async () => (await player()).playing === false);

  // The see-through window shows what lies under it, tinted: not black, not opaque.
  if (shots) {
    const file = path.join(shots, "mini-player-paused.png");
    await sleep(800);
    screenshot(display, file);
    assert.ok(colourShare(file, "#000000", 8, { x: g.x, y: g.y, w: g.w, h: g.h }) < 0.05, "the mini player shows black");
  }

  // "open" shows the hidden main window, then closes the mini player.
  for (let tries = 0; mainShown() && tries < 5; ++tries) {
    key(mainShown(), "alt+F4");
    await until("the main window hidden", () => !mainShown(), 3000).catch(() => {});
  }
  assert.equal(mainShown(), "", "Alt+F4 left the main window shown");
  click(mini, OPEN);
  await until("the main window shown by open", mainShown);
  await until("the mini player closed by open", () => minis().length === 0);

  // The page opens it (lm_mini), Escape closes it.
  await demo.post({ mini: true });
  const again = await until("the mini player from lm_mini", () => minis()[0]);
  await drawn(again, "the mini player's song after lm_mini");
  await until("lm_mini answered", async () => (await bodies("lm_mini")).length === 1);
  assert.deepEqual(await bodies("lm_mini"), [{ from: "lm_mini", ok: true }]);
  key(again, "Escape");
  await until("the mini player closed by Escape", () => minis().length === 0);

  // A drag on the cover moves it; the place outlives the window and the program.
  await host.send("click Mini player");
  const moved = await until("the mini player again", () => minis()[0]);
  await drawn(moved, "the mini player's song before the drag");
  const start = windowGeometry(display, moved);
  xdotool(display, "mousemove", "--window", moved, String(ART[0]), String(ART[1]));
  xdotool(display, "mousedown", "1");
  for (let i = 1; i <= 10; i++) {
    await sleep(50);
    xdotool(display, "mousemove", String(start.x + ART[0] - 30 * i), String(start.y + ART[1] - 40 * i));
  }
  xdotool(display, "mouseup", "1");
  const dragged = await until("the mini player moved", () => {
    const now = windowGeometry(display, moved);
    return now.x <= start.x - 250 && now.y <= start.y - 350 && now;
  }, 5000);
  assert.deepEqual([dragged.w, dragged.h], [380, 116]);
  await host.send("click Quit Lumora");
  assert.deepEqual(await exited(app, 15000), { code: 0, signal: null });
  const saved = JSON.parse(fs.readFileSync(path.join(desk.env.XDG_CONFIG_HOME, "com.lumora.desktop", ".window-state.json"), "utf8"));
  assert.ok(saved.mini, "no entry for the mini player");

  app = startLumora(bin, env);
  await until("the tray item after the restart", () => host.registered().length === 2);
  await host.send("click Mini player");
  const reopened = await until("the mini player after the restart", () => minis()[0]);
  await sleep(500);
  const back = windowGeometry(display, reopened);
  assert.deepEqual([back.x, back.y, back.w, back.h], [dragged.x, dragged.y, 380, 116]);
  await host.send("click Quit Lumora");
  assert.deepEqual(await exited(app, 15000), { code: 0, signal: null });
});
