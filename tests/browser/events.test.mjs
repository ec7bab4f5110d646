// The camera page shows the application's events as they come: the declaration, the state event
// once per change of the link (never per tick) with its cause, and the state it is in now.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, BASE, page, pagePolled, until, useCamera, waitTicks } from './camera.mjs';

useCamera();

const NAME = 'ThermalFollows (Thermal zoom follows the visual zoom)';

async function control(pathAndQuery) {
  const status = await page.evaluate(async (p) => (await fetch(p, { cache: 'no-store' })).status, pathAndQuery);
  assert.equal(status, 200, pathAndQuery);
}

async function rows() {
  return page.locator('#events .event').evaluateAll((els) => els.map((e) =>
    [...e.querySelectorAll('span')].slice(1).map((s) => s.textContent).join(' | ')));
}

test('the camera page shows the application\'s state event as the link changes, once per change', async () => {
  await page.goto(`${BASE}/vcam/`);
  const now = page.locator('#events-now');
  await now.filter({ hasText: `${NAME}: active since` }).waitFor({ timeout: 15000 });
  assert.deepEqual(await rows(), [`${NAME} | active`, `${NAME} | declared`]);

  // Commands refused: the link fails at the next visual move, and the event says why.
  await control('/vcam/fault?mode=forbidden');
  await control('/vcam/zoom?camera=1&zoom=1500&instant=1');
  await now.filter({ hasText: `${NAME}: inactive since` }).waitFor({ timeout: 15000 });
  assert.match(await now.textContent(), /inactive since [0-9:]+: the PTZ interface refuses zoom commands \(HTTP 403\) while it answers position queries: the account may read the zoom but not move it/);
  assert.equal(await now.getAttribute('class'), 'bad');
  const failed = page.locator('#events .event').first();
  assert.equal(await failed.locator('.what').textContent(), 'inactive: readonly');
  assert.match(await failed.locator('.what').getAttribute('title'), /HTTP 403/);
  // More refused commands while the camera keeps refusing: no more rows. Each tick that read the
  // move tries it again and is refused (the first of the 3 may have read before the move); the
  // page's events poll from after them shows what they sent.
  await control('/vcam/zoom?camera=1&zoom=1700&instant=1');
  await waitTicks(3);
  await pagePolled(page, ['#events']);
  assert.equal((await rows()).length, 3);

  await control('/vcam/fault?mode=none');
  await control('/vcam/zoom?camera=1&zoom=1900&instant=1');
  await now.filter({ hasText: `${NAME}: active since` }).waitFor({ timeout: 15000 });
  assert.deepEqual(await rows(), [`${NAME} | active`, `${NAME} | inactive: readonly`, `${NAME} | active`,
    `${NAME} | declared`]);
  await page.screenshot({ path: path.join(ARTIFACTS, 'camera-events.png'), fullPage: true });

  // A reload reads the whole record again: the same rows.
  await page.reload();
  await until('the rows after a reload', async () => (await rows()).length === 4);
  assert.equal(await page.locator('#events .event .time').first().textContent() !== '', true);
});
