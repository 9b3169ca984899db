// The real window carries the program's name and icon the way X11 desktops
// read them: WM_CLASS for matching the desktop entry, _NET_WM_ICON for panels.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  cleanup, fakeDesktop, startDemo, startDisplay, startLumora, stop, until, xdotool,
} from "./harness.mjs";

const bin = process.env.LUMORA_E2E_BIN;
const origin = new URL(process.env.LUMORA_E2E_ORIGIN || "http://localhost:18787");
after(cleanup);

function xprop(display, win, ...args) {
  return execFileSync("xprop", ["-id", win, ...args], {
    env: { ...process.env, DISPLAY: display }, maxBuffer: 64 << 20,
  }).toString();
}

// _NET_WM_ICON is a run of (width, height, width*height ARGB pixels) records.
function readIcons(display, win) {
  // -len: xprop cuts long properties short by default, which drops the big sizes.
  const text = xprop(display, win, "-len", "100000000", "-notype", "-f", "_NET_WM_ICON", "32c", "=$0+", "_NET_WM_ICON");
  const values = text.replace(/^_NET_WM_ICON=/, "").split(",").map((v) => Number(v.trim()));
  assert.ok(values.length > 2 && values.every(Number.isFinite), `no icon on the window: ${text.slice(0, 200)}`);
  const icons = [];
  for (let at = 0; at < values.length;) {
    const [w, h] = values.slice(at, at + 2);
    assert.ok(at + 2 + w * h <= values.length, `icon ${w}x${h} is cut short`);
    icons.push({ w, h, pixels: values.slice(at + 2, at + 2 + w * h) });
    at += 2 + w * h;
  }
  return icons;
}

const argb = (v) => ({ a: v >>> 24, r: (v >>> 16) & 255, g: (v >>> 8) & 255, b: v & 255 });
// The pixel at a point of the 256-unit drawing, at the icon's own scale.
const at = (icon, x, y) => argb(icon.pixels[Math.floor((y * icon.h) / 256) * icon.w + Math.floor((x * icon.w) / 256)]);

test("the main window has Lumora's WM_CLASS and its icon at every size", async (t) => {
  t.after(cleanup);
  const { display } = await startDisplay();
  const desk = fakeDesktop();
  const demo = await startDemo({ port: Number(origin.port), alt: false });
  const app = startLumora(bin, { ...desk.env, DISPLAY: display });
  const win = await until("the main window", () => {
    try { return xdotool(display, "search", "--onlyvisible", "--name", "^Lumora$").split("\n")[0]; } catch { return null; }
  });

  // The desktop entry's StartupWMClass names this class.
  assert.equal(xprop(display, win, "WM_CLASS").trim(), 'WM_CLASS(STRING) = "com.lumora.desktop", "com.lumora.desktop"');

  const icons = readIcons(display, win);
  assert.deepEqual(icons.map((i) => `${i.w}x${i.h}`).sort((a, b) => parseInt(a) - parseInt(b)),
    ["16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"]);
  // Every size is the drawing: clear outside the tile's rounded corner, the
  // dark tile, and the gold stem of the note.
  for (const icon of icons) {
    const size = `${icon.w} px`;
    assert.ok(at(icon, 1, 1).a < 40, `${size}: the corner is not clear: ${JSON.stringify(at(icon, 1, 1))}`);
    const tile = at(icon, 200, 228);
    assert.ok(tile.a > 240 && tile.r < 70 && tile.g < 60 && tile.b < 60, `${size}: not the dark tile: ${JSON.stringify(tile)}`);
    const stem = at(icon, 137, 110);
    assert.ok(stem.a > 240 && stem.r > 180 && stem.g > 110 && stem.b < 140 && stem.r > stem.b + 80,
      `${size}: not the gold stem: ${JSON.stringify(stem)}`);
  }
  assert.equal(app.exitCode, null, "still running");
  stop(app);
  stop(demo.child);
});
