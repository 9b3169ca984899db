// The desktop's media controls of the real program, read and driven as a
// desktop does (playerctl, gdbus, dbus-monitor on the test's session bus):
// the song the page reports, its buttons reaching the page, the position
// asked on demand, few signals in steady play and Raise. In both of the
// demo's ways of playing: Web Audio, and an <audio> element with Media
// Session, where the engine may put a player of its own on the bus.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  cleanup, fakeDesktop, sleep, startDemo, startDisplay, startLumora, startProcess, until, xdotool,
} from "./harness.mjs";

const bin = process.env.LUMORA_E2E_BIN;
const origin = new URL(process.env.LUMORA_E2E_ORIGIN || "http://localhost:18787");
const port = Number(origin.port);
after(cleanup);

const NAME = "org.mpris.MediaPlayer2.com.lumora.desktop";
const PLAYER = "com.lumora.desktop";

// Posts the player's clock and output to the demo's log every 200 ms.
const outputProbe = `setInterval(function () {
  if (!window.LMMusic || !window.LMMusic.output) return;
  fetch("/__demo/log", { method: "POST", headers: { "content-type": "application/json" },
                         body: JSON.stringify({ from: "output", out: window.LMMusic.output(), at: Date.now() }) });
}, 200);
`;

for (const audio of ["element", "webaudio"]) {
  test(`media controls with the demo playing through ${audio === "element" ? "an <audio> element" : "Web Audio"}`, async (t) => {
    t.after(cleanup);
    const { display, env: screenEnv } = await startDisplay();
    const desk = fakeDesktop();
    const inject = path.join(desk.home, "output-probe.js");
    fs.writeFileSync(inject, outputProbe);
    const demo = await startDemo({ port, inject, alt: false, audio });
    const env = { ...process.env, ...desk.env, ...screenEnv };
    const run = (cmd, ...args) =>
      execFileSync(cmd, args, { env, timeout: 10000, stdio: ["ignore", "pipe", "pipe"] }).toString().trim();
    const ctl = (...args) => run("playerctl", "-p", PLAYER, ...args);
    const props = () => run("gdbus", "call", "--session", "-d", NAME, "-o", "/org/mpris/MediaPlayer2", "-m",
                            "org.freedesktop.DBus.Properties.GetAll", "org.mpris.MediaPlayer2.Player");
    const outputs = async () => (await demo.log()).map((e) => e.body).filter((b) => b.from === "output");
    const shown = () => {
      try { return xdotool(display, "search", "--onlyvisible", "--name", "^Lumora$").split("\n")[0]; } catch { return ""; }
    };

    startLumora(bin, { ...desk.env, ...screenEnv });
    await until("Lumora's player on the bus", () => run("playerctl", "-l").split("\n").includes(PLAYER));
    // The page's first report: a song, paused.
    await until("the first song", () => ctl("metadata", "xesam:title") === "Amber Hours");
    assert.equal(ctl("metadata", "xesam:artist"), "Lantern Coast");
    assert.equal(ctl("metadata", "xesam:album"), "Slow Tide");
    assert.equal(ctl("status"), "Paused");
    // The cover: the demo's SVG, fetched once, kept as a PNG of at most 512 px
    // in the profile's cache, and named by its file.
    const artUrl = await until("the cover", () => {
      try { return ctl("metadata", "mpris:artUrl"); } catch { return ""; }
    });
    assert.match(artUrl, /^file:\/\/.*\/covers\/[0-9a-f]{64}\.png$/);
    const artFile = decodeURIComponent(new URL(artUrl).pathname);
    assert.ok(artFile.startsWith(path.join(desk.env.XDG_CACHE_HOME, "com.lumora.desktop", "covers")), artFile);
    assert.deepEqual([...fs.readFileSync(artFile).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    const [artWidth, artHeight] = run("identify", "-format", "%w %h", `png:${artFile}`).split(" ").map(Number);
    assert.ok(artWidth > 0 && artHeight > 0 && artWidth <= 512 && artHeight <= 512, `${artWidth} × ${artHeight}`);
    t.diagnostic(`cover: ${artFile}, ${artWidth} × ${artHeight}`);
    const root = run("gdbus", "call", "--session", "-d", NAME, "-o", "/org/mpris/MediaPlayer2", "-m",
                     "org.freedesktop.DBus.Properties.GetAll", "org.mpris.MediaPlayer2");
    for (const want of ["'Identity': <'Lumora'>", "'DesktopEntry': <'com.lumora.desktop'>", "'CanRaise': <true>",
                        "'CanQuit': <false>"])
      assert.ok(root.includes(want), `${want} in ${root}`);

    // Play from the desktop: the page plays, and says so within 2 s.
    ctl("play-pause");
    await until("Playing", () => ctl("status") === "Playing", 2000);
    await until("the page's clock moving", async () => (await outputs()).some((o) => o.out.clock > 1));
    if (audio === "element")
      await until("the <audio> element playing", async () => (await outputs()).some((o) => o.out.playing));

    // The types a panel relies on: artist a list of strings, length int64.
    const all = props();
    assert.match(all, /'xesam:artist': <\['Lantern Coast'\]>/);
    assert.match(all, /'mpris:length': <int64 \d+>/);
    assert.match(all, /'CanPlay': <true>.*'CanSeek': <false>.*'CanControl': <true>/s);

    // Position, asked on demand, within 1 s of the page's own clock.
    const before = (await outputs()).at(-1);
    const position = Number(ctl("position"));
    const after_ = await until("a later clock", async () => {
      const o = (await outputs()).at(-1);
      return o.at > before.at && o;
    });
    assert.ok(position >= before.out.clock - 1 && position <= after_.out.clock + 1,
              `position ${position} against the page's ${before.out.clock}..${after_.out.clock}`);

    // Steady play sends almost nothing: no signal per report. The monitor
    // then sees the pause, which shows it was listening.
    const monitor = startProcess("dbus-monitor", ["--session",
      `type='signal',sender='${NAME}',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'`],
      { env });
    const signalled = () => (monitor.output.match(/member=PropertiesChanged/g) || []).length;
    await sleep(audio === "element" ? 10000 : 3000);
    const steady = signalled();
    t.diagnostic(`PropertiesChanged in ${audio === "element" ? 10 : 3} s of steady play: ${steady}`);
    assert.ok(steady <= 3, `${steady} PropertiesChanged in steady play`);

    // The engine's own player, if it put one on the bus, is named here: it
    // cannot be kept off (see the README), and Lumora's was there first.
    const others = run("playerctl", "-l").split("\n").filter((p) => p && p !== PLAYER);
    t.diagnostic(`other players on the bus: ${others.join(", ") || "none"}`);

    // Pause, then the next song.
    ctl("play-pause");
    await until("Paused", () => ctl("status") === "Paused", 2000);
    await until("the pause signalled", () => signalled() > steady, 2000);
    assert.match(monitor.output, /PlaybackStatus[\s\S]*Paused/);
    ctl("next");
    await until("the next song", () => ctl("metadata", "xesam:title") !== "Amber Hours", 2000);
    assert.notEqual(ctl("metadata", "mpris:trackid"), "/com/lumora/desktop/track/1");

    // Raise shows the window hidden to the tray.
    await until("the window shown", () => shown());
    // openbox's Alt+F4 goes to the focused window, which a window still being
    // mapped may not yet be.
    for (let tries = 0; shown() && tries < 5; ++tries) {
      try {
        xdotool(display, "windowactivate", "--sync", shown());
        xdotool(display, "key", "alt+F4");
      } catch {}
      await until("the window hidden", () => !shown(), 3000).catch(() => {});
    }
    assert.equal(shown(), "", "Alt+F4 left the window shown");
    run("gdbus", "call", "--session", "-d", NAME, "-o", "/org/mpris/MediaPlayer2", "-m", "org.mpris.MediaPlayer2.Raise");
    await until("the window shown again", () => shown(), 5000);
  });
}
