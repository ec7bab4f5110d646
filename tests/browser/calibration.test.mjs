// Calibration mode on the settings page in a real browser (Debian's Chromium), against a virtual
// camera started as a user starts it: the lenses are moved by hand through the camera's control
// interface, as the operator's hand would, points are taken from the application's readings, and
// the saved curve maps the next visual move. Then the settings file: exported from the page and
// imported on it through the same checks and confirmations as typing the values.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  ARTIFACTS, BASE, cameraState, clickOnReading, context, layoutProblems, page, until, useCamera,
} from './camera.mjs';

useCamera();

const EXAMPLE = '880:1,1500:2100,2100:5200,2900:9999';

async function appStatus(p = page) {
  const xml = await p.evaluate(async () => (await fetch('/local/tandemlens/status', { cache: 'no-store' })).text());
  const attr = (el, name) => new RegExp(`<${el} [^>]*${name}='([^']*)'`).exec(xml)?.[1];
  return { visual: Number(attr('zoom', 'visual')), thermal: Number(attr('zoom', 'thermal')),
    ticks: Number(attr('counters', 'ticks')), mapping: attr('mapping', 'kind'), points: attr('mapping', 'points') ?? '' };
}

async function savedCurve(p = page) {
  const xml = await p.evaluate(async () => (await fetch('/local/tandemlens/calibration/get', { cache: 'no-store' })).text());
  return /<curve value='([^']*)'\/>/.exec(xml)?.[1];
}

// The visual lens moved by hand, and a tick ended after the one that read it: the thermal
// command for it, if any, is sent, and the thermal zoom now stays where a hand puts it.
async function moveVisual(p, zoom) {
  await p.evaluate((z) => fetch(`/vcam/zoom?camera=1&instant=1&zoom=${z}`), zoom);
  let seen = null;
  await until(`the application to take visual zoom ${zoom}`, async () => {
    const s = await appStatus(p);
    if (s.visual !== zoom) return false;
    seen ??= s.ticks;
    return s.ticks >= seen + 2;
  });
}

// The thermal lens moved by hand, and the page showing both readings.
async function matchThermal(p, visual, thermal) {
  await p.evaluate((z) => fetch(`/vcam/zoom?camera=2&instant=1&zoom=${z}`), thermal);
  await p.locator('#cal-thermal', { hasText: new RegExp(`^${thermal}$`) }).waitFor({ timeout: 10000 });
  // Both at once: under load a status poll may come late enough that the readings turn stale
  // ("not known") for a moment between two reads of the page.
  await p.locator('#cal-visual', { hasText: new RegExp(`^${visual}$`) }).waitFor({ timeout: 10000 });
  await p.locator('#cal-thermal', { hasText: new RegExp(`^${thermal}$`) }).waitFor({ timeout: 10000 });
}

async function points(p = page) {
  return p.locator('#points tbody tr').evaluateAll((rows) =>
    rows.map((r) => [...r.querySelectorAll('td')].slice(0, 2).map((td) => td.textContent).join(':')).join(','));
}

async function openSettings(p = page) {
  await p.goto(`${BASE}/local/tandemlens/`);
  await until('the settings to load', async () => (await p.locator('#EndZoom').inputValue()) !== '');
  await p.locator('#curve-saved', { hasNotText: 'not been read' }).waitFor();
  await p.locator('#link.ok').waitFor({ timeout: 10000 });
}

async function openCalibration(p = page) {
  // By the keyboard: the notes above the button come and go with the readings' age, and under
  // load one may move it between the pointer's aim and its press.
  await p.locator('#calibrate-toggle').press('Enter');
  await p.locator('#calibration').waitFor();
  assert.equal(await p.locator('#calibrate-toggle').getAttribute('aria-expanded'), 'true');
}

async function takePoint(p, visual, thermal) {
  await moveVisual(p, visual);
  await matchThermal(p, visual, thermal);
  await clickOnReading(p.locator('#add-point'));
}

const PARTS = ['header h1', 'header p', '#link', 'legend', '.field label', '.field input', '.field button',
  '.field .hint', '.field .error', '.note', '#curve-saved', '#calibrate-toggle', '#readings', '#cal-why',
  '#add-point', '#clear-curve', '#ZoomCurve-error', '#points th', '#points td', '.remove-point',
  '#confirm-text', '#confirm button', 'form > .actions > button', '#message', 'main > p > a'];

test('points taken on site make the curve that the next visual move follows', async () => {
  await openSettings();
  assert.equal(await page.locator('#curve-saved').textContent(), 'No curve is saved: the zoom window maps the zoom.');
  assert.ok(await page.locator('#calibration').isHidden());
  await openCalibration();
  assert.ok(await page.locator('#points').isHidden());
  await page.locator('#points-none').waitFor();

  const sets = [];
  const onRequest = (r) => { if (r.url().includes('settings/set')) sets.push(r.postData()); };
  page.on('request', onRequest);
  for (const p of EXAMPLE.split(',').reverse()) { // any order: the list keeps the visual zooms rising
    const [visual, thermal] = p.split(':').map(Number);
    await takePoint(page, visual, thermal);
    await page.locator('#message', { hasText: `Point ${visual}:${thermal} added; save to apply the curve.` }).waitFor();
  }
  assert.equal(await points(), EXAMPLE);
  assert.match(await page.locator('#curve-edited').textContent(), /not saved yet/);
  assert.deepEqual(sets, [], 'nothing is sent before Save');
  await page.screenshot({ path: path.join(ARTIFACTS, 'calibration-points.png'), fullPage: true });

  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('#message', { hasText: 'Saved ZoomCurve. The new curve applies at the next move of the visual zoom.' }).waitFor();
  assert.deepEqual(sets, [new URLSearchParams({ param: 'ZoomCurve', value: EXAMPLE }).toString()]);
  page.off('request', onRequest);
  assert.equal(await savedCurve(), EXAMPLE);
  await page.locator('#curve-saved', { hasText: `Saved curve, 4 points (visual:thermal): ${EXAMPLE.replaceAll(',', ', ')}.` }).waitFor();
  assert.equal(await page.locator('#curve-edited').textContent(), '');
  assert.ok(await page.locator('#window-unused').isVisible());
  await until('the status to name the curve', async () => (await appStatus()).points === EXAMPLE);

  // The next visual moves follow the curve: between points, and held beyond the last.
  for (const [visual, thermal] of [[1200, 1084], [2500, 7600], [3000, 9999]]) {
    await page.evaluate((z) => fetch(`/vcam/zoom?camera=1&instant=1&zoom=${z}`), visual);
    await until(`thermal ${thermal} for visual ${visual}`, async () => (await cameraState()).last_thermal_command === thermal);
  }
  await page.screenshot({ path: path.join(ARTIFACTS, 'calibration-saved.png'), fullPage: true });
});

test('a point needs current readings and a visual zoom of its own; a curve needs 2 points and a confirm to fall', async () => {
  await openSettings();
  await openCalibration();
  assert.equal(await points(), EXAMPLE, 'the saved curve is listed');

  // A visual zoom that has a point already: refused, with the point it has.
  await moveVisual(page, 1500);
  await matchThermal(page, 1500, 2500);
  await clickOnReading(page.locator('#add-point'));
  assert.equal(await page.locator('#ZoomCurve-error').textContent(),
    'Visual zoom 1500 has a point already (thermal 2100): remove it to take this one, or zoom the visual camera elsewhere.');
  assert.equal(await points(), EXAMPLE);

  // Stale readings: the PTZ interface hangs. The button says why, and a click all the same adds nothing.
  await page.evaluate(() => fetch('/vcam/fault?mode=hang'));
  await until('Add point disabled', () => page.locator('#add-point').isDisabled(), 10000);
  assert.match(await page.locator('#cal-why').textContent(),
    /^The application (has not read|cannot read) the visual zoom .*: “Add point” waits for current readings\.$/);
  assert.equal(await page.locator('#cal-visual').textContent(), 'not known');
  await page.locator('#add-point').evaluate((b) => { b.disabled = false; b.click(); });
  assert.match(await page.locator('#ZoomCurve-error').textContent(), /: a point takes current readings only\.$/);
  assert.equal(await points(), EXAMPLE);
  await page.evaluate(() => fetch('/vcam/fault?mode=none'));
  await until('Add point enabled', async () => !(await page.locator('#add-point').isDisabled()), 30000);

  // Removed down to one point: not saved, nothing sent.
  const sets = [];
  const onRequest = (r) => { if (r.url().includes('settings/set')) sets.push(r.postData()); };
  page.on('request', onRequest);
  for (const v of [880, 2100, 2900]) {
    await page.getByRole('button', { name: `Remove the point at visual zoom ${v}`, exact: true }).click();
    await page.locator('#message', { hasText: `removed; save to apply the curve.` }).waitFor();
  }
  assert.equal(await points(), '1500:2100');
  const save = page.getByRole('button', { name: 'Save', exact: true });
  await save.click();
  assert.equal(await page.locator('#ZoomCurve-error').textContent(), 'A curve needs at least 2 points: add another, or clear the curve.');
  assert.equal(await page.locator('#message').textContent(), 'Nothing was saved: correct the marked fields.');
  assert.deepEqual(sets, []);

  // A thermal zoom that falls along the curve: explained, and saved only when confirmed.
  await takePoint(page, 2000, 900);
  assert.equal(await points(), '1500:2100,2000:900');
  await save.click();
  await page.locator('#confirm').waitFor();
  assert.equal(await page.locator('#confirm-text').textContent(),
    'Along the curve the thermal zoom falls from 2100 to 900 between visual zooms 1500 and 2000: there the thermal ' +
    'camera widens while the visual camera narrows. Save it all the same?');
  await page.locator('#confirm-cancel').click();
  assert.equal(await page.locator('#message').textContent(), 'Nothing was saved.');
  assert.deepEqual(sets, []);
  assert.equal(await savedCurve(), EXAMPLE);
  await save.click();
  await page.locator('#confirm-save').click();
  await page.locator('#message', { hasText: 'Saved ZoomCurve.' }).waitFor();
  assert.equal(await savedCurve(), '1500:2100,2000:900');

  // Reload drops what was not saved; Clear curve and Save go back to the window.
  await takePoint(page, 2600, 9000);
  assert.equal(await points(), '1500:2100,2000:900,2600:9000');
  await page.getByRole('button', { name: 'Reload' }).click();
  await until('the saved points again', async () => (await points()) === '1500:2100,2000:900');
  await page.locator('#clear-curve').click();
  assert.equal(await points(), '');
  await page.locator('#curve-edited', { hasText: 'cleared here but not yet saved' }).waitFor();
  await save.click();
  await page.locator('#message', { hasText: 'Saved ZoomCurve. The zoom window maps the zoom again from the next move of the visual zoom.' }).waitFor();
  assert.equal(await savedCurve(), '');
  await page.locator('#curve-saved', { hasText: 'No curve is saved' }).waitFor();
  assert.ok(await page.locator('#window-unused').isHidden());
  await until('the status to name the window', async () => (await appStatus()).mapping === 'window');
  assert.deepEqual(sets.map((s) => new URLSearchParams(s).get('value')), ['1500:2100,2000:900', '']);
  page.off('request', onRequest);
  // 1890 in the window 880..2900 maps onto 5000.
  await page.evaluate(() => fetch('/vcam/zoom?camera=1&instant=1&zoom=1890'));
  await until('the window\'s target again', async () => (await cameraState()).last_thermal_command === 5000);
});

test('calibration mode is clean on a 390x844 phone and on a desktop, in its busiest states', async () => {
  // Both sizes at once, on the one camera: a page of each, the lenses moved for both together.
  const pages = [];
  const each = (fn) => Promise.all(pages.map(([p, size]) => fn(p, size)));
  try {
    for (const [size, viewport] of [['phone', { width: 390, height: 844 }], ['desktop', { width: 1280, height: 900 }]]) {
      const p = await context.newPage();
      pages.push([p, size]);
      await p.setViewportSize(viewport);
    }
    await each(async (p) => {
      await openSettings(p);
      await openCalibration(p);
    });
    for (const [v, t] of [[880, 1], [1500, 2100], [2100, 5200], [2900, 9999], [3500, 9000]]) await each((p) => takePoint(p, v, t));
    await each(async (p, size) => {
      // An error, the unsaved note and the confirm step at once.
      await clickOnReading(p.locator('#add-point'));
      await p.locator('#ZoomCurve-error', { hasText: 'has a point already' }).waitFor();
      assert.deepEqual(await layoutProblems(p, PARTS), [], `calibration with an error, ${size}`);
      await p.getByRole('button', { name: 'Save', exact: true }).click();
      await p.locator('#confirm').waitFor();
      assert.deepEqual(await layoutProblems(p, PARTS), [], `calibration, confirm step, ${size}`);
      await p.screenshot({ path: path.join(ARTIFACTS, `calibration-${size}.png`), fullPage: true });
      await p.locator('#confirm-cancel').click();
    });
    // Stale readings.
    await each((p) => p.evaluate(() => fetch('/vcam/fault?mode=hang')));
    await each(async (p, size) => {
      await until('Add point disabled', () => p.locator('#add-point').isDisabled(), 10000);
      assert.deepEqual(await layoutProblems(p, PARTS), [], `calibration, stale readings, ${size}`);
      await p.screenshot({ path: path.join(ARTIFACTS, `calibration-stale-${size}.png`), fullPage: true });
    });
    await each((p) => p.evaluate(() => fetch('/vcam/fault?mode=none')));
    await each((p) => until('Add point enabled', async () => !(await p.locator('#add-point').isDisabled()), 30000));
  } finally {
    for (const [p] of pages) await p.close();
  }
});

// The settings as settings/get reports them, by name.
async function storedSettings(p = page) {
  const xml = await p.evaluate(async () => (await fetch('/local/tandemlens/settings/get', { cache: 'no-store' })).text());
  return Object.fromEntries([...xml.matchAll(/<param name='([^']*)' value='([^']*)'\/>/g)].map((m) => [m[1], m[2]]));
}

// Settings stored as a script stores them, one settings/set each.
async function storeSettings(pairs, p = page) {
  await p.evaluate(async (ps) => {
    for (const [param, value] of ps) {
      const r = await fetch('/local/tandemlens/settings/set', { method: 'POST', body: new URLSearchParams({ param, value }) });
      const text = await r.text();
      if (!text.includes('<success/>')) throw new Error(`${param}=${value}: ${text}`);
    }
  }, pairs);
}

// A file chosen through the page's Import button.
async function importFile(name, text, p = page) {
  const [chooser] = await Promise.all([p.waitForEvent('filechooser'), p.locator('#import').click()]);
  await chooser.setFiles({ name, mimeType: 'application/json', buffer: Buffer.from(text) });
}

const TRAVEL_PARTS = [...PARTS, '#travel h2', '#travel button', '#travel-message', '#import-what',
  '#import-changes li', '#import-warnings'];

test('the settings page exports the settings that travel and imports them through the same checks and confirmations', async () => {
  await openSettings();
  // The camera to copy from: a window and a curve of its own.
  await storeSettings([['StartZoom', '1000'], ['EndZoom', '3000'], ['ZoomCurve', EXAMPLE]]);
  await openSettings();
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#export').click()]);
  assert.equal(download.suggestedFilename(), 'tandemlens-settings.json');
  const text = fs.readFileSync(await download.path(), 'utf8');
  const file = JSON.parse(text);
  const user = (await storedSettings()).PTZUsername;
  assert.equal(file.application, 'tandemlens');
  assert.match(file.version, /^\d+\.\d+\.\d+$/);
  assert.deepEqual(file.settings, { StartZoom: 1000, EndZoom: 3000, ZoomCurve: EXAMPLE, PTZUsername: user });
  assert.ok(!/password/i.test(text), text);
  await page.locator('#travel-message.ok', { hasText: 'Exported the saved settings as tandemlens-settings.json, without the password.' }).waitFor();

  // The next camera of the model, as its installer finds it.
  await storeSettings([['StartZoom', '880'], ['EndZoom', '2900'], ['ZoomCurve', '']]);
  await openSettings();
  const sent = [];
  const onRequest = (r) => {
    if (r.url().includes('settings/set')) sent.push(`set ${r.postData()}`);
    if (r.url().includes('settings/import')) sent.push(new URLSearchParams(r.postData()).get('preview') === '1' ? 'preview' : 'import');
  };
  page.on('request', onRequest);
  const unchanged = async () => {
    const s = await storedSettings();
    assert.deepEqual([s.StartZoom, s.EndZoom, s.PTZUsername, s.PTZPassword, await savedCurve()], ['880', '2900', user, '*****', '']);
  };

  // Files that are wrong: what is wrong is said, and nothing is stored.
  const refused = [
    ['other.json', JSON.stringify({ ...file, application: 'otherlens' }),
      'Nothing was imported from other.json: application is "otherlens": the settings of another application.'],
    ['bad.json', JSON.stringify({ ...file, settings: { ...file.settings, StartZoom: 0, PTZPassword: 'x' } }),
      'Nothing was imported from bad.json: PTZPassword is in it: a settings file never holds the password, which is ' +
      'set on each camera; StartZoom is 0, outside 1 to 9999.'],
    ['big.json', text + ' '.repeat(5000),
      `Nothing was imported: big.json is ${text.length + 5000} bytes, and a settings file is at most 4096.`],
    ['notes.txt', 'StartZoom=1000', /^Nothing was imported from notes\.txt: The file is not JSON: /],
  ];
  for (const [name, content, said] of refused) {
    await importFile(name, content);
    await page.locator('#travel-message.error', { hasText: said }).waitFor();
    assert.ok(await page.locator('#import-confirm').isHidden());
    await unchanged();
  }

  // A window that runs downwards and a curve that falls: the warnings typing them gives, then a cancel.
  await importFile('odd.json', JSON.stringify({ ...file, settings: { StartZoom: 3000, EndZoom: 1000, ZoomCurve: '1500:2100,2000:900' } }));
  await page.locator('#import-confirm').waitFor();
  assert.deepEqual(await page.locator('#import-changes li').allTextContents(), ['Start zoom: 880 → 3000',
    'End zoom: 2900 → 1000', 'Calibration curve: none (the zoom window maps) → 1500:2100, 2000:900']);
  assert.equal(await page.locator('#import-warnings').textContent(),
    'Start zoom 3000 is above end zoom 1000: the thermal zoom then no longer follows. It stays at its widest (1) for ' +
    'every visual zoom up to 1000, and jumps to its narrowest (9999) above it. Along the curve the thermal zoom falls ' +
    'from 2100 to 900 between visual zooms 1500 and 2000: there the thermal camera widens while the visual camera ' +
    'narrows. Import it all the same?');
  assert.equal(await page.locator('#import-save').textContent(), 'Import anyway');
  // Clean on a phone, the confirm step open.
  await page.setViewportSize({ width: 390, height: 844 });
  assert.deepEqual(await layoutProblems(page, TRAVEL_PARTS), [], 'the import confirm step on a phone');
  await page.screenshot({ path: path.join(ARTIFACTS, 'settings-import-phone.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.locator('#import-cancel').click();
  assert.equal(await page.locator('#travel-message').textContent(), 'Nothing was imported.');
  await unchanged();

  // The exported file: what it changes is shown first, and stored once confirmed.
  await importFile('tandemlens-settings.json', text);
  await page.locator('#import-confirm').waitFor();
  assert.match(await page.locator('#import-what').textContent(),
    /^Importing tandemlens-settings\.json \(version \d+\.\d+\.\d+\) changes these settings; the password stays as it is\.$/);
  assert.deepEqual(await page.locator('#import-changes li').allTextContents(), ['Start zoom: 880 → 1000',
    'End zoom: 2900 → 3000', `Calibration curve: none (the zoom window maps) → ${EXAMPLE.replaceAll(',', ', ')}`]);
  assert.equal(await page.locator('#import-warnings').textContent(), '');
  await unchanged();
  await page.locator('#import-save').click();
  await page.locator('#travel-message.ok', { hasText: 'Imported StartZoom, EndZoom, ZoomCurve from tandemlens-settings.json. ' +
    'The new window and curve apply at the next move of the visual zoom.' }).waitFor();
  page.off('request', onRequest);
  assert.deepEqual(sent, ['preview', 'preview', 'preview', 'preview', 'preview', 'import'],
    'each file checked by the application first, stored only once confirmed, never a setting at a time');
  const s = await storedSettings();
  assert.deepEqual([s.StartZoom, s.EndZoom, s.PTZUsername, s.PTZPassword, await savedCurve()], ['1000', '3000', user, '*****', EXAMPLE]);
  await until('the fields to show what was imported', async () =>
    (await page.locator('#StartZoom').inputValue()) === '1000' && (await page.locator('#EndZoom').inputValue()) === '3000');
  await page.locator('#curve-saved', { hasText: `Saved curve, 4 points (visual:thermal): ${EXAMPLE.replaceAll(',', ', ')}.` }).waitFor();
  // The imported curve maps the next visual move.
  await page.evaluate(() => fetch('/vcam/zoom?camera=1&instant=1&zoom=1200'));
  await until('thermal 1084 for visual 1200', async () => (await cameraState()).last_thermal_command === 1084);
});

test('a point takes settled readings only, and a camera too slow for current readings is named', async () => {
  await openSettings();
  await openCalibration();
  await moveVisual(page, 2200);
  await matchThermal(page, 2200, 3000);

  // The thermal lens on its way across its range (3000 positions a second): two readings differ.
  await page.evaluate(() => fetch('/vcam/zoom?camera=2&zoom=9999'));
  // All at once, from one look at the page: between two polls nothing changes.
  const shows = (whys) => page.evaluate((res) => res.every(([id, re]) =>
    new RegExp(re).test(document.getElementById(id).textContent)) && document.getElementById('add-point').disabled, whys);
  await until('the readings to say a lens is moving', () => shows([
    ['cal-why', '^A lens is moving \\(visual 2200 then 2200, thermal \\d+ then \\d+\\): “Add point” waits until two readings agree\\.$'],
    ['cal-thermal', '^\\d+, settling$'], ['cal-visual', '^2200, settling$']]), 10000);
  // At rest: the point it takes is where the lens stopped.
  await page.locator('#cal-thermal', { hasText: /^9999$/ }).waitFor({ timeout: 10000 });
  await clickOnReading(page.locator('#add-point'));
  await page.locator('#message', { hasText: 'Point 2200:9999 added' }).waitFor();
  assert.deepEqual((await points()).split(',').filter((p) => p.startsWith('2200:')), ['2200:9999']);

  // Replies of 3 s: ticks go on, too far apart for a current reading, and the page says so.
  await page.evaluate(() => fetch('/vcam/fault?mode=slow&seconds=3'));
  try {
    await until('the page to say the camera is too slow', () => shows([
      ['cal-why', '^The camera answers too slowly for current readings: the application reads the zooms every ' +
        '\\d+\\.\\d s, and a reading is current for 2 s: “Add point” waits for current readings\\.$'],
      ['calibrate-why', '^The camera answers too slowly'], ['cal-thermal', '^not known$']]), 40000);
    await page.screenshot({ path: path.join(ARTIFACTS, 'calibration-too-slow.png'), fullPage: true });
  } finally {
    await page.evaluate(() => fetch('/vcam/fault?mode=none'));
  }
  await until('Add point enabled', async () => !(await page.locator('#add-point').isDisabled()), 30000);
  await page.getByRole('button', { name: 'Reload' }).click();
});
