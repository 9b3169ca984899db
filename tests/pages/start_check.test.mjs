// Start screen: the update check and what each of its outcomes leads to.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { deadOrigin } from './helpers.mjs';
import { createRig, CHECKING, UPDATING, settle, until } from './start_rig.mjs';

let rig;
let view;
before(async () => {
  rig = await createRig();
});
after(async () => {
  await rig.close();
});
beforeEach(() => rig.reset());
afterEach(async () => {
  if (view) {
    assert.deepEqual(view.errors, []);
    await view.close();
    view = null;
  }
});

const fire = (page, type) => page.evaluate((t) => window.dispatchEvent(new Event(t)), type);

test('a check answering "none" within 500 ms never shows the status line and probes at once', async () => {
  rig.service.favicon = 'hang'; // keeps the page on the start screen to watch the line
  view = await rig.open();
  await until(() => view.bridgeCalls.length, 'the update check');
  assert.deepEqual(view.bridgeCalls, [['startup_update', null]]);
  await view.run(499);
  await settle();
  assert.equal(rig.service.probes.length, 0, 'no probe while the check runs');

  await view.answer('none');
  await view.waitProbes(1); // no clock movement needed
  await view.run(3000);
  const s = await view.state();
  assert.equal(s.statusOn, false);
  assert.equal(s.statusOpacity, '0');
  assert.equal(s.statusText, CHECKING);
  assert.equal(s.start && !s.off, true);
});

test('a slow check shows "Checking for updates…" from 500 ms and keeps it shown', async () => {
  rig.service.favicon = 'hang';
  view = await rig.open();
  await view.run(499);
  assert.equal((await view.state()).statusOn, false);
  await view.run(1);
  let s = await view.state();
  assert.equal(s.statusOn, true);
  assert.equal(s.statusText, CHECKING);
  assert.equal(s.bar, false);

  await view.run(2500);
  await view.answer('later');
  await view.waitProbes(1);
  s = await view.state();
  assert.equal(s.statusOn, true);
  assert.equal(s.statusText, CHECKING);
});

// Every outcome other than "installing" goes on to the service.
const goesOn = [
  { name: 'answer "none"', settle: (v) => v.answer('none') },
  { name: 'answer "later"', settle: (v) => v.answer('later') },
  { name: 'an unknown answer', settle: (v) => v.answer('maybe') },
  { name: 'a non-text answer', settle: (v) => v.answer({ state: 'installing' }) },
  { name: 'a refused command', settle: (v) => v.refuse() },
  { name: 'no bridge', bridge: 'absent', calls: [] },
  { name: 'a bridge without invoke', bridge: 'no-invoke', calls: [] },
  { name: 'an invoke that throws', bridge: 'throws' },
];
for (const c of goesOn) {
  test(`the page goes on to the service after ${c.name}`, async () => {
    view = await rig.open({ bridge: c.bridge });
    if (c.settle) {
      await view.run(1000);
      await settle();
      assert.equal(rig.service.probes.length, 0);
      await c.settle(view);
    }
    await view.waitMusic();
    assert.equal(rig.service.probes.length, 1);
    assert.deepEqual(rig.service.pages, ['/music']);
    const calls = c.calls ?? [['startup_update', null]];
    if (calls.length) await until(() => view.bridgeCalls.length, 'the update check');
    assert.deepEqual(view.bridgeCalls, calls);
  });
}

test('"installing" after 3 s shows "Updating Lumora…" with the bar and never leaves', async () => {
  view = await rig.open();
  await view.run(3000);
  await view.answer('installing');
  const s = await until(async () => {
    const now = await view.state();
    return now.statusText === UPDATING && now;
  }, 'the updating text');
  assert.equal(s.statusOn, true);
  assert.equal(s.bar, true);
  assert.equal(s.start && !s.off, true);
  const slide = await view.page.evaluate(
    () => getComputedStyle(document.querySelector('#bar > div')).animationName);
  assert.equal(slide, 'slide');

  // Nothing on the page ends this state: timers, the online event, Try again.
  await view.run(60000);
  await fire(view.page, 'online');
  await view.page.evaluate(() => document.getElementById('retry').click());
  await view.run(60000);
  await settle();
  assert.equal(rig.service.probes.length, 0);
  assert.deepEqual(rig.service.pages, []);
  assert.equal(view.onStartScreen(), true);
  assert.equal((await view.state()).statusText, UPDATING);
});

// A probe started by the "online" event during the check may end after the
// answer "installing"; whatever its outcome, the page stays in its updating state.
const probeOutcomes = [
  { name: 'failed before the answer (offline panel showing)', mode: 'refused',
    before: (v) => v.waitOffline() },
  { name: 'answered after the answer', mode: 'hold', after: () => rig.service.release() },
  { name: 'timed out after the answer', mode: 'hang', after: (v) => v.run(6000) },
];
for (const c of probeOutcomes) {
  test(`"installing" holds when a probe ${c.name}`, async () => {
    const refused = c.mode === 'refused';
    if (!refused) rig.service.favicon = c.mode;
    view = await rig.open({ origin: refused ? await deadOrigin() : undefined });
    await view.run(1000);
    await fire(view.page, 'online');
    await until(() => view.probeRequests.length, 'the probe');
    if (c.before) await c.before(view);

    await view.answer('installing');
    await settle();
    if (c.after) await c.after(view);
    await settle();
    await view.run(30000);
    await fire(view.page, 'online');
    await settle();
    const s = await view.state();
    assert.deepEqual(
      { start: s.start, off: s.off, text: s.statusText, bar: s.bar },
      { start: true, off: false, text: UPDATING, bar: true });
    assert.equal(view.probeRequests.length, 1, 'no probe after the answer');
    assert.equal(view.onStartScreen(), true);
    assert.deepEqual(rig.service.pages, []);
  });
}

test('no answer within 8000 ms: the page probes and leaves', async () => {
  view = await rig.open();
  await view.run(7999);
  await settle();
  assert.equal(rig.service.probes.length, 0);
  await view.run(1);
  await view.waitMusic();
  assert.equal(rig.service.probes.length, 1);
});

test('an answer after the 8000 ms limit is ignored', async () => {
  rig.service.favicon = 'hang';
  view = await rig.open();
  await view.run(8000);
  await view.waitProbes(1);
  await view.answer('installing');
  await settle();
  let s = await view.state();
  assert.equal(s.statusText, CHECKING);
  assert.equal(s.bar, false);
  // The probe goes on its own way: it times out into the offline panel.
  await view.run(6000);
  await view.waitOffline();
  s = await view.state();
  assert.equal(s.statusText, CHECKING);
});

test('the "online" event during the check probes at once and leaves before the answer', async () => {
  view = await rig.open();
  await view.run(1000);
  await fire(view.page, 'online');
  await view.waitMusic();
  assert.equal(rig.service.probes.length, 1);
});

// The program tells the page when the installation it announced did not start.
test('"installing" then a failed installation: the page goes on to the service', async () => {
  view = await rig.open();
  await view.run(1000);
  await view.answer('installing');
  await until(async () => (await view.state()).statusText === UPDATING, 'the updating text');
  await view.run(5000);
  await settle();
  assert.equal(rig.service.probes.length, 0);

  await view.page.evaluate(() => window.__lmUpdateFailed && window.__lmUpdateFailed());
  await view.waitMusic();
  assert.equal(rig.service.probes.length, 1);
  assert.deepEqual(rig.service.pages, ['/music']);
});

test('a failed installation with the service unreachable shows the offline panel and retries', async () => {
  view = await rig.open({ origin: await deadOrigin() });
  await view.answer('installing');
  await until(async () => (await view.state()).bar, 'the bar');
  await view.page.evaluate(() => window.__lmUpdateFailed());
  await view.waitOffline();
  const s = await view.state();
  assert.equal(s.bar, false, 'the bar of the updating state is gone');
  assert.equal(s.statusOn, false);
  await view.run(5000);
  await until(() => view.probeRequests.length >= 2, 'a retry');
});

test('the failure notice does nothing unless the page is updating', async () => {
  rig.service.favicon = 'hang';
  view = await rig.open();
  await view.run(1000);
  await view.page.evaluate(() => window.__lmUpdateFailed());
  await settle();
  assert.equal(rig.service.probes.length, 0, 'no probe while the check runs');
  await view.answer('none');
  await view.waitProbes(1);
  await view.page.evaluate(() => window.__lmUpdateFailed());
  await settle();
  assert.equal(rig.service.probes.length, 1, 'no second probe');
});
