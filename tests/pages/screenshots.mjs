// Pictures of the built-in pages, for a look by eye: the start screen at the
// main window's size, the mini player at its window's size over a busy
// backdrop (the real window is transparent):
//   node tests/pages/screenshots.mjs [folder]   (default: tests/pages/screenshots)
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { deadOrigin } from './helpers.mjs';
import { createRig, until } from './start_rig.mjs';
import { createMiniRig, record, DEFAULT_RECORD } from './mini_rig.mjs';

const folder = process.argv[2] ?? fileURLToPath(new URL('./screenshots/', import.meta.url));
await mkdir(folder, { recursive: true });
const rig = await createRig();
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
try {
  rig.service.favicon = 'hang';
  let view = await rig.open();
  await view.run(600); // the status line fades in after 500 ms
  await wait(600); // the fade itself runs on real time
  await view.page.screenshot({ path: `${folder}/start-checking.png` });
  await view.close();

  view = await rig.open();
  await view.answer('installing');
  await wait(600);
  await view.page.screenshot({ path: `${folder}/start-updating.png` });
  await view.close();

  view = await rig.open({ bridge: 'absent', origin: await deadOrigin() });
  await until(() => view.state().then((s) => s.off), 'the offline panel');
  await view.page.screenshot({ path: `${folder}/start-offline.png` });
  await view.close();
} finally {
  await rig.close();
}

const mini = await createMiniRig();
try {
  const song = record({
    t: 'Midnight Boulevard', a: 'The Paper Lanterns', small: mini.cover('art.svg'), cur: 84, dur: 213,
  });
  const shots = [
    ['mini-empty', DEFAULT_RECORD],
    ['mini-playing', { ...song, playing: true }],
    ['mini-paused', song],
  ];
  for (const [name, rec] of shots) {
    await mini.page.goto(mini.backdrop({ record: rec }));
    const frame = mini.page.frames()[1];
    if (rec.on) {
      await until(() => frame.evaluate(() => document.getElementById('wash').classList.contains('on')), 'the wash');
    }
    await mini.page.screenshot({ path: `${folder}/${name}.png` });
  }
} finally {
  await mini.close();
}
