// Injected script: the names it leaves on the page and the away look.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { settle, until } from './helpers.mjs';
import { createInitRig, AWAY_CSS, VERSION } from './init_rig.mjs';

let rig;
before(async () => {
  rig = await createInitRig();
});
after(async () => {
  await rig.close();
});

const ownNames = () => Object.getOwnPropertyNames(window);

test('only the three documented names are added to the page', async () => {
  await rig.load('/blank?bare');
  const bare = new Set(await rig.page.evaluate(ownNames));
  const errors = await rig.load('/blank');
  const added = (await rig.page.evaluate(ownNames)).filter((n) => !bare.has(n)).sort();
  assert.deepEqual(added, ['__LM_APP_VERSION__', '__LM_DESKTOP__', '__lmAway']);
  const values = await rig.page.evaluate(() => [
    window.__LM_DESKTOP__, window.__LM_APP_VERSION__, typeof window.__lmAway,
  ]);
  assert.deepEqual(values, [true, VERSION, 'function']);
  assert.deepEqual(errors, []);
});

// What the away style does to the page's own elements.
const look = () => {
  const cs = (sel) => getComputedStyle(document.querySelector(sel));
  const styles = document.querySelectorAll('#lm-away-css');
  return {
    away: document.documentElement.classList.contains('lm-away'),
    styleCount: styles.length,
    styleText: styles[0] ? styles[0].textContent : null,
    styleParent: styles[0] ? styles[0].parentNode.nodeName.toLowerCase() : null,
    scene: cs('#scene').display,
    bg: cs('.mu-bg').display,
    animation: cs('#anim').animationPlayState,
    backdrop: cs('#anim').backdropFilter,
  };
};
const away = (on) => rig.page.evaluate((v) => window.__lmAway(v), on);

for (const c of [
  { name: 'with a head', parent: 'head', removeHead: false },
  { name: 'without a head', parent: 'html', removeHead: true },
]) {
  test(`the away look comes and goes on a page ${c.name}`, async () => {
    const errors = await rig.load('/away');
    if (c.removeHead) await rig.page.evaluate(() => document.head.remove());
    assert.deepEqual(await rig.page.evaluate(look), {
      away: false, styleCount: 0, styleText: null, styleParent: null,
      scene: 'block', bg: 'block', animation: 'running', backdrop: 'blur(2px)',
    });

    await away(true);
    const on = {
      away: true, styleCount: 1, styleText: AWAY_CSS, styleParent: c.parent,
      scene: 'none', bg: 'none', animation: 'paused', backdrop: 'none',
    };
    assert.deepEqual(await rig.page.evaluate(look), on);
    await away(true);
    assert.deepEqual(await rig.page.evaluate(look), on, 'a second call changes nothing');

    await away(false);
    assert.deepEqual(await rig.page.evaluate(look), {
      away: false, styleCount: 1, styleText: AWAY_CSS, styleParent: c.parent,
      scene: 'block', bg: 'block', animation: 'running', backdrop: 'blur(2px)',
    });
    await away(true);
    assert.equal((await rig.page.evaluate(look)).styleCount, 1);
    assert.deepEqual(errors, []);
  });
}

test('a document without a root element or of another kind is handled quietly', async () => {
  let errors = await rig.load('/blank');
  await rig.page.evaluate(() => {
    document.documentElement.remove();
    window.__lmAway(true);
    window.__lmAway(false);
  });
  assert.deepEqual(errors, []);

  errors = await rig.load('/svg');
  const svg = await rig.page.evaluate(() => {
    window.__lmAway(true);
    window.__lmAway(true);
    const root = document.documentElement;
    const styles = document.querySelectorAll('#lm-away-css');
    const state = {
      root: root.localName,
      away: root.classList.contains('lm-away'),
      styles: styles.length,
      parent: styles[0] && styles[0].parentNode === root,
    };
    window.__lmAway(false);
    state.after = root.classList.contains('lm-away');
    return state;
  });
  assert.deepEqual(svg, { root: 'svg', away: true, styles: 1, parent: true, after: false });
  assert.deepEqual(errors, []);
});

const frameState = async () => Promise.all(rig.page.frames().slice(1).map(async (f) => {
  const name = new URL(f.url()).searchParams.get('name');
  const state = await f.evaluate(() => ({
    away: document.documentElement.classList.contains('lm-away'),
    styles: document.querySelectorAll('#lm-away-css').length,
  }));
  return [name, state];
}));

test('same-origin frames follow the page; another origin\'s frame is skipped quietly', async () => {
  const errors = await rig.load('/frames?layout=s,x,s');
  await away(true);
  assert.equal(await rig.page.evaluate(() => document.documentElement.classList.contains('lm-away')), true);
  assert.deepEqual(await frameState(), [
    ['s0', { away: true, styles: 1 }],
    ['x1', { away: false, styles: 0 }],
    ['s2', { away: true, styles: 1 }],
  ]);
  await away(false);
  assert.deepEqual(await frameState(), [
    ['s0', { away: false, styles: 1 }],
    ['x1', { away: false, styles: 0 }],
    ['s2', { away: false, styles: 1 }],
  ]);
  assert.deepEqual(errors, []);
});

test('leaving away mode sends a plain "resize" to the page, then to each frame in order', async () => {
  const errors = await rig.load('/frames?layout=s,s,s');
  await away(true);
  await settle();
  assert.deepEqual(await rig.page.evaluate(() => window.__order), [], 'none when going away');
  await away(false);
  await settle();
  assert.deepEqual(await rig.page.evaluate(() => window.__order),
    ['top:Event', 's0:Event', 's1:Event', 's2:Event']);
  assert.deepEqual(errors, []);
});

test('a frame that refuses the event ends the resize sequence quietly', async () => {
  const errors = await rig.load('/frames?layout=s,x,s');
  await away(false);
  await settle();
  // The other origin's frame reports by message. Its messages reach the top
  // in the order it posts them, so once a marker posted now has arrived, a
  // report of the event would have arrived before it, however slow the run.
  await rig.page.frame({ name: 'f1' }).evaluate(() => parent.postMessage('marker', '*'));
  await until(() => rig.page.evaluate(() => window.__order.includes('marker')), 'the marker');
  assert.deepEqual(await rig.page.evaluate(() => window.__order), ['top:Event', 's0:Event', 'marker']);
  assert.deepEqual(errors, []);
});
