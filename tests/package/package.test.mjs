// The installed package as a user meets it (tests/package/run builds the two
// packages and removes what is left, whatever happens here): installed with
// apt-get, started from /usr/bin under Xvfb with a fresh home, upgraded in
// place while it runs, quit through its tray and removed, leaving the user's
// data.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  cleanup, colourShare, exited, fakeDesktop, screenshot, sleep, startDisplay, startLumora, startTrayHost, until,
  windowGeometry, xdotool,
} from "../e2e/harness.mjs";

const hostBin = process.env.LUMORA_E2E_TRAY_HOST;
const deb = process.env.LUMORA_DEB;
const newer = process.env.LUMORA_DEB_NEWER;
const newerVersion = process.env.LUMORA_DEB_NEWER_VERSION;
const shots = process.env.LUMORA_E2E_SHOTS;
const identifier = "com.lumora.desktop";
after(cleanup);

const apt = (...args) =>
  execFileSync("apt-get", ["-y", ...args], { env: { ...process.env, DEBIAN_FRONTEND: "noninteractive" } }).toString();
const installedVersion = () => {
  try {
    return execFileSync("dpkg-query", ["-W", "-f=${Version}", "lumora"]).toString();
  } catch { return ""; }
};

test("the package installs, runs, upgrades under the running copy and is removed", async (t) => {
  t.after(cleanup);
  assert.ok(deb && newer && newerVersion && hostBin, "tests/package/run sets the packages and the tray host");

  // Installed the way the README says: apt-get on the file, pulling nothing
  // that is not already here (scripts/setup installs the dependencies).
  const installing = apt("install", deb);
  assert.match(installing, /\b0 upgraded, 1 newly installed, 0 to remove\b/, installing);
  const files = execFileSync("dpkg", ["-L", "lumora"]).toString().split("\n");
  for (const f of [
    "/usr/bin/lumora",
    `/usr/share/applications/${identifier}.desktop`,
    `/usr/share/metainfo/${identifier}.metainfo.xml`,
    `/usr/share/icons/hicolor/scalable/apps/${identifier}.svg`,
    ...[16, 24, 32, 48, 64, 128, 256].map((s) => `/usr/share/icons/hicolor/${s}x${s}/apps/${identifier}.png`),
    "/usr/share/man/man1/lumora.1.gz",
    "/usr/share/doc/lumora/copyright",
    "/usr/share/doc/lumora/changelog.gz",
  ]) {
    assert.ok(files.includes(f), `dpkg -L lumora lists ${f}`);
    assert.ok(fs.existsSync(f), `${f} is on disk`);
  }

  const { display, env: screenEnv } = await startDisplay();
  const desk = fakeDesktop();
  const env = { ...desk.env, ...screenEnv };
  const host = await startTrayHost(hostBin, env);
  const shown = () => {
    try { return xdotool(display, "search", "--onlyvisible", "--name", "^Lumora$").split("\n")[0]; } catch { return ""; }
  };
  const entry = async (prefix) => (await host.send("menu")).menu.find((e) => e.label.startsWith(prefix));
  const autostart = path.join(desk.env.XDG_CONFIG_HOME, "autostart", `${identifier}.desktop`);
  const stateFile = path.join(desk.env.XDG_CONFIG_HOME, identifier, ".window-state.json");
  const profile = path.join(desk.env.XDG_DATA_HOME, identifier);

  // Started as the desktop entry starts it: by name, from PATH.
  let app = startLumora("lumora", env);
  await until("the tray item", () => host.registered().length === 1);
  await until("the menu", async () => (await host.send("menu")).menu.length > 0);
  const win = await until("the main window", shown);
  // The release build's service does not resolve here: its start screen ends
  // on the offline panel, whose "Try again" button is a block of the light
  // text colour (the start panel shows only its title in it).
  const offline = path.join(path.dirname(desk.home), `lumora-package-offline-${process.pid}.png`);
  const light = () => {
    screenshot(display, offline);
    return colourShare(offline, "#f4ece1", 10, windowGeometry(display, win));
  };
  // Measured as the window appears, while the start screen still probes.
  const startLight = light();
  await until("the offline panel", () => {
    const share = light();
    return share > 0.002 && share > startLight * 3;
  }, 30000);
  if (shots) fs.copyFileSync(offline, path.join(shots, "package-offline.png"));
  fs.rmSync(offline);
  assert.ok(fs.statSync(profile).isDirectory(), "the profile folder was made");

  // Start at login, then the newer package over the running copy.
  assert.equal((await entry("Start at login")).checked, false);
  await host.send("click Start at login");
  await until("the autostart entry", () => fs.existsSync(autostart));
  assert.match(fs.readFileSync(autostart, "utf8"), /^Exec=\/usr\/bin\/lumora --minimized$/m);
  await until("the mark on", async () => (await entry("Start at login")).checked);

  const upgrading = apt("install", newer);
  assert.match(upgrading, /\b1 upgraded, 0 newly installed, 0 to remove\b/, upgrading);
  assert.equal(installedVersion(), newerVersion);
  // The running copy's program file is gone: what the kernel names it now.
  assert.equal(fs.readlinkSync(`/proc/${app.pid}/exe`), "/usr/bin/lumora (deleted)");
  assert.equal(app.exitCode, null, "the running copy survived the upgrade");

  // Its menu still tells the truth, and turning launch at login off and on
  // again writes the installed program, not the deleted file's name.
  await sleep(500);
  assert.equal((await entry("Start at login")).checked, true, "the mark after the upgrade");
  assert.match(fs.readFileSync(autostart, "utf8"), /^Exec=\/usr\/bin\/lumora --minimized$/m);
  await host.send("click Start at login");
  await until("the autostart entry gone", () => !fs.existsSync(autostart));
  await until("the mark off", async () => !(await entry("Start at login")).checked);
  await host.send("click Start at login");
  await until("the autostart entry back", () => fs.existsSync(autostart));
  await until("the mark on again", async () => (await entry("Start at login")).checked);
  assert.match(fs.readFileSync(autostart, "utf8"), /^Exec=\/usr\/bin\/lumora --minimized$/m);

  // The update item on Linux: a check names the version, never an installer.
  await host.send("click Check for updates");
  const outcome = await until("the update item's outcome", async () => {
    const label = (await host.send("menu")).menu[8].label;
    return !label.startsWith("Check") && label;
  });
  assert.match(outcome, /^Up to date \(version \d+\.\d+\.\d+\)$/);

  assert.deepEqual(await host.send("click Quit Lumora"), { ok: true });
  assert.deepEqual(await exited(app, 15000), { code: 0, signal: null });
  const state = JSON.parse(fs.readFileSync(stateFile, "utf8"));
  assert.equal(state.main.visible, true);

  // The upgraded program starts with the same profile, state and entry; the
  // entry's mark is on from the start.
  app = startLumora("/usr/bin/lumora", env);
  await until("the item registered again", () => host.registered().length === 2);
  await until("the window again", shown);
  await until("the mark read at start", async () => (await entry("Start at login"))?.checked);
  assert.deepEqual(await host.send("click Quit Lumora"), { ok: true });
  assert.deepEqual(await exited(app, 15000), { code: 0, signal: null });

  // Removing the package leaves each user's data, as Debian expects.
  const removing = apt("remove", "lumora");
  assert.match(removing, /\b0 upgraded, 0 newly installed, 1 to remove\b/, removing);
  assert.equal(installedVersion(), "");
  assert.equal(fs.existsSync("/usr/bin/lumora"), false);
  assert.equal(fs.existsSync(`/usr/share/applications/${identifier}.desktop`), false);
  assert.ok(fs.statSync(profile).isDirectory(), "the profile stays");
  assert.ok(fs.existsSync(stateFile), "the window state stays");
  assert.ok(fs.existsSync(autostart), "the autostart entry stays (the user's own file)");
});
