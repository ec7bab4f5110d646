// Both pages in every fault of the camera's PTZ interface, at both screen sizes, in a real browser
// (Debian's Chromium): nothing wider than the screen, nothing overlapping, and a screenshot of
// each page in each fault (fault-NAME-camera-SIZE.jpeg, fault-NAME-settings-SIZE.jpeg) to look at.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BASE, CAMERA_PARTS, QUIET_PAGE, SETTINGS_PARTS, SIZES, bothSizesAtOnce, context, each, layoutProblems, page,
  pagePolled, quickShot, setFault, shot, useCamera, waitTicks,
} from './camera.mjs';

useCamera({ at: QUIET_PAGE }); // the shared page sets the faults

// The settings page at both sizes beside the camera pages of bothSizesAtOnce.
async function settingsPages() {
  const pages = [];
  for (const [name, size] of SIZES) {
    const p = await context.newPage();
    pages.push([p, name]);
    await p.setViewportSize(size);
    await p.goto(`${BASE}/local/tandemlens/`);
  }
  return pages;
}

// FAULTS_SHARD=K/N: this run takes every Nth fault from the Kth (CTest runs the shards side by
// side); the camera down is the first shard's.
const [shard, shards] = (process.env.FAULTS_SHARD ?? '1/1').split('/').map(Number);

test('no fault makes either page wider than the screen, a flood included, before and after a reload', async () => {
  const table = (await page.evaluate(async () => (await fetch('/vcam/faults', { cache: 'no-store' })).json()))
    .filter((row, i) => row.name === 'none' || i % shards === shard - 1);
  const settings = await settingsPages();
  try {
    await bothSizesAtOnce(async (pages) => {
      await each(pages, async (p) => {
        await p.goto(`${BASE}/vcam/`);
        await p.locator('#app-state', { hasText: /^(following|catching up)$/ }).waitFor();
      });
      await each(settings, (p) => p.locator('#link.ok').waitFor());
      for (const { name } of table) {
        await setFault(name);
        await each(pages, (p) => p.locator('#fault-value', { hasText: new RegExp(`^${name}$`) }).waitFor());
        // The application has met the fault: a tick has ended since (a hang holds the tick up).
        if (name !== 'hang') await waitTicks(1, pages[0][0]);
        // The flood's reply is no new line (the program told its cause earlier in this fault): a
        // long unbroken text comes from a curve that is no curve, logged with its text.
        if (name === 'flood') {
          await pages[0][0].evaluate(async (text) => (await fetch('/local/tandemlens/settings/set',
            { method: 'POST', body: new URLSearchParams({ param: 'ZoomCurve', value: text }) })).text(), 'x'.repeat(120));
        }
        // Each page shows the status (and the camera page the log) it asked for after that.
        await each(pages, (p) => pagePolled(p, ['#app-state', '#log']));
        await each(settings, (p) => pagePolled(p, ['#link']));
        const cameraPages = each(pages, async (p, size) => {
          assert.deepEqual(await layoutProblems(p, [...CAMERA_PARTS, '#log-cause']), [], `camera page, fault ${name}, ${size}`);
          if (name === 'flood') {
            // The log wraps a long unbroken text inside the page, also after a reload.
            await p.locator('#log .line', { hasText: /\S{60}/ }).first().waitFor({ timeout: 10000 });
            assert.deepEqual(await layoutProblems(p, [...CAMERA_PARTS, '#log-cause']), [], `camera page, flood, ${size}`);
            await p.reload();
            await p.locator('#log .line', { hasText: /\S{60}/ }).first().waitFor({ timeout: 10000 });
            await p.locator('#log-cause').waitFor();
            assert.deepEqual(await layoutProblems(p, [...CAMERA_PARTS, '#log-cause']), [], `camera page, flood, reloaded, ${size}`);
          }
          await quickShot(p, `fault-${name}-camera-${size}`);
        });
        const settingsPages = each(settings, async (p, size) => {
          assert.deepEqual(await layoutProblems(p, [...SETTINGS_PARTS, '#calibrate-why']), [], `settings page, fault ${name}, ${size}`);
          await quickShot(p, `fault-${name}-settings-${size}`);
        });
        await Promise.all([cameraPages, settingsPages]);
      }
      await setFault('none');
      if (shard !== 1) return;
      await each(pages, async (p, size) => {
        await p.locator('#app-state', { hasText: /^following$/ }).waitFor({ timeout: 15000 });
        // The camera down: nothing answers.
        await p.route('**/vcam/**', (route) => route.abort('connectionrefused'));
        await p.route('**/local/**', (route) => route.abort('connectionrefused'));
        await p.locator('#link', { hasText: 'camera not reachable' }).waitFor();
        assert.deepEqual(await layoutProblems(p, CAMERA_PARTS), [], `camera page, camera down, ${size}`);
        await shot(p, `camera-down-${size}`);
        await p.unroute('**/vcam/**');
        await p.unroute('**/local/**');
      });
    });
  } finally {
    for (const [p] of settings) await p.close();
  }
});
