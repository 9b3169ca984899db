// The main window's life in the real program under openbox: closing hides it
// and the program lives on, a second start shows it and ends with 0, Ctrl+Q
// quits and the window state is on disk.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { cleanup, exited, fakeDesktop, sleep, startDemo, startDisplay, startLumora, until, xdotool } from "./harness.mjs";

const bin = process.env.LUMORA_E2E_BIN;
const origin = new URL(process.env.LUMORA_E2E_ORIGIN || "http://localhost:18787");
const port = Number(origin.port);
after(cleanup);

test("close hides, a second start shows, Ctrl+Q quits and keeps the state", async (t) => {
  t.after(cleanup);
  const { display, env: screenEnv } = await startDisplay();
  const desk = fakeDesktop();
  await startDemo({ port, alt: false });
  const env = { ...desk.env, ...screenEnv };
  const app = startLumora(bin, env);
  const shown = () => {
    try { return xdotool(display, "search", "--onlyvisible", "--name", "^Lumora$").split("\n")[0]; } catch { return ""; }
  };
  const win = await until("the main window", shown);

  // openbox's own close (Alt+F4) asks the window to close: it hides. (The key
  // goes to the focused window: a window still being mapped may miss it.)
  await sleep(1000);
  for (let tries = 0; shown() && tries < 5; ++tries) {
    xdotool(display, "windowactivate", "--sync", win);
    xdotool(display, "key", "alt+F4");
    await until("the window hidden", () => !shown(), 3000).catch(() => {});
  }
  assert.equal(shown(), "", "Alt+F4 left the window shown");
  assert.equal(await exited(app, 1000), null, "closing the window ended the program");

  // A second start, as launch at login makes it: the running copy shows its window.
  const second = startLumora(bin, env, ["--minimized"]);
  assert.deepEqual(await exited(second, 15000), { code: 0, signal: null });
  const again = await until("the window shown again", shown);

  // Ctrl+Q quits with 0 and the window state is written.
  xdotool(display, "windowactivate", "--sync", again);
  xdotool(display, "key", "ctrl+q");
  assert.deepEqual(await exited(app, 15000), { code: 0, signal: null });
  const file = path.join(desk.env.XDG_CONFIG_HOME, "com.lumora.desktop", ".window-state.json");
  const state = JSON.parse(fs.readFileSync(file, "utf8"));
  assert.deepEqual(Object.keys(state.main),
    ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"]);
  assert.equal(state.main.visible, true);
  assert.equal(state.main.width, 1280);
});
