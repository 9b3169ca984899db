// What the end-to-end tests share: a private X display with a window manager,
// a stand-in default browser, the demo service and the program itself.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

export const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const children = [];
export function cleanup() {
  for (const c of children.reverse()) {
    try { process.kill(-c.pid, "SIGKILL"); } catch {}
  }
  children.length = 0;
}
process.on("exit", cleanup);

function start(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { detached: true, stdio: ["ignore", "pipe", "pipe"], ...opts });
  children.push(child);
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  return child;
}

export function stop(child) {
  try { process.kill(-child.pid, "SIGTERM"); } catch {}
}

// Waits until pred() returns something truthy; fails with `what` after ms.
export async function until(what, pred, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export async function startDisplay() {
  const display = `:${100 + Math.floor(Math.random() * 800)}`;
  const xvfb = start("Xvfb", [display, "-screen", "0", "1400x900x24", "-nolisten", "tcp"]);
  await until("Xvfb", () => fs.existsSync(`/tmp/.X11-unix/X${display.slice(1)}`), 10000);
  const env = { ...process.env, DISPLAY: display };
  start("openbox", [], { env });
  await sleep(300);
  return { display, xvfb };
}

// A private XDG home whose default handler for web and mail addresses writes
// each address it gets to a file, one per line.
export function fakeDesktop() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "lumora-e2e-"));
  const data = path.join(home, "data"), config = path.join(home, "config"), opened = path.join(home, "opened.txt");
  fs.mkdirSync(path.join(data, "applications"), { recursive: true });
  fs.mkdirSync(config, { recursive: true });
  const handler = path.join(home, "browser.sh");
  fs.writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(data, "applications", "fake-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${handler} %u\n` +
    "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n");
  fs.writeFileSync(path.join(config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n" +
    "x-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/mailto=fake-browser.desktop\n");
  return {
    home, opened,
    env: { HOME: home, XDG_DATA_HOME: data, XDG_CONFIG_HOME: config, XDG_CACHE_HOME: path.join(home, "cache"),
           XDG_RUNTIME_DIR: home, GIO_USE_VFS: "local" },
    openedUrls: () => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").split("\n").filter(Boolean) : []),
  };
}

export async function startDemo({ port, inject, alt = true }) {
  const args = [path.join(repo, "tools/demo-service/server.js"), "--port", String(port)];
  if (alt) args.push("--alt-port", "0");
  if (inject) args.push("--inject", inject);
  const demo = start("node", args);
  const lines = [];
  readline.createInterface({ input: demo.stdout }).on("line", (l) => lines.push(l));
  await until("the demo service", () => lines.some((l) => l.startsWith("demo service on")), 10000);
  if (alt) await until("the alt origin", () => lines.some((l) => l.startsWith("demo alt origin")), 10000);
  const altLine = lines.find((l) => l.startsWith("demo alt origin"));
  const base = `http://localhost:${port}`;
  return {
    child: demo, base,
    alt: altLine ? altLine.replace("demo alt origin on ", "") : null,
    log: async () => (await fetch(`${base}/__demo/log`)).json(),
    requests: async () => (await fetch(`${base}/__demo/requests`)).json(),
    post: async (body) => fetch(`${base}/__demo/log`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) }),
  };
}

export function startLumora(bin, env, args = []) {
  return start(bin, args, { env: { ...process.env, ...env } });
}

export function screenshot(display, file) {
  execFileSync("import", ["-display", display, "-window", "root", file]);
}

export function xdotool(display, ...args) {
  return execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display } }).toString().trim();
}
