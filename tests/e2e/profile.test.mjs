// The webview profile of the real Linux program: what a service page keeps
// (an HttpOnly session cookie, localStorage, IndexedDB) survives a quit and a
// new start; with the profile folder unusable Lumora still starts, on an
// ephemeral profile that forgets it all.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  cleanup, colourShare, exited, fakeDesktop, groupProcesses, repo, screenshot, sleep, startDemo, startDisplay, startLumora,
  until, windowGeometry, xdotool,
} from "./harness.mjs";

const bin = process.env.LUMORA_E2E_BIN;
const origin = new URL(process.env.LUMORA_E2E_ORIGIN || "http://localhost:18787");
const port = Number(origin.port);
const shots = process.env.LUMORA_E2E_SHOTS || fs.mkdtempSync(path.join(os.tmpdir(), "lumora-shots-"));
const APP_ID = "com.lumora.desktop";
after(cleanup);

// A display, a fake desktop and the demo service with the profile probe in
// /music, plus what the test does with the program.
async function stage() {
  const screen = await startDisplay();
  const desk = fakeDesktop();
  const inject = path.join(desk.home, "profile-probe.js");
  fs.copyFileSync(path.join(repo, "tests/e2e/fixtures/profile-probe.js"), inject);
  const demo = await startDemo({ port, inject, alt: false });
  const sessions = async () => (await fetch(`${demo.base}/__demo/sessions`)).json();
  const lastSeq = async () => { const l = await demo.log(); return l.length ? l[l.length - 1].seq : 0; };

  // The next /music load reported after log entry `seq`.
  // A first start on a busy machine (ctest -j2) may take well over 20 s.
  const loadedAfter = (seq, what) => until(what, async () =>
    (await demo.log()).find((e) => e.seq > seq && e.body.from === "profile" && e.body.step === "loaded")?.body, 45000);

  const start = async () => {
    const mark = await lastSeq();
    const app = startLumora(bin, { ...desk.env, ...screen.env });
    const loaded = await loadedAfter(mark, "the service page");
    assert.equal(loaded.href, `${origin.origin}/music`);
    return { app, loaded };
  };

  // SIGTERM to the program alone: it must quit cleanly (status 0), and its
  // web processes end with it.
  const quit = async (app) => {
    process.kill(app.pid, "SIGTERM");
    const end = await exited(app, 15000);
    assert.deepEqual(end, { code: 0, signal: null }, `SIGTERM should quit Lumora with status 0\n${app.output}`);
    await until("Lumora's web processes to end", () => groupProcesses(app).length === 0, 10000);
  };

  // Signs in the way a person does: the page goes to the form, the name is
  // typed on the keyboard and Return posts it; the server answers with the
  // session cookie and /music again.
  const signIn = async (loaded, name) => {
    const mark = await lastSeq();
    await demo.post({ order: { doc: loaded.doc, go: "signin" } });
    await until("the sign-in form", async () => (await demo.requests()).includes("GET /signin"));
    await sleep(800);
    const win = xdotool(screen.display, "search", "--onlyvisible", "--name", "^Lumora$").split("\n")[0];
    xdotool(screen.display, "windowactivate", "--sync", win);
    xdotool(screen.display, "type", "--delay", "30", name);
    xdotool(screen.display, "key", "Return");
    await until("the session", async () => (await sessions()).some((s) => s.name === name));
    return loadedAfter(mark, "/music after signing in");
  };

  const keep = async (loaded, volume, tag) => {
    const mark = await lastSeq();
    await demo.post({ order: { doc: loaded.doc, go: "keep", volume, tag } });
    return until("the kept values", async () =>
      (await demo.log()).find((e) => e.seq > mark && e.body.step === "kept")?.body);
  };

  // Where the listener's name shows (the header's right half) and how much of
  // it has the signed-in name's colour.
  const shoot = (name) => {
    const file = path.join(shots, name);
    screenshot(screen.display, file);
    const win = xdotool(screen.display, "search", "--onlyvisible", "--name", "^Lumora$").split("\n")[0];
    const g = windowGeometry(screen.display, win);
    return {
      file,
      page: colourShare(file, "#0c0a12", 20, g),
      name: colourShare(file, "#ecd9b0", 16, { x: g.x + Math.floor(g.w / 2), y: g.y, w: Math.floor(g.w / 2), h: 80 }),
    };
  };

  return { screen, desk, demo, sessions, start, quit, signIn, keep, shoot };
}

test("the profile persists: signed in, localStorage and IndexedDB after SIGTERM and a new start; folders 0700", async (t) => {
  t.after(cleanup);
  const s = await stage();
  const dataDir = path.join(s.desk.env.XDG_DATA_HOME, APP_ID);
  const cacheDir = path.join(s.desk.env.XDG_CACHE_HOME, APP_ID);

  let { app, loaded } = await s.start();
  assert.equal(loaded.state, "out", "a fresh profile is signed out");
  assert.equal(loaded.listener, "Not signed in");
  assert.equal(loaded.stored, null);
  assert.equal(loaded.idb, null);

  loaded = await s.signIn(loaded, "Ada Lovelace");
  assert.equal(loaded.listener, "Ada Lovelace");
  assert.equal(loaded.state, "in");
  assert.equal(loaded.cookieVisible, false, "the HttpOnly cookie is hidden from the page");
  const kept = await s.keep(loaded, 37, "kept-in-idb");
  assert.equal(kept.volume, "37");
  assert.equal(kept.stored, "37");
  assert.equal(kept.idb, "kept-in-idb");

  for (const dir of [dataDir, cacheDir]) {
    const st = fs.statSync(dir);
    assert.ok(st.isDirectory(), `${dir} is a folder`);
    assert.equal((st.mode & 0o777).toString(8), "700", `${dir} is the user's only`);
  }

  await s.quit(app);
  const before = (await s.sessions()).find((x) => x.name === "Ada Lovelace").requests;

  ({ app, loaded } = await s.start());
  assert.equal(loaded.listener, "Ada Lovelace", "still signed in after a new start");
  assert.equal(loaded.state, "in");
  assert.equal(loaded.cookieVisible, false);
  assert.equal(loaded.volume, "37", "the page shows the volume it kept");
  assert.equal(loaded.stored, "37", "localStorage survived");
  assert.equal(loaded.idb, "kept-in-idb", "IndexedDB survived");
  const after = (await s.sessions()).find((x) => x.name === "Ada Lovelace").requests;
  assert.ok(after > before, `the server saw the session cookie again (${before} -> ${after} requests)`);

  await sleep(500);
  const shot = s.shoot("profile-signed-in.png");
  assert.ok(shot.page > 0.2, `the screenshot shows the music page (${shot.page})`);
  assert.ok(shot.name > 0.001, `the screenshot shows the listener's name (${shot.name})`);
  await s.quit(app);
});

test("with the profile folder unwritable Lumora starts on an ephemeral profile, and forgets the sign-in", async (t) => {
  t.after(cleanup);
  const s = await stage();
  // A file where the data folder belongs: no one, root included, can make a
  // folder there.
  const dataDir = path.join(s.desk.env.XDG_DATA_HOME, APP_ID);
  fs.writeFileSync(dataDir, "not a folder\n");
  t.diagnostic(`ran with an ephemeral profile: ${dataDir} is a file`);

  let { app, loaded } = await s.start();
  assert.equal(loaded.state, "out");
  loaded = await s.signIn(loaded, "Grace Hopper");
  assert.equal(loaded.listener, "Grace Hopper", "the sign-in works while Lumora runs");
  const kept = await s.keep(loaded, 12, "gone-after-quit");
  assert.equal(kept.stored, "12");
  assert.equal(kept.idb, "gone-after-quit");

  await s.quit(app);
  assert.equal(fs.readFileSync(dataDir, "utf8"), "not a folder\n", "the file in the way is left alone");

  ({ app, loaded } = await s.start());
  assert.equal(loaded.listener, "Not signed in", "the ephemeral profile forgot the sign-in (expected)");
  assert.equal(loaded.state, "out");
  assert.equal(loaded.stored, null, "and localStorage");
  assert.equal(loaded.volume, "80");
  assert.equal(loaded.idb, null, "and IndexedDB");
  assert.ok((await s.sessions()).some((x) => x.name === "Grace Hopper"), "the server still holds the session the profile forgot");

  await sleep(500);
  const shot = s.shoot("profile-ephemeral-signed-out.png");
  assert.ok(shot.page > 0.2, `the screenshot shows the music page (${shot.page})`);
  assert.ok(shot.name < 0.0002, `the screenshot shows no listener's name (${shot.name})`);
  await s.quit(app);
});
