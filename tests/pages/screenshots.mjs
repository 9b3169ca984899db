// Pictures of the start screen at the main window's size, for a look by eye:
//   node tests/pages/screenshots.mjs [folder]   (default: tests/pages/screenshots)
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { deadOrigin } from './helpers.mjs';
import { createRig, until } from './start_rig.mjs';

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
