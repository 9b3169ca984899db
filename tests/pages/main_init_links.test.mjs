// Injected script: link clicks and window.open become top-level navigations
// (which the shell's navigation handler then decides), or are left to the page.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { settle } from './helpers.mjs';
import { createInitRig } from './init_rig.mjs';

let rig;
let own;
let other;
before(async () => {
  rig = await createInitRig();
  own = rig.own.origin;
  other = rig.other.origin;
});
after(async () => {
  await rig.close();
});
afterEach(async () => {
  await rig.closePopups();
});

// The page's own click handling, in the bubble phase: it reports what it sees
// and keeps the page where it is.
async function loadLinks(markup) {
  const errors = await rig.load('/blank');
  const bubbled = [];
  const onConsole = (m) => {
    if (m.text().startsWith('bubble ')) bubbled.push(JSON.parse(m.text().slice(7)));
  };
  rig.page.on('console', onConsole);
  await rig.page.evaluate((body) => {
    document.body.innerHTML = body;
    document.addEventListener('click', (e) => {
      console.log(`bubble ${JSON.stringify({ prevented: e.defaultPrevented })}`);
      e.preventDefault();
    });
  }, markup);
  return { errors, bubbled, done: () => rig.page.off('console', onConsole) };
}

const port = (origin) => new URL(origin).port;

// external: the address the top window must be sent to; absent: left to the page.
const linkCases = () => [
  { name: 'same host name, another port', markup: `<a id="l" href="${other}/landing?c=port">go</a>`,
    external: `${other}/landing?c=port` },
  { name: 'another host name, same port', markup: `<a id="l" href="http://localhost:${port(own)}/landing?c=name">go</a>`,
    external: `http://localhost:${port(own)}/landing?c=name` },
  { name: 'target "_blank" on the same host', markup: '<a id="l" href="/landing?c=blank" target="_blank">go</a>',
    external: `${own}/landing?c=blank` },
  { name: 'an upper-case scheme', markup: `<a id="l" href="HTTP://127.0.0.1:${port(other)}/landing?c=upper">go</a>`,
    external: `${other}/landing?c=upper` },
  { name: 'a click on an element inside the link',
    markup: `<a href="${other}/landing?c=child"><span><b id="l">go</b></span></a>`,
    external: `${other}/landing?c=child` },
  { name: 'a link in an open shadow root',
    markup: '<div id="host"></div>',
    shadow: `<a id="l" href="${other}/landing?c=shadow">go</a>`,
    external: `${other}/landing?c=shadow` },
  { name: 'the same host and port, no target', markup: '<a id="l" href="/landing?c=same">go</a>' },
  { name: 'the same host written in full', markup: `<a id="l" href="${own}/landing?c=full">go</a>` },
  { name: 'a target other than exactly "_blank"', markup: '<a id="l" href="/landing?c=t" target="_BLANK">go</a>' },
  { name: 'a mailto: link', markup: '<a id="l" href="mailto:someone@example.com">go</a>' },
  { name: 'an anchor without href', markup: '<a id="l">go</a>' },
];

test('link clicks', async (t) => {
  for (const c of linkCases()) {
    await t.test(c.name, async () => {
      const page = await loadLinks(c.markup);
      if (c.shadow) {
        await rig.page.evaluate((inner) => {
          document.getElementById('host').attachShadow({ mode: 'open' }).innerHTML = inner;
        }, c.shadow);
      }
      const before = rig.page.url();
      const landed = rig.landings.length;
      await rig.page.locator('#l').click();
      if (c.external) {
        await rig.waitUrl(c.external);
        assert.deepEqual(page.bubbled, [], 'the page never saw the click');
        assert.equal(rig.popups.length, 0, 'no new window');
        assert.equal(rig.landings.length, landed + 1);
      } else {
        await settle();
        assert.deepEqual(page.bubbled, [{ prevented: false }]);
        assert.equal(rig.page.url(), before);
        assert.equal(rig.landings.length, landed);
      }
      page.done();
      assert.deepEqual(page.errors, []);
    });
  }
});

// A synthetic click reports through dispatchEvent whether it was cancelled.
test('an external click is cancelled; a same-host click is not', async () => {
  const results = [];
  const onConsole = (m) => {
    if (m.text().startsWith('dispatch ')) results.push(m.text().slice(9));
  };
  rig.page.on('console', onConsole);
  const click = (href) => rig.page.evaluate((h) => {
    const a = document.createElement('a');
    a.href = h;
    document.body.append(a);
    const notCancelled = a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    console.log(`dispatch ${notCancelled}`);
  }, href);

  let errors = await rig.load('/blank');
  await click(`${other}/landing?c=synthetic`);
  await rig.waitUrl(`${other}/landing?c=synthetic`);
  assert.deepEqual(errors, []);

  errors = await rig.load('/blank');
  await click('/landing?c=own'); // the browser follows it on its own
  await rig.waitUrl(`${own}/landing?c=own`);
  rig.page.off('console', onConsole);
  assert.deepEqual(results, ['false', 'true']);
  assert.deepEqual(errors, []);
});

// Calls the page's window.open with `args` (built in the page by `make`)
// and reports what came back and what the previous window.open received.
async function callOpen(make) {
  const reports = [];
  const onConsole = (m) => {
    if (m.text().startsWith('open ')) reports.push(JSON.parse(m.text().slice(5)));
  };
  rig.page.on('console', onConsole);
  await rig.page.evaluate(`(() => {
    const result = window.open(...(${make})());
    console.log('open ' + JSON.stringify({
      isNull: result === null,
      fromPrevious: result === window.__openResult,
      calls: window.__openCalls,
    }));
  })()`);
  rig.page.off('console', onConsole);
  return reports[0];
}

const passedOn = [
  { name: 'no argument', make: '() => []', args: [] },
  { name: 'an empty address', make: '() => [""]', args: [''] },
  { name: 'about:blank', make: '() => ["about:blank"]', args: ['about:blank'] },
  { name: 'a mailto: address', make: '() => ["mailto:x@example.com"]', args: ['mailto:x@example.com'] },
  { name: 'a relative address with target and features',
    make: '() => ["/landing?c=rel", "_blank", "popup"]', args: ['/landing?c=rel', '_blank', 'popup'] },
  { name: 'no address but a target', make: '() => [undefined, "side"]', args: ['<undefined>', 'side'] },
];
for (const c of passedOn) {
  test(`window.open with ${c.name} goes to the page's previous window.open`, async () => {
    const errors = await rig.load('/blank?stub-open');
    const before = rig.page.url();
    const report = await callOpen(c.make);
    assert.deepEqual(report, {
      isNull: false,
      fromPrevious: true,
      calls: [{ count: c.args.length, args: c.args, self: true }],
    });
    await settle();
    assert.equal(rig.page.url(), before);
    assert.deepEqual(errors, []);
  });
}

const navigates = [
  { name: 'an http address', make: (o) => `() => ["${o}/landing?c=open"]`, url: (o) => `${o}/landing?c=open` },
  { name: 'an upper-case scheme and a target',
    make: (o) => `() => ["${o.replace('http:', 'HTTP:')}/landing?c=upper", "_blank"]`,
    url: (o) => `${o}/landing?c=upper` },
  { name: 'a URL object', make: (o) => `() => [new URL("${o}/landing?c=url")]`, url: (o) => `${o}/landing?c=url` },
];
for (const c of navigates) {
  test(`window.open with ${c.name} moves the top window and returns null`, async () => {
    const errors = await rig.load('/blank?stub-open');
    const report = await callOpen(c.make(other));
    assert.deepEqual(report, { isNull: true, fromPrevious: false, calls: [] });
    await rig.waitUrl(c.url(other));
    assert.equal(rig.popups.length, 0);
    assert.deepEqual(errors, []);
  });
}

test('with the browser\'s own window.open, a blank window still opens', async () => {
  const errors = await rig.load('/blank');
  const before = rig.page.url();
  const opened = await rig.page.evaluate(() => {
    const w = window.open();
    return w !== null && w !== window && typeof w.close === 'function';
  });
  assert.equal(opened, true);
  await settle();
  assert.equal(rig.page.url(), before);
  assert.deepEqual(errors, []);
});
