// WebKit's web-process sandbox: on where bubblewrap works, and never the
// reason a page does not show where it does not.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { cleanup, fakeDesktop, processTree, startDemo, startDisplay, startLumora, stop, until } from "./harness.mjs";

const bin = process.env.LUMORA_E2E_BIN;
const port = Number(new URL(process.env.LUMORA_E2E_ORIGIN || "http://localhost:18787").port);
after(cleanup);

// What Lumora itself tries before it switches the sandbox on.
function bubblewrapWorks() {
  try {
    execFileSync("/usr/bin/bwrap", ["--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-all", "true"],
      { stdio: "ignore" });
    fs.accessSync("/usr/bin/xdg-dbus-proxy", fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// A mount namespace of our own, to put a broken bwrap where WebKit looks for it.
function canShadowFiles() {
  if (process.getuid() !== 0) return false;
  try {
    execFileSync("unshare", ["--mount", "--propagation", "private", "true"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

const comm = (pid) => { try { return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim(); } catch { return ""; } };
const ns = (pid, kind) => fs.readlinkSync(`/proc/${pid}/ns/${kind}`);

// Starts Lumora on the demo service and waits for the service page; returns
// the web process that shows it.
async function showPage(t, wrap) {
  t.after(cleanup);
  const { display } = await startDisplay();
  const desk = fakeDesktop();
  const inject = path.join(desk.home, "loaded.js");
  fs.writeFileSync(inject, 'fetch("/__demo/log", { method: "POST", headers: { "content-type": "application/json" }, ' +
    'body: JSON.stringify({ step: "loaded", href: location.href }) });\n');
  const demo = await startDemo({ port, inject, alt: false });
  // WebKit's own switch, if the caller has it, would hide what is tested here
  delete process.env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS;
  const env = { ...desk.env, DISPLAY: display };
  const app = wrap ? startLumora("unshare", env, [...wrap, bin]) : startLumora(bin, env);
  const loaded = await until("the service page", async () =>
    (await demo.log()).map((e) => e.body).find((b) => b.step === "loaded"), 30000);
  assert.equal(loaded.href, `http://localhost:${port}/music`);
  const web = processTree(app.pid).slice(1).find((p) => comm(p) === "WebKitWebProces");
  assert.ok(web, `no web process under ${app.pid}: ${app.output}`);
  return { app, web, demo };
}

test("the web process runs in WebKit's bubblewrap sandbox", { skip: !bubblewrapWorks() && "bubblewrap cannot start here" },
  async (t) => {
    const { app, web, demo } = await showPage(t);
    for (const kind of ["pid", "net", "mnt"]) assert.notEqual(ns(web, kind), ns(app.pid, kind), `${kind} namespace`);
    stop(app);
    stop(demo.child);
  });

// What bwrap does where user namespaces are forbidden, and one that never ends.
const brokenBwraps = [
  ["refuses", "echo 'bwrap: No permissions to create new namespace' >&2\nexit 1"],
  ["hangs", "exec sleep 600"],
];
for (const [how, script] of brokenBwraps) {
  test(`where bubblewrap ${how}, pages still show, without the sandbox`,
    { skip: !canShadowFiles() && "needs root and a mount namespace to break bwrap for Lumora alone" }, async (t) => {
      const dir = fs.mkdtempSync(path.join(fs.realpathSync("/tmp"), "lumora-nobwrap-"));
      t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
      const broken = path.join(dir, "bwrap");
      fs.writeFileSync(broken, `#!/bin/sh\n${script}\n`, { mode: 0o755 });
      const wrap = ["--mount", "--propagation", "private", "sh", "-c",
        `mount --bind '${broken}' /usr/bin/bwrap && exec "$0"`];
      const { app, web, demo } = await showPage(t, wrap);
      assert.equal(ns(web, "pid"), ns(app.pid, "pid"), "the web process runs outside a sandbox");
      assert.equal(app.exitCode, null, "still running");
      stop(app);
      stop(demo.child);
    });
}
