// Mini player page: drawing the record, the moving bar, the cover's wash,
// presses and keys, and the look the window relies on.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  createMiniRig, record, DEFAULT_RECORD, NOTHING, PICK, PAGE_TITLE, until, settle,
} from './mini_rig.mjs';

let rig;
let view;
before(async () => {
  rig = await createMiniRig();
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

const near = (actual, expected, what) =>
  assert.ok(Math.abs(parseFloat(actual) - expected) < 1e-3, `${what}: ${actual} is not ${expected}%`);

const PLACEHOLDER = {
  t: NOTHING, a: PICK, art: '', artShown: false, controls: false, bar: false,
};
const pick = (s, keys) => Object.fromEntries(keys.map((k) => [k, s[k]]));

// Before the first report, whatever the bridge does.
const noReport = [
  { name: 'the first poll unanswered', mode: 'hold' },
  { name: 'the all-default record', mode: 'answer', record: DEFAULT_RECORD },
  { name: 'mini_state refused', mode: 'reject' },
  { name: 'an invoke that throws', mode: 'throw' },
  { name: 'no bridge at all', mode: 'absent' },
];
for (const c of noReport) {
  test(`before any report (${c.name}) the page shows the placeholders, no cover, no controls`, async () => {
    view = await rig.open({ mode: c.mode, record: c.record });
    for (const ms of [0, 250, 1000]) {
      await view.run(ms);
      const s = await view.state();
      assert.deepEqual(pick(s, Object.keys(PLACEHOLDER)), PLACEHOLDER);
      assert.equal(s.classes, 'empty m');
      assert.equal(s.title, PAGE_TITLE);
      assert.equal(s.wash, false);
    }
  });
}

// One record, drawn as the first report. `at` counts from the load.
const drawn = [
  { name: 'title and artist', rec: { cur: 30, dur: 120 },
    want: { t: 'Song', a: 'Artist', title: 'Song \u00b7 Artist', classes: 'm paused', width: 25, icon: '.pl' } },
  { name: 'no artist', rec: { a: '' }, want: { t: 'Song', a: '', title: 'Song' } },
  { name: 'small cover and large cover', rec: { small: 'red.png', art: 'blue.png' }, want: { art: 'red.png', artShown: true } },
  { name: 'large cover only', rec: { art: 'blue.png' }, want: { art: 'blue.png', artShown: true } },
  { name: 'no cover', rec: {}, want: { art: '', artShown: false } },
  { name: 'unknown length', rec: { cur: 30, dur: 0 }, want: { width: 0 } },
  { name: 'position past the length', rec: { cur: 500, dur: 120 }, want: { width: 100 } },
  { name: 'playing, reported 6 s ago', rec: { playing: true, cur: 30, dur: 120, at: -6000 },
    want: { classes: 'm playing', width: 30, icon: '.pa', artScale: 'none' } },
  { name: 'playing, report stamped in the future', rec: { playing: true, cur: 30, dur: 120, at: 5000 },
    want: { width: 25 } },
  { name: 'paused, reported a minute ago', rec: { cur: 30, dur: 120, at: -60000 },
    want: { width: 25, artScale: 'matrix(0.9, 0, 0, 0.9, 0, 0)' } },
];
for (const c of drawn) {
  test(`a record with ${c.name} is drawn`, async () => {
    const rec = record(c.rec);
    for (const k of ['small', 'art']) if (rec[k]) rec[k] = rig.cover(rec[k]);
    view = await rig.open({ record: rec });
    const s = await view.state();
    for (const [k, v] of Object.entries(c.want)) {
      if (k === 'width') near(s.width, v, 'bar');
      else if (k === 'art') assert.equal(s.art, v && rig.cover(v));
      else assert.equal(s[k], v, k);
    }
    assert.equal(s.controls && s.bar, true, 'controls and bar shown');
    assert.ok(s.fillPx <= s.trackPx, 'the fill never passes the track');
    if (c.want.width === 100) assert.equal(s.fillPx, s.trackPx);
  });
}

for (const c of [
  { name: 'on false', over: { on: false } },
  { name: 'an empty title', over: { t: '' } },
]) {
  test(`a record with ${c.name} after a song: placeholders, the rest left as it was, the cover back with the song`, async () => {
    const song = record({ playing: true, cur: 30, dur: 120, small: rig.cover('red.png') });
    view = await rig.open({ record: song });
    await until(async () => (await view.state()).wash, 'the wash');
    const shown = await view.state();

    await view.set({ ...song, ...c.over, at: view.at(0) });
    await view.run(500);
    const s = await view.state();
    assert.deepEqual(pick(s, Object.keys(PLACEHOLDER)), PLACEHOLDER);
    // The page title, the play state, the bar and the wash stay; so does the layout.
    assert.equal(s.classes, 'empty m playing');
    assert.equal(s.title, 'Song \u00b7 Artist');
    assert.equal(s.wash, true);
    assert.equal(s.layout, shown.layout);
    await view.run(2000);
    assert.equal((await view.state()).width, s.width, 'the bar stands still');

    await view.set({ ...song, at: view.at(2500) });
    await view.run(500);
    const back = await view.state();
    assert.equal(back.art, rig.cover('red.png'));
    assert.equal(back.artShown, true);
    assert.equal(back.classes, 'm playing');
  });
}

test('a paused record draws the same position on every redraw, a playing one moves with the clock', async () => {
  view = await rig.open({ record: record({ cur: 30, dur: 120 }) });
  for (const ms of [0, 250, 250, 5000]) {
    await view.run(ms);
    near((await view.state()).width, 25, 'paused');
  }
  await view.close();

  view = await rig.open({ record: record({ playing: true, cur: 30, dur: 120 }) });
  let elapsed = 0;
  for (const ms of [0, 250, 250, 4500]) {
    await view.run(ms);
    elapsed += ms;
    near((await view.state()).width, ((30 + elapsed / 1000) / 120) * 100, `playing at +${elapsed} ms`);
  }
});

test('mini_state is called at once and every 500 ms; the bar is redrawn every 250 ms in between', async () => {
  view = await rig.open({ record: record({ playing: true, cur: 0, dur: 100 }) });
  assert.deepEqual(await view.polls(), [0]);
  await view.run(499);
  assert.deepEqual(await view.polls(), [0]);
  await view.run(1001);
  assert.deepEqual(await view.polls(), [0, 500, 1000, 1500]);
  // Each poll answers the same record; the ticks alone move the bar between them.
  await view.run(250);
  near((await view.state()).width, 1.75, 'bar at 1750 ms');
});

for (const mode of ['reject', 'throw', 'hold']) {
  test(`a failed mini_state (${mode}) keeps the last record and the bar moving`, async () => {
    view = await rig.open({ record: record({ playing: true, cur: 10, dur: 100 }) });
    await view.set(null, mode);
    await view.run(1750);
    const s = await view.state();
    assert.equal(s.t, 'Song');
    assert.equal(s.classes, 'm playing');
    near(s.width, 11.75, 'bar');
    assert.equal((await view.polls()).length, 4, 'polling goes on');
  });
}

test('answers that arrive out of order: the newest poll wins', async () => {
  view = await rig.open({ record: record({ t: 'First' }) });
  await view.set(null, 'hold');
  await view.run(1000); // two polls held
  await view.settleHeld([record({ t: 'Older' }), record({ t: 'Newer' })], [1, 0]);
  await view.run(0);
  assert.equal((await view.state()).t, 'Newer');
});

test('the wash takes the cover\'s colours, keeps them when a cover fails, and fades without a cover', async () => {
  view = await rig.open({ record: record({ small: rig.cover('red.png') }) });
  await until(async () => (await view.state()).wash, 'the wash');
  const [r, g, b, a] = await view.washPixel(16);
  assert.ok(r > 200 && g < 60 && b < 60 && a === 255, `red wash, got ${[r, g, b, a]}`);

  await view.set(record({ small: rig.cover('blue.png') }));
  await view.run(500);
  await until(async () => {
    const [r2, , b2] = await view.washPixel(16);
    return b2 > 200 && r2 < 60;
  }, 'a blue wash');

  await view.set(record({ small: rig.cover('missing.png') }));
  await view.run(500);
  await until(() => rig.coverRequests.includes('/cover/missing.png'), 'the missing cover asked for');
  await settle();
  assert.equal((await view.state()).wash, true);
  const [r3, , b3] = await view.washPixel(16);
  assert.ok(b3 > 200 && r3 < 60, 'the failed cover left the wash as it was');

  await view.set(record({}));
  await view.run(500);
  assert.equal((await view.state()).wash, false);
});

test('the wash draws the cover scaled 1.3 times past covering 32 x 12, centred', async () => {
  // Only the red middle half of the 40 x 10 stripe may show, even at the edges.
  view = await rig.open({ record: record({ art: rig.cover('stripe.png') }) });
  await until(async () => (await view.state()).wash, 'the wash');
  for (const x of [1, 16, 30]) {
    const [r, , b] = await view.washPixel(x);
    assert.ok(r > 2 * b, `pixel ${x} is red, got r=${r} b=${b}`);
  }
});

test('a slow cover that loads after a newer one does not paint over it', async () => {
  view = await rig.open({ record: record({ small: rig.cover('slow.png') }), waitUntil: 'domcontentloaded' });
  await until(() => rig.coverRequests.includes('/cover/slow.png'), 'the slow cover');
  await view.set(record({ small: rig.cover('blue.png') }));
  await view.run(500);
  await until(async () => (await view.washPixel(16))[2] > 200, 'a blue wash');
  rig.releaseSlow('red.png');
  await settle(300);
  const [r, , b] = await view.washPixel(16);
  assert.ok(b > 200 && r < 60, `still blue, got r=${r} b=${b}`);
});

// What each press sends, and whether the key's default action is cancelled.
const presses = [
  { press: 'click #play', verb: 'toggle' },
  { press: 'click #next', verb: 'next' },
  { press: 'click #prev', verb: 'prev' },
  { press: 'click #open', verb: 'open' },
  { press: 'click #x', verb: 'close' },
  { press: 'Space', verb: 'toggle', cancelled: true },
  { press: 'k', verb: 'toggle', cancelled: true },
  { press: 'Shift+K', verb: 'toggle', cancelled: true }, // caps lock or shift: the same key
  { press: 'ArrowRight', verb: 'next', cancelled: false },
  { press: 'n', verb: 'next', cancelled: false },
  { press: 'ArrowLeft', verb: 'prev', cancelled: false },
  { press: 'p', verb: 'prev', cancelled: false },
  { press: 'Escape', verb: 'close', cancelled: false },
  { press: 'a', verb: null, cancelled: false },
  { press: 'Enter', verb: null, cancelled: false },
  { press: 'Control+p', verb: null, cancelled: false },
  { press: 'Alt+n', verb: null, cancelled: false },
];
test('buttons and keys send their verbs; only Space and "k" cancel the key\'s default', async () => {
  view = await rig.open({ record: record() });
  await view.page.evaluate(() => {
    window.__keys = [];
    addEventListener('keydown', (e) => window.__keys.push(e.defaultPrevented));
  });
  const got = [];
  for (const c of presses) {
    const before = (await view.commands()).length;
    if (c.press.startsWith('click ')) await view.page.click(c.press.slice(6));
    else {
      // Keys go to the page itself, not to the button clicked before.
      await view.page.evaluate(() => document.activeElement.blur());
      await view.page.keyboard.press(c.press);
    }
    const sent = (await view.commands()).slice(before);
    const cancelled = c.press.startsWith('click ')
      ? undefined : await view.page.evaluate(() => window.__keys.at(-1));
    got.push({ press: c.press, verb: sent.length ? sent : null, cancelled });
  }
  assert.deepEqual(got, presses.map((c) => ({
    press: c.press, verb: c.verb ? [{ c: c.verb }] : null, cancelled: c.cancelled,
  })));
});

test('Space on a focused button toggles once and does not press the button', async () => {
  view = await rig.open({ record: record() });
  await view.page.focus('#next');
  await view.page.keyboard.press('Space');
  assert.deepEqual(await view.commands(), [{ c: 'toggle' }]);
});

test('every press polls once more 250 ms later', async () => {
  view = await rig.open({ record: record() });
  await view.run(100);
  await view.page.keyboard.press('n');
  await view.run(100);
  await view.page.click('#prev');
  await view.run(149);
  assert.deepEqual(await view.polls(), [0]);
  await view.run(1);
  assert.deepEqual(await view.polls(), [0, 350]);
  await view.run(100);
  assert.deepEqual(await view.polls(), [0, 350, 450]);
  await view.run(50);
  assert.deepEqual(await view.polls(), [0, 350, 450, 500], 'the regular polls go on');
});

for (const cmd of ['answer', 'reject', 'throw']) {
  test(`Space while paused shows the pause icon at once (mini_cmd: ${cmd}); the next poll corrects it`, async () => {
    // A report a minute old: flipping must not jump the bar by that minute.
    const paused = record({ cur: 30, dur: 120, at: -60000 });
    view = await rig.open({ record: paused, cmd });
    await view.page.keyboard.press('Space');
    let s = await view.state();
    assert.deepEqual([s.classes, s.icon, s.artScale], ['m playing', '.pa', 'none']);
    near(s.width, 25, 'no jump');

    await view.run(250); // the program still says paused
    s = await view.state();
    assert.deepEqual([s.classes, s.icon], ['m paused', '.pl']);
    near(s.width, 25, 'paused bar');

    await view.page.keyboard.press('Space');
    await view.set(record({ playing: true, cur: 30, dur: 120, at: view.at(250) }));
    await view.run(250); // now the program agrees
    s = await view.state();
    assert.deepEqual([s.classes, s.icon], ['m playing', '.pa']);
    near(s.width, 25.2083333333, 'playing bar');
  });
}

test('a poll sent before the toggle does not undo it when its answer comes after', async () => {
  view = await rig.open({ record: record() });
  await view.set(null, 'hold');
  await view.run(500); // a poll is under way
  await view.page.keyboard.press('Space');
  await view.settleHeld(record());
  await view.run(0);
  assert.equal((await view.state()).classes, 'm playing');
});

test('toggling with no record only sends the verb', async () => {
  view = await rig.open({ mode: 'hold' });
  await view.page.keyboard.press('k');
  assert.deepEqual(await view.commands(), [{ c: 'toggle' }]);
  const s = await view.state();
  assert.equal(s.classes, 'empty m');
  assert.equal(s.t, NOTHING);
});

test('the context menu is suppressed everywhere', async () => {
  view = await rig.open({ record: record({ small: rig.cover('red.png') }) });
  await view.page.evaluate(() => {
    window.__menus = [];
    addEventListener('contextmenu', (e) => window.__menus.push(e.defaultPrevented));
  });
  for (const sel of ['#art', '#t', '#play', '#x', '.bar']) await view.page.click(sel, { button: 'right', force: true });
  assert.deepEqual(await view.page.evaluate(() => window.__menus), [true, true, true, true, true]);
});

test('drag regions are the container, the cover and the texts, never a button', async () => {
  view = await rig.open({ record: record() });
  const marked = await view.page.evaluate(() => [...document.querySelectorAll('[data-lm-drag-region]')]
    .map((el) => el.id || el.className));
  assert.deepEqual(marked, ['m', 'art', 'tx', 't', 'a']);
  // A press on a button reaches the button, not a drag region under it.
  const targets = await view.page.evaluate(() => ['prev', 'play', 'next', 'open', 'x'].map((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return [hit.closest('button')?.id, hit.hasAttribute('data-lm-drag-region')];
  }));
  assert.deepEqual(targets, [['prev', false], ['play', false], ['next', false], ['open', false], ['x', false]]);
});

test('the window buttons show only on hover or keyboard focus; focus draws the outline', async () => {
  view = await rig.open({ record: record() });
  const look = () => view.page.evaluate(() => {
    const el = document.activeElement;
    const cs = getComputedStyle(el);
    return {
      top: getComputedStyle(document.querySelector('.top')).opacity,
      focus: el.id,
      outline: el === document.body ? '' : `${cs.outlineWidth} ${cs.outlineStyle} ${cs.outlineColor} ${cs.outlineOffset}`,
    };
  });
  await view.page.mouse.move(600, 300); // outside the window
  assert.equal((await look()).top, '0');
  await view.page.mouse.move(100, 60);
  assert.equal((await look()).top, '1');
  await view.page.mouse.move(600, 300);
  assert.equal((await look()).top, '0');

  for (let i = 0; i < 5; i++) await view.page.keyboard.press('Tab');
  assert.deepEqual(await look(), { top: '1', focus: 'x', outline: '2px solid rgba(255, 255, 255, 0.7) 1px' });
  await view.page.keyboard.press('Shift+Tab');
  await view.page.keyboard.press('Shift+Tab');
  assert.deepEqual(await look(), { top: '0', focus: 'next', outline: '2px solid rgba(255, 255, 255, 0.7) 1px' });
});

test('transitions run unless reduced motion is asked for, then none at all', async () => {
  view = await rig.open({ record: record() });
  const durations = () => view.page.evaluate(() => {
    const d = (s) => getComputedStyle(document.querySelector(s)).transitionDuration;
    const all = [...document.querySelectorAll('*')].flatMap((el) =>
      getComputedStyle(el).transitionDuration.split(',').map(parseFloat));
    return { wash: d('#wash'), art: d('#art'), button: d('#next'), top: d('.top'), any: all.some((x) => x > 0) };
  });
  try {
    await view.page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.deepEqual(await durations(), { wash: '0.8s', art: '0.5s', button: '0.3s, 0.2s', top: '0.2s', any: true });
  } finally {
    await view.page.emulateMedia({ reducedMotion: 'reduce' });
  }
  assert.deepEqual(await durations(), { wash: '0s', art: '0s', button: '0s', top: '0s', any: false });
});
