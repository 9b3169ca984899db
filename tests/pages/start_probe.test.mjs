// Start screen: the reachability probe, the offline panel and its retries.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { deadOrigin, readRepoFile } from './helpers.mjs';
import {
  createRig, CHECKING, OFFLINE_TEXT, TRY_AGAIN, settle, until,
} from './start_rig.mjs';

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

for (const status of [200, 404, 500]) {
  test(`a probe answered ${status} counts as reachable and replaces the page`, async () => {
    rig.service.favicon = status;
    view = await rig.open();
    const entries = await view.page.evaluate(() => history.length);
    await view.run(1000);
    await view.answer('none');
    await view.waitMusic();
    assert.deepEqual(rig.service.probes, [view.ping(1000)]);
    // An opaque request that bypasses every cache.
    assert.deepEqual(rig.service.probeHeaders, [{ mode: 'no-cors', cache: 'no-cache' }]);
    assert.deepEqual(rig.service.pages, ['/music']);
    // A replace adds no entry: Back cannot return to the start screen.
    assert.equal(await view.page.evaluate(() => history.length), entries);
    await view.page.goBack();
    assert.notEqual(view.page.url(), view.startUrl);
    assert.deepEqual(rig.indexRequests, ['/index.html']);
  });
}

// How the service can be out of reach, and when the page notices.
const unreachable = [
  { name: 'the connection is reset', mode: 'reset', failsAfter: 0 },
  { name: 'nothing listens on the port', mode: 'refused', failsAfter: 0 },
  { name: 'the probe hangs', mode: 'hang', failsAfter: 6000 },
];
for (const c of unreachable) {
  test(`offline panel and retries every 5000 ms when ${c.name}`, async () => {
    const refused = c.mode === 'refused';
    if (!refused) rig.service.favicon = c.mode;
    view = await rig.open({ bridge: 'absent', origin: refused ? await deadOrigin() : undefined });
    // Refused connections never reach a server: count what the page sends.
    const probes = () => (refused ? view.probeRequests : rig.service.probes).length;
    const waitProbes = (n) => until(() => probes() >= n, `${n} probe(s)`);

    await waitProbes(1);
    if (c.failsAfter) {
      await view.run(c.failsAfter - 1);
      await settle();
      assert.equal((await view.state()).off, false, 'still probing');
      await view.run(1);
    }
    await view.waitOffline();
    const s = await view.state();
    assert.equal(s.start, false);
    assert.equal(probes(), 1);

    for (let round = 2; round <= 3; round++) {
      await view.run(4999);
      await settle();
      assert.equal(probes(), round - 1, 'no retry before 5000 ms');
      await view.run(1);
      await waitProbes(round);
      if (c.failsAfter) {
        await view.run(c.failsAfter);
        await settle();
      }
    }
    assert.equal(view.onStartScreen(), true);
    assert.equal((await view.state()).off, true);
  });
}

test('the offline panel reads exactly as it should', async () => {
  view = await rig.open({ bridge: 'absent', origin: await deadOrigin() });
  await view.waitOffline();
  const texts = await view.page.evaluate(() => {
    const off = document.getElementById('off');
    return {
      heading: off.querySelector('h1').textContent,
      message: off.querySelector('p').textContent,
      button: off.querySelector('button').textContent,
      badge: !!off.querySelector('.dot'),
    };
  });
  assert.deepEqual(texts, { heading: 'Lumora', message: OFFLINE_TEXT, button: TRY_AGAIN, badge: true });
});

test('"Try again" probes at once and cancels the scheduled retry', async () => {
  rig.service.favicon = 'reset';
  view = await rig.open({ bridge: 'absent' });
  await view.waitOffline();
  assert.equal(rig.service.probes.length, 1);

  // The next probe hangs, so only a leftover timer could send another one.
  rig.service.favicon = 'hang';
  await view.run(2000);
  await view.page.getByRole('button', { name: TRY_AGAIN }).click();
  await view.waitProbes(2);
  assert.equal(rig.service.probes[1], view.ping(2000));
  await view.run(5999); // past the retry that was due at 5000 ms
  await settle();
  assert.equal(rig.service.probes.length, 2);
  await view.run(1); // this probe gives up at 6000 ms; its retry follows 5000 ms later
  await settle();
  await view.run(4999);
  await settle();
  assert.equal(rig.service.probes.length, 2);
  await view.run(1);
  await view.waitProbes(3);
  assert.equal(rig.service.probes[2], view.ping(13000));
});

test('probes that overlap and fail leave a single retry behind', async () => {
  rig.service.favicon = 'hang';
  view = await rig.open({ bridge: 'absent' });
  await view.waitProbes(1);
  await view.run(1000);
  await view.page.evaluate(() => window.dispatchEvent(new Event('online')));
  await view.waitProbes(2);
  // The first probe gives up at 6000 ms, the second at 7000 ms: the retry
  // comes 5000 ms after the last failure, once.
  await view.run(5000);
  await settle();
  await view.run(1000);
  await settle();
  await view.run(4000); // 11000 ms: the first failure's retry would be due
  await settle();
  assert.equal(rig.service.probes.length, 2);
  await view.run(1000);
  await view.waitProbes(3);
  assert.equal(rig.service.probes[2], view.ping(12000));
  rig.service.favicon = 'reset';
  await view.run(6000); // the third probe gives up; its own retry is 5000 ms later
  await settle();
  await view.run(4999);
  await settle();
  assert.equal(rig.service.probes.length, 3);
  await view.run(1);
  await view.waitProbes(4);
  await settle();
  assert.equal(rig.service.probes.length, 4);
});

test('the page leaves once the service answers a retry', async () => {
  rig.service.favicon = 'reset';
  view = await rig.open({ bridge: 'absent' });
  await view.waitOffline();
  rig.service.favicon = 200;
  await view.run(5000);
  await view.waitMusic();
  assert.equal(rig.service.probes.length, 2);
});

test('going back online probes at once', async () => {
  view = await rig.open();
  await view.context.setOffline(true);
  await view.answer('none');
  await view.waitOffline();
  assert.equal(rig.service.probes.length, 0, 'the probe never left the browser');
  await view.context.setOffline(false);
  await view.waitMusic(); // no clock movement: the online event did it
  assert.equal(rig.service.probes.length, 1);
});

test('the start screen is one self-contained document', async () => {
  const seen = [];
  rig.service.favicon = 'hang';
  view = await rig.open();
  view.page.on('request', (r) => seen.push(r.url()));
  await view.run(600);
  const doc = await view.page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name=viewport]').content,
    heading: document.querySelector('#start h1').textContent,
    status: document.getElementById('status').textContent,
    externals: [...document.querySelectorAll('[src],link[href]')].length,
  }));
  assert.deepEqual(doc, {
    lang: 'en',
    title: 'Lumora',
    charset: 'UTF-8',
    viewport: 'width=device-width, initial-scale=1',
    heading: 'Lumora',
    status: CHECKING,
    externals: 0,
  });
  await view.answer('none');
  await view.waitProbes(1);
  assert.deepEqual(rig.indexRequests, ['/index.html']);
  assert.deepEqual(seen, [rig.service.origin + view.ping(600)]);
  // The build fills in the origin by plain replacement of its one placeholder.
  const source = await readRepoFile('src/index.html');
  assert.equal(source.split('__SERVICE_ORIGIN__').length, 2);
  assert.match(source, /^\s*const ORIGIN = "__SERVICE_ORIGIN__";$/m);
});

// Where the program sends the main window after its page's engine failed
// three times within a minute: nothing happens until the listener asks.
test('"#stopped" waits at the panel for "Try again": no probe, no update check, no retry', async () => {
  view = await rig.open({ hash: '#stopped' });
  await view.waitOffline();
  const texts = () => view.page.evaluate(() => [...document.querySelectorAll('#off p')]
    .filter((p) => !p.hidden).map((p) => p.textContent));
  assert.deepEqual(await texts(), ['The music page stopped working several times. Lumora will try again when you ask.']);
  await view.run(30000);
  await view.page.evaluate(() => dispatchEvent(new Event('online')));
  await settle();
  assert.deepEqual(rig.service.probes, []);
  assert.deepEqual(view.bridgeCalls, []);
  await view.page.getByRole('button', { name: TRY_AGAIN }).click();
  await view.waitMusic();
  assert.equal(rig.service.probes.length, 1);
});
