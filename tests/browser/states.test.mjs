// Every state of the camera page and the settings page at both screen sizes, in a real browser
// (Debian's Chromium), against a virtual camera started as a user starts it: the log, the window,
// the camera down, a save's outcome.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BASE, CAMERA_PARTS, QUIET_PAGE, SETTINGS_PARTS, account, atBothSizes, bothSizesAtOnce, clickOnReading, each,
  layoutProblems, onScreen, page, setFault, shot, until, useCamera,
} from './camera.mjs';

useCamera({ at: QUIET_PAGE }); // the shared page sets faults and reads settings beside a test's own pages

async function post(p, name, value) {
  return p.evaluate(async ([n, v]) => (await fetch('/local/tandemlens/settings/set',
    { method: 'POST', body: new URLSearchParams({ param: n, value: v }) })).text(), [name, value]);
}

async function storedSettings(p) {
  const xml = await p.evaluate(async () => (await fetch('/local/tandemlens/settings/get', { cache: 'no-store' })).text());
  return Object.fromEntries([...xml.matchAll(/<param name='([^']*)' value='([^']*)'\/>/g)].map((m) => [m[1], m[2]]));
}

test('the camera page collapses repeated log lines, marks errors and pins the cause above the log', async () => {
  await bothSizesAtOnce(async (pages) => {
    await each(pages, async (p) => {
      await p.goto(`${BASE}/vcam/`);
      await p.locator('#app-state', { hasText: /^(following|catching up)$/ }).waitFor();
      assert.ok(await p.locator('#log-cause').isHidden(), 'no cause pinned while following');
    });
    // The program logs a fault once; the repeats come from a request without its value, sent three
    // times over: an error line each time.
    const [[first]] = pages;
    for (let i = 0; i < 3; i++) {
      await first.evaluate(async () => (await fetch('/local/tandemlens/settings/set',
        { method: 'POST', body: new URLSearchParams({ param: 'StartZoom' }) })).text());
    }
    await setFault('garbage');
    try {
      await each(pages, async (p, size) => {
        // The repeats of one line: one row with a count, marked as an error.
        const row = p.locator('#log .line', { hasText: 'param or value is missing' }).last();
        await until('a count on the repeated line', async () =>
          Number(((await row.locator('.count').textContent().catch(() => '')) || '').replace(/\D/g, '')) >= 3);
        assert.match(await row.textContent(), /api_settings_set: param or value is missing ×\d+$/);
        assert.ok(await row.evaluate((el) => el.classList.contains('error')), 'the error line stands out');
        // The fault's own line is logged once, as an error too.
        const fault = p.locator('#log .line', { hasText: 'Failed to parse PTZ position' });
        await fault.first().waitFor();
        assert.equal(await fault.count(), 1);
        assert.ok(await fault.evaluate((el) => el.classList.contains('error')));
        const rows = await p.locator('#log .line').evaluateAll((els) => els.map((el) => el.childNodes[1].textContent));
        for (let i = 1; i < rows.length; i++) assert.notEqual(rows[i], rows[i - 1], `row ${i} repeats the one before it`);
        // A line the program logs at information priority is not marked.
        const init = p.locator('#log .line', { hasText: 'Initializing PTZ library' }).first();
        assert.ok(!(await init.evaluate((el) => el.classList.contains('error'))));
        // The cause stays above the log, in view, while it lasts.
        const pin = p.locator('#log-cause');
        await pin.waitFor();
        assert.match(await pin.textContent(), /the PTZ interface answers with replies that are not positions\.$/);
        const [pinBox, logBox] = [await pin.boundingBox(), await p.locator('#log').boundingBox()];
        assert.ok(pinBox.y + pinBox.height <= logBox.y, 'the cause is above the log');
        assert.deepEqual(await layoutProblems(p, [...CAMERA_PARTS, '#log-cause']), [], `camera page, log repeats, ${size}`);
        await shot(p, `camera-log-${size}`);
      });
    } finally {
      await setFault('none'); // the next tests start from a working camera, this one passed or not
    }
    await each(pages, async (p) => {
      await p.locator('#log-cause').waitFor({ state: 'hidden', timeout: 10000 });
      await p.locator('#app-state', { hasText: /^following$/ }).waitFor({ timeout: 10000 });
    });
  });
});

test('the camera page says what an empty or reversed window does, never "following"', async () => {
  const was = await storedSettings(page);
  const end = Number(was.EndZoom);
  // Both sizes at once: each page posts the same window, and both show it.
  const postFromEach = async (pages, value) => {
    for (const [p] of pages) assert.match(await post(p, 'StartZoom', value), /success/);
  };
  try {
    await bothSizesAtOnce(async (pages) => {
      await each(pages, async (p) => {
        await p.goto(`${BASE}/vcam/`);
        await p.locator('#app-state', { hasText: /^(following|catching up)$/ }).waitFor();
      });
      await postFromEach(pages, String(end + 1000));
      await each(pages, async (p, size) => {
        await p.locator('#app-state', { hasText: /^window reversed$/ }).waitFor({ timeout: 10000 });
        assert.equal(await p.locator('#app-why').textContent(),
          `The zoom window is reversed (start zoom ${end + 1000} is above end zoom ${end}): the thermal zoom does ` +
          `not follow; it stands at its widest (1) for every visual zoom up to ${end} and at its narrowest (9999) ` +
          'above it. Set an end zoom above the start zoom in Settings.');
        assert.ok(!(await p.locator('#link').evaluate((el) => el.classList.contains('ok'))), 'no green');
        assert.equal(await p.locator('#link').textContent(), 'window reversed');
        assert.equal(await p.locator('#window-value').textContent(), `${end + 1000}–${end} (reversed)`);
        assert.deepEqual(await layoutProblems(p, CAMERA_PARTS), [], `camera page, reversed window, ${size}`);
        await shot(p, `camera-reversed-${size}`);
      });

      await postFromEach(pages, String(end));
      await each(pages, async (p, size) => {
        await p.locator('#app-state', { hasText: /^window empty$/ }).waitFor({ timeout: 10000 });
        assert.match(await p.locator('#app-why').textContent(),
          new RegExp(`^The zoom window is empty \\(start and end zoom are both ${end}\\): the thermal zoom does not follow; ` +
            'it stands at its widest \\(1\\) whatever the visual zoom does\\.'));
        assert.ok(!(await p.locator('#link').evaluate((el) => el.classList.contains('ok'))), 'no green');
        assert.deepEqual(await layoutProblems(p, CAMERA_PARTS), [], `camera page, empty window, ${size}`);
      });

      await postFromEach(pages, was.StartZoom);
      await each(pages, (p) => p.locator('#app-state', { hasText: /^(following|catching up)$/ }).waitFor({ timeout: 10000 }));
    });
  } finally {
    await post(page, 'StartZoom', was.StartZoom);
  }
});

test('the settings page says the camera does not answer, disables Save and calibration, and lists what a half-done save saved', async () => {
  await atBothSizes(async (p, size) => {
    await p.goto(`${BASE}/local/tandemlens/`);
    await until('the settings to load', async () => (await p.locator('#StartZoom').inputValue()) !== '');
    await p.locator('#link.ok').waitFor({ timeout: 10000 });
    const save = p.getByRole('button', { name: 'Save', exact: true });
    // The camera stops answering.
    await p.route('**/local/tandemlens/**', (route) => route.abort('connectionrefused'));
    await p.locator('#link.bad', { hasText: 'The camera does not answer' }).waitFor({ timeout: 5000 });
    assert.doesNotMatch(await p.locator('main').textContent(), /Failed to fetch/);
    assert.ok(await save.isDisabled(), 'Save is disabled');
    for (const b of await p.locator('.use-visual').all()) assert.ok(await b.isDisabled(), 'calibration is disabled');
    assert.match(await p.locator('#calibrate-why').textContent(), /^The camera does not answer: /);
    assert.deepEqual(await layoutProblems(p, [...SETTINGS_PARTS, '#calibrate-why']), [], `settings page, camera down, ${size}`);
    await shot(p, `settings-camera-down-${size}`);
    await p.unroute('**/local/tandemlens/**');
    await p.locator('#link.ok').waitFor({ timeout: 10000 });
    assert.ok(!(await save.isDisabled()));

    // A save that stops half-way: the first setting is written, then the camera stops answering.
    const was = await storedSettings(p);
    let sets = 0;
    await p.route('**/local/tandemlens/settings/set', (route) => (++sets === 1 ? route.continue() : route.abort('connectionrefused')));
    await p.locator('#PTZUsername').fill(`${was.PTZUsername}`);
    await p.locator('#StartZoom').fill(String(Number(was.StartZoom) + 1));
    await p.locator('#PTZPassword').fill(account('operator').password);
    await save.click();
    await p.locator('#message.error').waitFor();
    assert.equal(await p.locator('#message').textContent(),
      'The camera does not answer. Saved: StartZoom. Not saved: PTZPassword.');
    assert.equal((await storedSettings(p)).StartZoom, String(Number(was.StartZoom) + 1));
    assert.deepEqual(await layoutProblems(p, [...SETTINGS_PARTS, '#calibrate-why']), [], `settings page, half a save, ${size}`);
    await shot(p, `settings-half-saved-${size}`);
    await p.unroute('**/local/tandemlens/settings/set');
    // Nothing saved at all: said so.
    await p.route('**/local/tandemlens/settings/set', (route) => route.abort('connectionrefused'));
    await p.locator('#StartZoom').fill(was.StartZoom);
    await save.click();
    await p.locator('#message.error', { hasText: 'The camera does not answer: nothing was saved.' }).waitFor();
    await p.unroute('**/local/tandemlens/settings/set');
    assert.match(await post(p, 'StartZoom', was.StartZoom), /success/);
  });
});

test('"Use current visual zoom" takes only a current reading, and says why not otherwise', async () => {
  // Both sizes at once: the lenses moved and the fault set for both pages together.
  const zoomFromEach = async (pages, zoom) => {
    for (const [p] of pages) await p.evaluate((z) => fetch(`/vcam/zoom?camera=1&instant=1&zoom=${z}`), zoom);
  };
  await bothSizesAtOnce(async (pages) => {
    const use = (p) => p.locator('.use-visual[data-field="EndZoom"]');
    await each(pages, async (p) => {
      await p.goto(`${BASE}/local/tandemlens/`);
      await until('the settings to load', async () => (await p.locator('#StartZoom').inputValue()) !== '');
    });
    await zoomFromEach(pages, 2345);
    await each(pages, async (p) => {
      // A reading is taken once two of them agree: two status polls a second apart at least.
      await p.locator('#visual-now', { hasText: /^2345$/ }).waitFor({ timeout: 15000 });
      assert.equal(await p.locator('#calibrate-why').textContent(), '');
    });
    // The PTZ interface hangs: the last reading is no longer current; the button says so.
    await setFault('hang');
    await zoomFromEach(pages, 6000);
    await each(pages, async (p, size) => {
      await until('calibration disabled', () => use(p).isDisabled(), 10000);
      assert.match(await p.locator('#calibrate-why').textContent(),
        /^The application (has not read|cannot read) the visual zoom .*: “Use current visual zoom” waits for a current reading\.$/);
      assert.match(await p.locator('#visual-now').textContent(), /^not known \(/);
      assert.doesNotMatch(await p.locator('#calibrate').textContent(), /2345/);
      assert.deepEqual(await layoutProblems(p, [...SETTINGS_PARTS, '#calibrate-why']), [], `settings page, stale reading, ${size}`);
      await shot(p, `settings-stale-${size}`);
      // Clicked all the same (a script, or a click just as it went stale): the field stays.
      const before = await p.locator('#EndZoom').inputValue();
      await use(p).evaluate((b) => { b.disabled = false; b.click(); });
      assert.equal(await p.locator('#EndZoom').inputValue(), before);
      assert.notEqual(await p.locator('#EndZoom-error').textContent(), '');
    });
    // The interface answers again: the new reading is taken.
    await setFault('none');
    await each(pages, async (p) => {
      await p.locator('#visual-now', { hasText: /^6000$/ }).waitFor({ timeout: 15000 });
      await clickOnReading(use(p));
      assert.equal(await p.locator('#EndZoom').inputValue(), '6000');
      await p.getByRole('button', { name: 'Reload' }).click();
    });
  });
  await page.evaluate(() => fetch('/vcam/zoom?camera=1&instant=1&zoom=1500'));
});

test('after a save the link\'s state comes only from a status asked for after it', async () => {
  await atBothSizes(async (p, size) => {
    await p.goto(`${BASE}/local/tandemlens/`);
    await until('the settings to load', async () => (await p.locator('#StartZoom').inputValue()) !== '');
    await p.locator('#link.ok').waitFor({ timeout: 10000 });
    // Every state the link shows from the click on.
    await p.evaluate(() => {
      window.shown = [];
      const link = document.getElementById('link');
      new MutationObserver(() => window.shown.push(`${link.className}: ${link.textContent}`))
        .observe(link, { attributes: true, childList: true, subtree: true, characterData: true });
    });
    await p.locator('#PTZPassword').fill('not-the-password');
    await p.getByRole('button', { name: 'Save', exact: true }).click();
    await p.locator('#message', { hasText: 'Saved PTZPassword.' }).waitFor();
    await p.locator('#link.bad').waitFor({ timeout: 10000 });
    const shown = await p.evaluate(() => window.shown);
    // A status poll may still land between the observer's start and the click; the save begins
    // where the link first says it checks the saved settings.
    const saving = shown.findIndex((s) => s.startsWith('busy'));
    assert.ok(saving >= 0, `no check of the saved settings shown: ${shown.join(' | ')}`);
    assert.deepEqual(shown.slice(saving).filter((s) => s.startsWith('ok')), [], `a green after the save: ${shown.join(' | ')}`);
    assert.match(await p.locator('#link').textContent(), /HTTP 401/);
    // The save's own message, beside Save and on the screen, says the refusal too: no green.
    const result = p.locator('#message.error', { hasText: /^Saved PTZPassword\. But now the PTZ interface refuses the account operator \(HTTP 401\)/ });
    await result.waitFor({ timeout: 10000 });
    assert.ok(await onScreen(result), `the save's result off the screen, ${size}`);
    assert.deepEqual(await layoutProblems(p, [...SETTINGS_PARTS, '#calibrate-why']), [], `settings page, 401, ${size}`);
    await shot(p, `settings-after-save-${size}`);
    await p.locator('#PTZPassword').fill(account('operator').password);
    await p.getByRole('button', { name: 'Save', exact: true }).click();
    await p.locator('#link.ok').waitFor({ timeout: 10000 });
    await p.locator('#message.ok', { hasText: /^Saved PTZPassword\. Checked: the thermal zoom follows\.$/ }).waitFor({ timeout: 10000 });
    assert.ok(await onScreen(p.locator('#message')), `the save's result off the screen, ${size}`);
  });
});

test('both pages say a calibration run in words, without red, while it goes on', async () => {
  const api = (p, u) => p.evaluate(async (x) => (await fetch(`/local/tandemlens/${x}`, { method: 'POST' })).text(), u);
  await bothSizesAtOnce(async (pages) => {
    await each(pages, async (p) => {
      await p.goto(`${BASE}/vcam/`);
      await p.locator('#app-state', { hasText: /^(following|catching up)$/ }).waitFor();
    });
    assert.match(await api(page, 'calibration/run'), /<success\/>/);
    try {
      await each(pages, async (p, size) => {
        await p.locator('#app-state.busy', { hasText: /^calibrating$/ }).waitFor({ timeout: 15000 });
        assert.equal(await p.locator('#link').textContent(), 'calibrating');
        assert.ok(!(await p.locator('#link').evaluate((el) => el.classList.contains('bad'))), 'no red');
        assert.match(await p.locator('#app-why').textContent(),
          /^The calibration run is at (step \d+ of \d+|starting): it moves both zooms and measures from their pictures; following is paused until it ends/);
        await p.locator('#log-cause.paused', { hasText: 'a calibration run moves both zooms' }).waitFor();
        await p.locator('#events-now.busy', { hasText: /inactive since [0-9:]+: a calibration run moves both zooms/ }).waitFor({ timeout: 10000 });
        assert.equal(await p.locator('#events .event .what').first().textContent(), 'inactive: calibrating');
        assert.deepEqual(await layoutProblems(p, [...CAMERA_PARTS, '#log-cause']), [], `camera page, calibrating, ${size}`);

        await p.goto(`${BASE}/local/tandemlens/`);
        await p.locator('#link.paused', { hasText: /calibrating: step \d+ of \d+, both zooms are the calibration's/ }).waitFor({ timeout: 15000 });
        assert.match(await p.locator('#link-why').textContent(), /following is paused until it ends/);
        assert.equal(await p.locator('#link.bad').count(), 0);
        assert.deepEqual(await layoutProblems(p, [...SETTINGS_PARTS, '#calibrate-why', '#autocal-step']), [],
          `settings page, calibrating, ${size}`);
        await shot(p, `settings-calibrating-${size}`);
      });
    } finally {
      await api(page, 'calibration/cancel');
    }
    await each(pages, (p) => p.locator('#link.ok').waitFor({ timeout: 30000 }));
  });
});
