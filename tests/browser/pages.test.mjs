// The camera page and the application's settings page in a real browser (Debian's Chromium),
// against a virtual camera started as a user starts it. Every state at both screen sizes is
// states.test.mjs's, with a camera of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  ARTIFACTS, BASE, CAMERA_PARTS, SETTINGS_PARTS, account, cam, cameraState, clickOnReading, context, layoutProblems,
  page, setFault, until, useCamera, waitTicks,
} from './camera.mjs';

useCamera();

test('the camera page shows the thermal zoom following the visual slider', async () => {
  await page.goto(`${BASE}/`);
  assert.equal(new URL(page.url()).pathname, '/vcam/');
  await page.locator('#app-state', { hasText: /^following$/ }).waitFor();
  await page.locator('#zoom-slider').fill('1890');
  await page.locator('#thermal-value', { hasText: /^5000$/ }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#visual-value').textContent(), '1890');
  assert.equal(await page.locator('#target-value').textContent(), '5000');
  await page.locator('#log', { hasText: 'Initializing PTZ library' }).waitFor();
  await page.locator('#app-why', { hasText: 'Thermal zoom 5000 is the target of visual zoom 1890' }).waitFor();
  assert.equal(await page.locator('#window-value').textContent(), '880–2900');
  // The plot has drawn the move: a state poll answered after the figures above were shown.
  await page.waitForResponse((r) => r.url().endsWith('/vcam/state'));
  await page.screenshot({ path: path.join(ARTIFACTS, 'camera-page.png'), fullPage: true });
});

test('the settings page changes the zoom window and the next mapping follows it', async () => {
  await page.goto(`${BASE}/local/tandemlens/`);
  const start = page.locator('#StartZoom');
  await until('the settings to load', async () => (await start.inputValue()) === '880');
  assert.equal(await page.locator('#EndZoom').inputValue(), '2900');
  assert.equal(await page.locator('#PTZUsername').inputValue(), 'operator');
  assert.equal(await page.locator('#PTZPassword').inputValue(), '');
  await page.locator('#password-state', { hasText: 'A password is stored' }).waitFor();
  assert.ok(!(await page.content()).includes(account('operator').password), 'password shown');

  await start.fill('1000');
  await page.locator('#EndZoom').fill('2000');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('#message', { hasText: 'Saved StartZoom, EndZoom.' }).waitFor();
  await page.getByRole('button', { name: 'Reload' }).click();
  await until('the new window', async () => (await start.inputValue()) === '1000');
  assert.equal(await page.locator('#EndZoom').inputValue(), '2000');
  await page.screenshot({ path: path.join(ARTIFACTS, 'settings-page.png'), fullPage: true });

  // 1500 maps to 3069 with the old window, to 5000 with the new one.
  await page.evaluate(() => fetch('/vcam/zoom?camera=1&zoom=1500'));
  await until('the thermal command for the new window',
    async () => (await cameraState()).last_thermal_command === 5000);
});

test('the settings page shows why a change failed', async () => {
  // A parameter the store no longer declares cannot be written.
  const store = path.join(cam, 'parameters.ini');
  fs.writeFileSync(store, fs.readFileSync(store, 'utf8').replace(/^EndZoom=.*\n/m, ''));
  await page.goto(`${BASE}/local/tandemlens/`);
  await until('the settings to load', async () => (await page.locator('#StartZoom').inputValue()) === '1000');
  await page.locator('#EndZoom').fill('2100');
  await page.getByRole('button', { name: 'Save' }).click();
  const message = page.locator('#message.error');
  await message.waitFor();
  assert.equal(await message.textContent(), 'Could not set EndZoom to 2100');
  await page.screenshot({ path: path.join(ARTIFACTS, 'settings-error.png'), fullPage: true });
});

// ---- The link's state, validation, and the phone layout ----

async function settingsPage() {
  await page.goto(`${BASE}/local/tandemlens/`);
  await until('the settings to load', async () => (await page.locator('#EndZoom').inputValue()) !== '');
}

test('both pages say why the thermal zoom does not follow', async () => {
  // A wrong password saved on the settings page shows there at once, with its cause.
  await settingsPage();
  await page.locator('#PTZPassword').fill('not-the-password');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('#message', { hasText: 'Saved PTZPassword.' }).waitFor();
  const link = page.locator('#link.bad');
  await link.waitFor({ timeout: 5000 });
  assert.match(await link.textContent(),
    /refuses the account operator \(HTTP 401\), or the camera has locked it after repeated refusals: check the user name and password above; a camera may keep an account locked for minutes\. It asks again at /);
  await page.screenshot({ path: path.join(ARTIFACTS, 'settings-401.png'), fullPage: true });

  await page.goto(`${BASE}/vcam/`);
  await page.locator('#app-state', { hasText: 'not following' }).waitFor();
  await page.locator('#app-why', {
    hasText: 'the PTZ interface refuses the account operator (HTTP 401), or the camera has locked it after ' +
      'repeated refusals: check the PTZ user name and password in Settings; a camera may keep an account ' +
      'locked for minutes',
  }).waitFor();
  assert.equal(await page.locator('#link').textContent(), 'not following');
  await page.screenshot({ path: path.join(ARTIFACTS, 'camera-401.png'), fullPage: true });

  // The right password again: following.
  await settingsPage();
  await page.locator('#PTZPassword').fill(account('operator').password);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('#link.ok').waitFor({ timeout: 5000 });

  // A PTZ interface that hangs.
  await setFault('hang');
  await page.locator('#link-why', { hasText: 'does not answer within its time-out' }).waitFor({ timeout: 25000 });
  await page.goto(`${BASE}/vcam/`);
  await page.locator('#app-why', { hasText: 'the PTZ interface does not answer within its time-out' }).waitFor();
  await page.locator('#fault-what', { hasText: 'Requests are taken and never answered.' }).waitFor();
  await page.screenshot({ path: path.join(ARTIFACTS, 'camera-hang.png'), fullPage: true });
  await setFault('none');
  await page.locator('#app-state', { hasText: /^following$/ }).waitFor({ timeout: 10000 });
});

test('the camera page has a button for each row of the camera\'s fault table, and says what it does', async () => {
  await page.goto(`${BASE}/vcam/`);
  const table = await page.evaluate(async () => (await fetch('/vcam/faults', { cache: 'no-store' })).json());
  assert.ok(table.length > 1 && table[0].name === 'none', JSON.stringify(table));
  await until('the fault buttons', async () => (await page.locator('#faults label').count()) > 0);
  const buttons = await page.locator('#faults label').evaluateAll((labels) => labels.map((l) =>
    ({ name: l.querySelector('input[type=radio]').value, meaning: l.title, text: l.textContent })));
  assert.deepEqual(buttons, table.map((f) => ({ name: f.name, meaning: f.meaning, text: f.name })));

  // A button sets its fault, and the line below says what it does.
  const cut = table.find((f) => f.name === 'cut');
  await page.locator('#faults label', { hasText: /^cut$/ }).click();
  await until('the fault cut', async () => (await cameraState()).fault === 'cut');
  await page.locator('#fault-value', { hasText: /^cut$/ }).waitFor();
  assert.equal(await page.locator('#fault-what').textContent(), cut.meaning);
  assert.ok(await page.locator('#fault-parameter-row').isHidden(), 'cut has no N to set');
  // A fault with an N: the page shows the N in force and sets another, as the API does.
  await page.locator('#faults label', { hasText: /^churn$/ }).click();
  await page.locator('#fault-parameter-name', { hasText: /^requests$/ }).waitFor();
  assert.equal(await page.locator('#fault-parameter').inputValue(), '3');
  await page.locator('#fault-parameter').fill('7');
  await page.locator('#fault-parameter').blur(); // a change, as a user's leaving the field
  await until('churn after 7 requests', async () => {
    const st = await cameraState();
    return st.fault === 'churn' && st.fault_parameter === 7;
  });
  await page.locator('#faults label', { hasText: /^none$/ }).click();
  await until('no fault', async () => (await cameraState()).fault === 'none');
  await page.locator('#app-state', { hasText: /^following$/ }).waitFor({ timeout: 10000 });
});

test('the camera page words a cause as the application does, and plainly without its texts', async () => {
  // Without the application's causes.js (a camera without the application, or an older one).
  await page.route('**/causes.js', (route) => route.abort());
  await page.goto(`${BASE}/vcam/`);
  await setFault('unavailable');
  await page.locator('#app-why', { hasText: 'The PTZ interface fails (http-503).' }).waitFor({ timeout: 10000 });
  await page.unroute('**/causes.js');
  await page.goto(`${BASE}/vcam/`);
  await page.locator('#app-why', { hasText: 'The PTZ interface answers HTTP 503 instead of a position.' })
    .waitFor({ timeout: 10000 });
  await settingsPage();
  await page.locator('#link-why', { hasText: 'The PTZ interface answers HTTP 503 instead of a position.' })
    .waitFor({ timeout: 10000 });
  await setFault('none');
  await page.locator('#link.ok').waitFor({ timeout: 10000 });
});

test('the settings page checks each zoom and asks before an inverted window', async () => {
  await settingsPage();
  const sets = [];
  const onRequest = (r) => { if (r.url().includes('settings/set')) sets.push(r.url()); };
  page.on('request', onRequest);
  const save = page.getByRole('button', { name: 'Save', exact: true });
  const cases = [
    ['abc', '"abc" is not a whole number: enter one from 1 to 9999.'],
    ['12.5', '"12.5" is not a whole number: enter one from 1 to 9999.'],
    ['0', '0 is outside 1 to 9999.'],
    ['10000', '10000 is outside 1 to 9999.'],
    ['', 'Enter a whole number from 1 to 9999.'],
  ];
  for (const [value, says] of cases) {
    await page.locator('#StartZoom').fill(value);
    await save.click();
    assert.equal(await page.locator('#StartZoom-error').textContent(), says, `StartZoom ${value}`);
    assert.equal(await page.locator('#message').textContent(), 'Nothing was saved: correct the marked fields.');
  }
  assert.deepEqual(sets, [], 'nothing may be sent while a field is wrong');

  // A valid value: saved; typing again takes the stale message away.
  await page.locator('#StartZoom').fill('1100');
  await save.click();
  await page.locator('#message', { hasText: 'Saved StartZoom. The new window applies at the next move of the visual zoom.' }).waitFor();
  assert.equal(await page.locator('#StartZoom-error').textContent(), '');
  await page.locator('#StartZoom').fill('11x');
  assert.equal(await page.locator('#message').textContent(), '');

  // A start above the end: explained, and saved only when confirmed.
  const end = await page.locator('#EndZoom').inputValue();
  await page.locator('#StartZoom').fill('5000');
  await save.click();
  const confirm = page.locator('#confirm');
  await confirm.waitFor();
  assert.match(await page.locator('#confirm-text').textContent(),
    new RegExp(`Start zoom 5000 is above end zoom ${end}: .*stays at its widest \\(1\\) for every visual zoom up to ${end}, and jumps to its narrowest \\(9999\\) above it`));
  await page.screenshot({ path: path.join(ARTIFACTS, 'settings-confirm.png'), fullPage: true });
  const before = sets.length;
  await page.locator('#confirm-cancel').click();
  assert.equal(await page.locator('#message').textContent(), 'Nothing was saved.');
  assert.equal(sets.length, before);
  await save.click();
  await page.locator('#confirm-save').click();
  await page.locator('#message', { hasText: 'Saved StartZoom.' }).waitFor();
  assert.ok(await confirm.isHidden());
  const xml = await page.evaluate(async () => (await fetch('settings/get')).text());
  assert.match(xml, /<param name='StartZoom' value='5000'\/>/);

  // The calibration action takes the visual zoom the application read last.
  await page.locator('#StartZoom').fill('880');
  await save.click();
  await page.locator('#message', { hasText: 'Saved StartZoom.' }).waitFor();
  await page.evaluate(() => fetch('/vcam/zoom?camera=1&instant=1&zoom=1234'));
  await page.locator('#visual-now', { hasText: '1234' }).waitFor({ timeout: 5000 });
  await clickOnReading(page.locator('.use-visual[data-field="StartZoom"]'));
  assert.equal(await page.locator('#StartZoom').inputValue(), '1234');
  page.off('request', onRequest);
});

test('a field typed in while the settings are read back keeps what was typed', async () => {
  await settingsPage();
  const stored = async () => (await page.evaluate(async () => (await fetch('settings/get')).text()))
    .match(/name='StartZoom' value='(\d+)'/)[1];
  const setStart = (value) => page.evaluate(async (v) => (await fetch('settings/set',
    { method: 'POST', body: new URLSearchParams({ param: 'StartZoom', value: v }) })).text(), value);
  const start = await stored();
  const changed = String(Number(start) + 1);
  assert.match(await setStart(changed), /<success/);
  // The reading is held at the camera's door until the typing is done; the start zoom, not typed
  // in, shows when it has been read.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/settings/get', async (route) => { await held; await route.continue(); });
  await page.locator('#reload').click();
  await page.locator('#EndZoom').fill('4321');
  await page.locator('#PTZUsername').fill('');
  release();
  await until('the reading to be shown', async () => (await page.locator('#StartZoom').inputValue()) === changed);
  await page.unroute('**/settings/get');
  assert.equal(await page.locator('#EndZoom').inputValue(), '4321', 'what was typed stays');
  assert.equal(await page.locator('#PTZUsername').inputValue(), '', 'emptied by hand, it stays empty');
  // A reading asked for afterwards shows the stored values again.
  assert.match(await setStart(start), /<success/);
  await page.locator('#reload').click();
  await until('the stored values', async () => (await page.locator('#StartZoom').inputValue()) === start);
  assert.notEqual(await page.locator('#EndZoom').inputValue(), '4321');
  assert.notEqual(await page.locator('#PTZUsername').inputValue(), '');
});

test('both pages are clean on a 390x844 phone screen and on a desktop', async () => {
  for (const [name, size] of [['phone', { width: 390, height: 844 }], ['desktop', { width: 1280, height: 900 }]]) {
    const p = await context.newPage();
    await p.setViewportSize(size);
    await p.goto(`${BASE}/vcam/`);
    await p.locator('#app-state', { hasText: /^(following|catching up)$/ }).waitFor();
    await p.locator('#log', { hasText: 'Initializing PTZ library' }).waitFor();
    await p.locator('#window-value', { hasText: '–' }).waitFor();
    await p.locator('#events-now', { hasText: ': active since' }).waitFor(); // the events poll's first reply
    assert.deepEqual(await layoutProblems(p, CAMERA_PARTS), [], `camera page, ${name}`);
    await p.screenshot({ path: path.join(ARTIFACTS, `camera-${name}.png`), fullPage: true });

    await p.goto(`${BASE}/local/tandemlens/`);
    await until('the settings to load', async () => (await p.locator('#EndZoom').inputValue()) !== '');
    await p.locator('#link.ok').waitFor();
    // The busiest state: a field's error and the confirm step.
    await p.locator('#StartZoom').fill('abc');
    await p.getByRole('button', { name: 'Save', exact: true }).click();
    assert.deepEqual(await layoutProblems(p, SETTINGS_PARTS), [], `settings page with an error, ${name}`);
    await p.locator('#StartZoom').fill('9000');
    await p.getByRole('button', { name: 'Save', exact: true }).click();
    await p.locator('#confirm').waitFor();
    assert.deepEqual(await layoutProblems(p, SETTINGS_PARTS), [], `settings page, confirm step, ${name}`);
    await p.screenshot({ path: path.join(ARTIFACTS, `settings-${name}.png`), fullPage: true });
    await p.locator('#confirm-cancel').click();
    await p.close();
  }
});

test('the camera page dims its values and disables its controls while the camera is unreachable', async () => {
  await page.goto(`${BASE}/vcam/`);
  await page.locator('#app-state', { hasText: /^(following|catching up)$/ }).waitFor();
  await page.route('**/vcam/state', (route) => route.abort());
  await page.locator('#link', { hasText: 'camera not reachable' }).waitFor();
  assert.ok(await page.evaluate(() => document.body.classList.contains('offline')));
  assert.ok(await page.locator('#zoom-slider').isDisabled());
  assert.ok(await page.locator('button[data-scenario="sweep"]').isDisabled());
  await page.screenshot({ path: path.join(ARTIFACTS, 'camera-unreachable.png'), fullPage: true });
  await page.unroute('**/vcam/state');
  await page.locator('#app-state', { hasText: /^(following|catching up)$/ }).waitFor();
  assert.ok(!(await page.locator('#zoom-slider').isDisabled()));
});

// The version the package's manifest names.
function packageVersion() {
  const manifest = fs.readFileSync(path.join(process.env.PACKAGE_DIR, 'manifest.ini'), 'utf8');
  return /^version=(.*)$/m.exec(manifest)[1];
}

test('the hand-over switch pauses following on both pages and resumes it; the settings page shows the version', async () => {
  await page.evaluate(() => fetch('/vcam/zoom?camera=1&zoom=1200&instant=1'));
  await settingsPage();
  await page.locator('#version', { hasText: `Version ${packageVersion()}` }).waitFor();
  await page.locator('#link.ok').waitFor({ timeout: 10000 });
  // Following visual zoom 1200: the program has read it and its target is the last command.
  const before = await until('the thermal zoom to follow visual zoom 1200', async () => {
    const text = await page.evaluate(async () => (await fetch('status', { cache: 'no-store' })).text());
    const s = await cameraState();
    const target = /target='(\d+)'/.exec(text)?.[1];
    return text.includes("visual='1200'") && Number(target) === s.last_thermal_command ? s : null;
  });

  const pause = page.getByRole('switch', { name: 'Pause following' });
  await pause.check();
  await page.locator('#pause-message.ok', { hasText: 'Following paused' }).waitFor();
  await page.locator('#link.paused', { hasText: 'following is paused' }).waitFor({ timeout: 5000 });
  assert.equal(await pause.isChecked(), true);
  // Read, never commanded: the visual zoom moves, the thermal zoom is left alone.
  await page.evaluate(() => fetch('/vcam/zoom?camera=1&zoom=1800&instant=1'));
  await waitTicks(3);
  assert.equal((await cameraState()).thermal_commands, before.thermal_commands);
  for (const [name, size] of [['phone', { width: 390, height: 844 }], ['desktop', { width: 1280, height: 900 }]]) {
    await page.setViewportSize(size);
    assert.deepEqual(await layoutProblems(page, SETTINGS_PARTS), [], `settings page, paused, ${name}`);
    await page.screenshot({ path: path.join(ARTIFACTS, `settings-paused-${name}.png`), fullPage: true });
  }

  await page.goto(`${BASE}/vcam/`);
  await page.locator('#app-state', { hasText: /^paused$/ }).waitFor();
  assert.equal(await page.locator('#link').textContent(), 'paused');
  await page.locator('#app-why', { hasText: 'Following is paused in Settings: the application reads both zooms (visual 1800' }).waitFor();
  await page.locator('#events-now', { hasText: 'inactive since' }).waitFor();
  assert.match(await page.locator('#events-now').textContent(), /following is paused/);
  await page.locator('#log', { hasText: 'Following paused' }).waitFor();
  await page.locator('#log-cause.paused', { hasText: 'following is paused' }).waitFor();
  assert.deepEqual(await layoutProblems(page, CAMERA_PARTS), [], 'camera page, paused, desktop');
  await page.screenshot({ path: path.join(ARTIFACTS, 'camera-paused.png'), fullPage: true });
  assert.equal((await cameraState()).thermal_commands, before.thermal_commands);

  // The switch shows the pause on a page opened afresh; resuming follows at the next tick.
  await settingsPage();
  await until('the switch to show the pause', () => pause.isChecked());
  await pause.uncheck();
  await page.locator('#pause-message.ok', { hasText: 'Following resumed' }).waitFor();
  await page.locator('#link.ok').waitFor({ timeout: 5000 });
  await until('the thermal zoom to follow visual zoom 1800', async () => (await cameraState()).thermal_commands > before.thermal_commands);
  await page.goto(`${BASE}/vcam/`);
  await page.locator('#app-state', { hasText: /^(following|catching up)$/ }).waitFor();
});
