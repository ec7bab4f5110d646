// The settings page's automatic calibration in a real browser (Debian's Chromium) against the
// virtual camera and the real program: a run started from the page, its progress and both
// pictures, Cancel putting the visual zoom back with the curve unchanged, a page reloaded in the
// middle picking the run up, a whole run's plot and points accepted at both sizes, a run that
// fails saying why, and the snapshot path refused with the reply's words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BASE, SETTINGS_PARTS, bothSizesAtOnce, cameraState, each, layoutProblems, page, shot, shotOf, until, useCamera,
} from './camera.mjs';

// Lenses that travel, so that a run is under way long enough to be watched and cancelled, and
// fast enough for a whole run in tens of seconds.
useCamera({ at: '/vcam/', speed: 20000 });

// A whole run: tens of lens moves, each waited on until both lenses settle.
const RUN_MS = 240000;

const AUTOCAL_PARTS = [...SETTINGS_PARTS, '#autocal-what', '#autocal-why', '#autocal-card h3', '#autocal-step',
  '#autocal-bar', '.autocal-pictures figure', '#autocal-cancel', '#autocal-summary', '#autocal-plot',
  '.legend .item', '#autocal-points', '#autocal-curve', '#autocal-card button', '#autocal-message',
  '#autocal-advanced-toggle'];

async function api(p, path, method = 'GET') {
  return p.evaluate(async ([u, m]) => (await fetch(`/local/tandemlens/${u}`, { method: m, cache: 'no-store' })).text(),
    [path, method]);
}

// calibration/get, read as the tests need it.
async function report(p = page) {
  const xml = await api(p, 'calibration/get');
  const attr = (el, name) => new RegExp(`<${el} [^>]*\\b${name}='([^']*)'`).exec(xml)?.[1];
  return {
    xml, curve: attr('curve', 'value'), state: attr('run', 'state'), step: Number(attr('run', 'step')),
    of: Number(attr('run', 'of')), reason: attr('run', 'reason') ?? '', proposed: attr('proposed', 'value'),
    accepted: attr('run', 'accepted') === 'yes', points: (xml.match(/<(point|check) /g) ?? []).length,
    skipped: (xml.match(/ skipped='/g) ?? []).length,
  };
}

async function openSettings(p) {
  await p.goto(`${BASE}/local/tandemlens/`);
  await until('the settings to load', async () => (await p.locator('#StartZoom').inputValue()) !== '');
  await p.locator('#link.ok, #link.paused').waitFor({ timeout: 15000 });
}

async function setVisual(zoom) {
  await page.evaluate((z) => fetch(`/vcam/zoom?camera=1&instant=1&zoom=${z}`), zoom);
  await until(`the program to read visual ${zoom}`, async () =>
    (await api(page, 'status')).includes(`visual='${zoom}'`), 15000);
}

// Until the run is no longer running; its report.
async function runEnds(p = page) {
  return until('the run to end', async () => { const r = await report(p); return r.state !== 'running' ? r : null; }, RUN_MS);
}

test('a run started from the page shows its step and both pictures; Cancel puts the visual zoom back and keeps the curve', async () => {
  const curve = '880:1,1500:2100,2100:5200,2900:9999';
  assert.match(await api(page, `calibration/set?value=${curve}`), /<success\/>/);
  await setVisual(1700);
  await openSettings(page);
  const start = page.getByRole('button', { name: 'Calibrate automatically' });
  await until('"Calibrate automatically" enabled', async () => !(await start.isDisabled()));
  await start.click();

  // Progress: the step of its steps, the seconds, both pictures of a step.
  await page.locator('#autocal-step', { hasText: /^Step \d+ of \d+ · \d+ s so far$/ }).waitFor({ timeout: 15000 });
  assert.ok(await start.isDisabled(), 'no second run while one goes on');
  assert.match(await start.getAttribute('title'), /A calibration run goes on/);
  for (const ch of [1, 2]) {
    const img = page.locator(`#autocal-picture-${ch}`);
    await until(`picture ${ch} shown`, () => img.evaluate((el) => Number(el.dataset.step) >= 1 && el.complete && el.naturalWidth > 0), 30000);
  }
  assert.match(await page.locator('#autocal-caption-2').textContent(), /^Thermal, as measured at step \d+$/);
  // The link says the run in words, not as a fault.
  await page.locator('#link.paused', { hasText: /calibrating: step \d+ of \d+, both zooms are the calibration's/ }).waitFor();
  assert.equal(await page.locator('#link.bad').count(), 0);
  // By-hand calibration waits while the run has the zooms.
  assert.match(await page.locator('#calibrate-why').textContent(), /^A calibration run moves both zooms now/);

  // Cancelled in the middle: the visual zoom goes back, nothing is proposed, the curve stays.
  const mid = await report();
  assert.equal(mid.state, 'running', mid.xml);
  await page.getByRole('button', { name: 'Cancel', exact: true }).click();
  await page.locator('#autocal-message.ok', { hasText: 'Cancelled: the visual zoom went back where it was; the curve in force is unchanged.' })
    .waitFor({ timeout: 30000 });
  const after = await report();
  assert.equal(after.state, 'idle', after.xml);
  assert.equal(after.reason, 'cancelled');
  assert.equal(after.proposed, undefined);
  assert.equal(after.curve, curve);
  assert.equal((await cameraState()).visual.target, 1700);
  assert.ok(await page.locator('#autocal-progress').isHidden());
  await page.locator('#link.ok').waitFor({ timeout: 15000 }); // following again
  await until('"Calibrate automatically" enabled again', async () => !(await start.isDisabled()));
  assert.match(await api(page, 'calibration/set?value='), /<success\/>/); // the window maps again
});

test('a page opened or reloaded in the middle of a run picks it up; both pictures side by side, stacked on a phone', async () => {
  await bothSizesAtOnce(async (pages) => {
    await each(pages, openSettings);
    assert.match(await api(page, 'calibration/run', 'POST'), /<success\/>/); // started elsewhere
    await each(pages, async (p, size) => {
      await p.locator('#autocal-step', { hasText: /^Step \d+ of \d+/ }).waitFor({ timeout: 15000 });
      await p.reload();
      const step = p.locator('#autocal-step', { hasText: /^Step \d+ of \d+/ });
      await step.waitFor({ timeout: 15000 });
      const [, k] = /^Step (\d+)/.exec(await step.textContent());
      const now = await report(p);
      assert.ok(now.state === 'running' && Number(k) <= now.step, now.xml);
      for (const ch of [1, 2]) {
        await until(`picture ${ch} after the reload`, () => p.locator(`#autocal-picture-${ch}`)
          .evaluate((el) => Number(el.dataset.step) >= 1 && el.complete && el.naturalWidth > 0), 30000);
      }
      const [a, b] = [await p.locator('#autocal-picture-1').boundingBox(), await p.locator('#autocal-picture-2').boundingBox()];
      if (size === 'phone') assert.ok(b.y >= a.y + a.height, 'stacked on a phone');
      else assert.ok(Math.abs(a.y - b.y) < 1 && b.x >= a.x + a.width, 'side by side');
      assert.deepEqual(await layoutProblems(p, AUTOCAL_PARTS), [], `settings page, run going on, ${size}`);
      await shot(p, `autocal-running-${size}`);
    });
    const [[desktop]] = pages;
    await desktop.getByRole('button', { name: 'Cancel', exact: true }).click();
    await desktop.locator('#autocal-message.ok', { hasText: 'Cancelled' }).waitFor({ timeout: 30000 });
  });
});

test('a run that fails says why and names the skipped points; the snapshot path is refused with the reply\'s words', async () => {
  await openSettings(page);
  await page.getByRole('button', { name: 'Snapshot path (advanced)' }).click();
  const path = page.locator('#SnapshotPath');
  assert.equal(await path.inputValue(), '/vorda-cgi/snapshot.cgi?camera={camera}');
  // A path that leaves the camera's own server: refused, the path in force kept.
  await path.fill('http://elsewhere/{camera}');
  await page.locator('#SnapshotPath-set').click();
  await page.locator('#SnapshotPath-error', { hasText: 'Could not set SnapshotPath to http://elsewhere/{camera}: the path in force stays.' }).waitFor();
  assert.equal(await path.getAttribute('aria-invalid'), 'true');
  assert.match((await report()).xml, /<snapshot path='\/vorda-cgi\/snapshot.cgi\?camera=\{camera\}'\/>/);
  // A path the camera refuses: the run fails on its first snapshot.
  await path.fill('/no/such/snapshot.cgi?camera={camera}');
  await path.press('Enter'); // sets the path, and does not save the form
  await until('the path set', async () => (await report()).xml.includes("path='/no/such/snapshot.cgi?camera={camera}'"));
  assert.equal(await page.locator('#message').textContent(), '');
  try {
    await page.getByRole('button', { name: 'Calibrate automatically' }).click();
    await page.locator('#autocal-title', { hasText: 'The calibration failed' }).waitFor({ timeout: RUN_MS });
    const r = await report();
    assert.equal(r.state, 'failed', r.xml);
    assert.match(await page.locator('#autocal-summary').textContent(), /snapshot was refused \(HTTP 404\)/);
    assert.match(await page.locator('#autocal-summary').textContent(), /Nothing is proposed; the curve in force is unchanged\./);
    const skipped = page.locator('#autocal-points td.skipped');
    assert.equal(await skipped.count(), r.skipped);
    assert.ok(r.skipped >= 1, r.xml);
    assert.match(await skipped.first().textContent(), /^skipped: .*snapshot was refused/);
    assert.ok(await page.locator('#autocal-accept').isHidden());
    const again = page.getByRole('button', { name: 'Start again' });
    await until('Start again enabled', async () => !(await again.isDisabled()));
    assert.deepEqual(await layoutProblems(page, AUTOCAL_PARTS), [], 'settings page, failed run, desktop');
    await shot(page, 'autocal-failed-desktop');
    await page.getByRole('button', { name: 'Discard' }).click();
    await page.locator('#autocal-message.ok', { hasText: 'Discarded' }).waitFor();
    assert.equal((await report()).state, 'idle');
  } finally {
    await path.fill('');
    await page.locator('#SnapshotPath-set').click(); // empty: the default again
    await until('the default path', async () => (await report()).xml.includes("path='/vorda-cgi/snapshot.cgi?camera={camera}'"));
  }
});

test('a whole run: the plot of the mismatch before and after, the points, the proposed curve accepted; at both sizes', async () => {
  await setVisual(1500);
  await bothSizesAtOnce(async (pages) => {
    await each(pages, openSettings);
    const [[desktop]] = pages;
    await desktop.getByRole('button', { name: 'Calibrate automatically' }).click();
    const r = await runEnds(desktop);
    assert.equal(r.state, 'done', `the run ${r.state}: ${r.reason}\n${r.xml}`);
    await each(pages, async (p, size) => {
      await p.locator('#autocal-title', { hasText: /^Proposed curve$/ }).waitFor({ timeout: 15000 });
      // The plot: the ±2 % band, a line before and a line after, a mark per measured point and check.
      assert.equal(await p.locator('#autocal-plot rect.band').count(), 1);
      assert.equal(await p.locator('#autocal-plot polyline.before').count(), 1);
      assert.equal(await p.locator('#autocal-plot polyline.after').count(), 1);
      const marks = await p.locator('#autocal-plot .mark-after, #autocal-plot .mark-check').count();
      assert.equal(marks, r.points - r.skipped);
      assert.equal(await p.locator('#autocal-points tbody tr').count(), r.points);
      assert.equal(await p.locator('#autocal-curve').textContent(),
        `The proposed curve (visual:thermal): ${r.proposed.replaceAll(',', ', ')}.`);
      assert.match(await p.locator('#autocal-summary').textContent(), /^Measured in \d+ s: \d+ points, \d+ checks/);
      assert.deepEqual(await layoutProblems(p, AUTOCAL_PARTS), [], `settings page, run done, ${size}`);
      await p.locator('#autocal-card').scrollIntoViewIfNeeded();
      await shot(p, `autocal-result-${size}`);
      await shotOf(p.locator('#autocal-card'), `autocal-result-card-${size}`);
    });
    assert.equal((await cameraState()).visual.target, 1500, 'the visual zoom went back');

    // Accepted: stored as the curve in force, and the page's curve shows it.
    await desktop.getByRole('button', { name: 'Accept' }).click();
    await desktop.locator('#autocal-message.ok', { hasText: /^Accepted: the curve / }).waitFor();
    const now = await report(desktop);
    assert.equal(now.curve, r.proposed);
    assert.ok(now.accepted);
    await each(pages, async (p) => {
      await p.locator('#autocal-title', { hasText: 'Accepted: the proposed curve is in force' }).waitFor({ timeout: 15000 });
      if (p === desktop)
        await p.locator('#curve-saved', { hasText: `Saved curve, ${r.proposed.split(',').length} points` }).waitFor();
      assert.ok(await p.locator('#autocal-accept').isHidden());
    });
    await desktop.getByRole('button', { name: 'Close' }).click();
    await until('the report dropped', async () => (await report(desktop)).state === 'idle');
    assert.equal((await report(desktop)).curve, r.proposed, 'closing the report keeps the accepted curve');
  });
});
