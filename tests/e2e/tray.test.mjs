// The tray icon of the real program, driven by a tray host of the tests' own
// on the session bus, under openbox: the icon and menu as a host reads them,
// away mode as the service page sees it, launch at login, the update entry,
// quitting, and which restarts with "--minimized" stay hidden.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { cleanup, exited, fakeDesktop, screenshot, sleep, startDemo, startDisplay, startLumora, startTrayHost, until, xdotool } from "./harness.mjs";

const bin = process.env.LUMORA_E2E_BIN;
const hostBin = process.env.LUMORA_E2E_TRAY_HOST;
const shots = process.env.LUMORA_E2E_SHOTS;
const origin = new URL(process.env.LUMORA_E2E_ORIGIN || "http://localhost:18787");
const port = Number(origin.port);
after(cleanup);

// Reports every change of the page's away look to the demo's log.
const awayProbe = `(function () {
  var last = null;
  function report() {
    var away = document.documentElement.classList.contains("lm-away");
    if (away === last) return;
    last = away;
    fetch("/__demo/log", { method: "POST", headers: { "content-type": "application/json" },
                           body: JSON.stringify({ from: "away", away: away }) });
  }
  new MutationObserver(report).observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
  report();
})();
`;

const MENU = [
  ["Open Lumora", "standard"], ["", "separator"], ["Play / pause", "standard"], ["Previous song", "standard"],
  ["Next song", "standard"], ["Mini player", "standard"], ["", "separator"], ["Start at login", "standard"],
  ["Check for updates", "standard"], ["Quit Lumora", "standard"],
];

test("the tray drives the program: menu, away mode, launch at login, updates, quit and the hidden restart", async (t) => {
  t.after(cleanup);
  const { display, env: screenEnv } = await startDisplay();
  const desk = fakeDesktop();
  const inject = path.join(desk.home, "away-probe.js");
  fs.writeFileSync(inject, awayProbe);
  const demo = await startDemo({ port, inject, alt: false });
  const env = { ...desk.env, ...screenEnv };
  const host = await startTrayHost(hostBin, env);
  const shown = () => {
    try { return xdotool(display, "search", "--onlyvisible", "--name", "^Lumora$").split("\n")[0]; } catch { return ""; }
  };
  const awayReports = async () => (await demo.log()).map((e) => e.body).filter((b) => b.from === "away").map((b) => b.away);
  const awayBecomes = async (value, what) => {
    const before = (await awayReports()).length;
    return { wait: () => until(what, async () => (await awayReports()).slice(before).includes(value)) };
  };
  // openbox's own close (Alt+F4) goes to the focused window, which a window
  // still being mapped may not yet be.
  const closeThroughWindowManager = async () => {
    for (let tries = 0; shown() && tries < 5; ++tries) {
      try {
        xdotool(display, "windowactivate", "--sync", shown());
        xdotool(display, "key", "alt+F4");
      } catch {}
      await until("the window hidden", () => !shown(), 3000).catch(() => {});
    }
    if (shots && shown()) screenshot(display, path.join(shots, "tray-close-failed.png"));
    assert.equal(shown(), "", "Alt+F4 left the window shown");
  };
  const label = async (prefix) => (await host.send("menu")).menu.find((e) => e.label.startsWith(prefix));
  const stateFile = path.join(desk.env.XDG_CONFIG_HOME, "com.lumora.desktop", ".window-state.json");

  let app = startLumora(bin, env);
  await until("the item registered", () => host.registered().length === 1);
  const item = await host.send("item");
  assert.equal(item.id, "lumora");
  assert.equal(item.title, "Lumora");
  assert.equal(item.tooltip, "Lumora");
  assert.notEqual(item.pixmaps, "", "the icon has pixmaps");
  // The menu is exported beside the icon; a busy start may answer late.
  const menu = await until("the menu", async () => { const m = (await host.send("menu")).menu; return m.length && m; });
  assert.deepEqual(menu.map((e) => [e.label, e.type]), MENU);
  assert.equal(menu[7].toggle, "checkmark");
  assert.equal(menu[7].checked, false);

  await until("the main window", shown);
  await until("the page's first look", async () => (await awayReports()).length > 0 && (await awayReports()).at(-1) === false);

  // Closing through the window manager hides the window and quiets the page;
  // the icon's primary click brings both back.
  await sleep(1000);
  let change = await awayBecomes(true, "lm-away after the close");
  await closeThroughWindowManager();
  await change.wait();
  change = await awayBecomes(false, "lm-away gone after the activation");
  assert.deepEqual(await host.send("activate"), { ok: true });
  await until("the window back", shown);
  await change.wait();

  // Minimizing quiets it too; "Open Lumora" restores it.
  change = await awayBecomes(true, "lm-away after minimizing");
  xdotool(display, "windowminimize", "--sync", shown());
  await change.wait();
  change = await awayBecomes(false, "lm-away gone after Open Lumora");
  assert.deepEqual(await host.send("click Open Lumora"), { ok: true });
  await until("the window restored", shown);
  await change.wait();

  // Launch at login: an XDG autostart entry that starts the program hidden.
  const entry = path.join(desk.env.XDG_CONFIG_HOME, "autostart", "com.lumora.desktop.desktop");
  assert.equal(fs.existsSync(entry), false);
  await host.send("click Start at login");
  await until("the autostart entry", () => fs.existsSync(entry));
  assert.match(fs.readFileSync(entry, "utf8"), /^Exec=.*--minimized$/m);
  await until("the mark on", async () => (await label("Start at login")).checked);
  await host.send("click Start at login");
  await until("the autostart entry gone", () => !fs.existsSync(entry));
  await until("the mark off", async () => !(await label("Start at login")).checked);

  // The update entry reports the check's outcome (the demo has no feed).
  await host.send("click Check for updates");
  const outcome = await until("the update entry's new text", async () => {
    const e = (await host.send("menu")).menu[8];
    return e.label.startsWith("Up to date (version ") && e.label;
  });
  assert.match(outcome, /^Up to date \(version \d+\.\d+\.\d+\)$/);

  // The menu as a host draws it, for the README.
  await host.send("show");
  await sleep(800);
  if (shots) screenshot(display, path.join(shots, "tray-menu.png"));
  await host.send("hide");

  // Quit from the tray while the window is hidden: the state says so, and a
  // start with "--minimized" stays hidden.
  await closeThroughWindowManager();
  assert.deepEqual(await host.send("click Quit Lumora"), { ok: true });
  assert.deepEqual(await exited(app, 15000), { code: 0, signal: null });
  assert.equal(JSON.parse(fs.readFileSync(stateFile, "utf8")).main.visible, false);

  app = startLumora(bin, env, ["--minimized"]);
  await until("the item registered again", () => host.registered().length === 2);
  await sleep(3000);
  assert.equal(shown(), "", "a start with --minimized after a hidden quit showed the window");
  assert.deepEqual(await host.send("activate"), { ok: true });
  await until("the window shown from the tray", shown);
  assert.deepEqual(await host.send("click Quit Lumora"), { ok: true });
  assert.deepEqual(await exited(app, 15000), { code: 0, signal: null });
  assert.equal(JSON.parse(fs.readFileSync(stateFile, "utf8")).main.visible, true);

  // Quit while shown: "--minimized" no longer hides it.
  app = startLumora(bin, env, ["--minimized"]);
  await until("the window shown at start", shown);
  await until("the item registered a third time", () => host.registered().length === 3);
  assert.deepEqual(await host.send("click Quit Lumora"), { ok: true });
  assert.deepEqual(await exited(app, 15000), { code: 0, signal: null });
});
