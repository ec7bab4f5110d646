// The lenses on the camera page: the mismatch figure against the lens models for the lenses'
// current positions and as they travel, the plot of the mapping in force, and a calibration
// curve set in the program. A virtual camera started as a user starts it, in Debian's Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, BASE, cameraState, context, layoutProblems, page, until, useCamera } from './camera.mjs';

useCamera();

// The models as vcam/lens.h documents them, written out again so that the camera's figures are
// checked against the documented formulas and not against themselves.
const degrees = (size, focal) => 2 * Math.atan(size / (2 * focal)) * 180 / Math.PI;
const travel = (p) => (p - 1) / 9998;
const visualHfov = (p) => degrees(5.4, 4.3 * 30 ** (1 - (1 - travel(p)) ** 4));
const thermalHfov = (p) => degrees(7.68, 16 + 64 * travel(p));
const figure = (v, t) => `${(100 * thermalHfov(t) / visualHfov(v)).toFixed(1)} %`;

async function get(url) {
  return page.evaluate(async (u) => {
    const r = await fetch(u, { cache: 'no-store' });
    return r.headers.get('Content-Type')?.includes('json') ? r.json() : r.text();
  }, url);
}

// The lenses at rest, the thermal one at the target the program commands for the visual zoom,
// and the figure the page shows for them once it has caught up.
async function settledFigure(visual, thermal) {
  const s = await until(`the lenses at rest at ${visual} and ${thermal}`, async () => {
    const st = await cameraState();
    return st.visual.zoom === visual && st.visual.target === visual && st.thermal.zoom === thermal &&
      st.thermal.target === thermal ? st : null;
  });
  const want = figure(s.visual.zoom, s.thermal.zoom);
  await until(`the figure ${want}`, async () => (await page.locator('#mismatch-value').textContent()) === want);
  return { state: s, want };
}

test('the camera gives the documented fields of view, in its state and in its samples', async () => {
  await page.goto(`${BASE}/`);
  const lenses = await get('/vcam/lenses');
  assert.equal(lenses.positions[0], 1);
  assert.equal(lenses.positions.at(-1), 9999);
  for (const [name, fn, wide, narrow] of [['visual', visualHfov, 64.25, 2.40], ['thermal', thermalHfov, 26.99, 5.50]]) {
    const h = lenses[name].hfov_deg;
    assert.equal(h.length, lenses.positions.length);
    assert.equal(h[0].toFixed(2), wide.toFixed(2), `${name} at 1`);
    assert.equal(h.at(-1).toFixed(2), narrow.toFixed(2), `${name} at 9999`);
    lenses.positions.forEach((p, i) => assert.ok(Math.abs(h[i] - fn(p)) < 1e-3, `${name} at ${p}: ${h[i]}`));
  }
  const s = await cameraState();
  assert.ok(Math.abs(s.visual.hfov_deg - visualHfov(s.visual.zoom)) < 1e-9);
  assert.ok(Math.abs(s.thermal.hfov_deg - thermalHfov(s.thermal.zoom)) < 1e-9);
});

test('the mismatch figure agrees with the models and changes as a lens travels', async () => {
  await page.goto(`${BASE}/`);
  await page.locator('#app-state', { hasText: /^following$/ }).waitFor();
  await get('/vcam/zoom?camera=1&zoom=1500');
  const before = await settledFigure(1500, 3069); // the window 880..2900's target
  assert.equal(await page.locator('#fov-visual').textContent(), `${visualHfov(1500).toFixed(2)}°`);
  assert.equal(await page.locator('#fov-thermal').textContent(), `${thermalHfov(3069).toFixed(2)}°`);

  // While the lenses travel the page shows figures of neither end.
  const seen = new Set();
  const watch = setInterval(async () => {
    seen.add(await page.locator('#mismatch-value').textContent().catch(() => ''));
  }, 50);
  await get('/vcam/zoom?camera=1&zoom=2400');
  const after = await settledFigure(2400, 7524);
  clearInterval(watch);
  assert.notEqual(after.want, before.want);
  seen.delete(before.want);
  seen.delete(after.want);
  seen.delete('');
  assert.ok(seen.size > 0, 'no figure between the two ends');
  await page.screenshot({ path: path.join(ARTIFACTS, 'camera-lenses.png'), fullPage: true });

  // The chart's last minute outlives a reload: its oldest point is from before it.
  const reloaded = Date.now();
  await page.reload();
  await until('the chart continued over the reload', async () => {
    const from = await page.locator('#plot').getAttribute('data-from');
    return from && Number(from) < reloaded - 1000;
  });
});

test('the plot shows the mismatch over the visual range for the window in force', async () => {
  await page.goto(`${BASE}/`);
  const plot = page.locator('#mismatch-plot[data-mapping="window 880–2900"]');
  await plot.waitFor();
  // The figures bench_lenses prints for the default window: 13.0 % at visual 1630.
  assert.equal(await plot.getAttribute('data-largest'), '13.0');
  assert.ok(Math.abs(Number(await plot.getAttribute('data-at')) - 1630) <= 2);
  const drawn = await plot.evaluate((c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let line = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] === 124 && d[i + 1] === 58 && d[i + 2] === 237) line++;
    return line;
  });
  assert.ok(drawn > 100, `${drawn} pixels of the mismatch line`);
  await page.locator('#mismatch-plot-what', { hasText: 'the pictures differ by 13.0 % at most: at visual' }).waitFor();
  // The range that matters (799–2971) fills most of the axis, and no value of this window lies
  // beyond the scale.
  assert.ok(Number(await plot.getAttribute('data-xmax')) <= 5000, await plot.getAttribute('data-xmax'));
  assert.equal(await plot.getAttribute('data-beyond'), '');

  // Clean on a phone: nothing of the lenses' card outside the screen, the page no wider.
  const p = await context.newPage();
  try {
    await p.setViewportSize({ width: 390, height: 844 });
    await p.goto(`${BASE}/vcam/`);
    await p.locator('#mismatch-plot[data-mapping="window 880–2900"]').waitFor();
    const problems = await p.evaluate(() => {
      const W = document.documentElement.clientWidth, out = [];
      for (const el of document.querySelectorAll('.lenses h2, #scene, #mismatch-plot, .mismatch > *, #mismatch-plot-what')) {
        const r = el.getBoundingClientRect();
        if (r.left < -0.5 || r.right > W + 0.5) out.push(`${el.id || el.className} reaches ${r.left}..${r.right}`);
      }
      if (document.documentElement.scrollWidth > W) out.push(`the page is ${document.documentElement.scrollWidth} px wide`);
      const [a, b] = ['#scene', '#mismatch-plot'].map((s) => document.querySelector(s).getBoundingClientRect());
      if (a.bottom > b.top + 1) out.push('the scene and the plot overlap');
      return out;
    });
    assert.deepEqual(problems, []);
    await p.locator('.lenses').screenshot({ path: path.join(ARTIFACTS, 'camera-lenses-phone.png') });
  } finally {
    await p.close();
  }
});

test('a calibration curve set in the program is the mapping the page plots and follows', async () => {
  await page.goto(`${BASE}/`);
  // The 5-point curve bench_lenses takes on these lenses.
  const curve = '799:3,1342:1738,1885:4056,2428:6868,2971:9994';
  const reply = await page.evaluate(async (value) => (await fetch('/local/tandemlens/settings/set',
    { method: 'POST', body: new URLSearchParams({ param: 'ZoomCurve', value }) })).text(), curve);
  assert.match(reply, /<success\/>/, 'the program takes the curve');
  const plot = page.locator('#mismatch-plot[data-mapping="calibration curve of 5 points"]');
  await plot.waitFor();
  assert.equal(await plot.getAttribute('data-largest'), '2.2');
  // The chart's band and its legend name the curve, not the window stored beside it.
  await page.locator('#plot[data-band="curve 799–2971 (5 points)"]').waitFor();
  assert.equal(await page.locator('#band-what').textContent(), 'calibration curve');
  assert.equal(await page.locator('#window-value').textContent(), '799–2971 (5 points)');
  // It applies at the next visual move: 1500 is 2412 on the curve.
  await get('/vcam/zoom?camera=1&zoom=1500');
  await settledFigure(1500, 2412);
  await page.locator('#app-why', { hasText: 'Thermal zoom 2412 is the target of visual zoom 1500 on the calibration curve' }).waitFor();

  // A curve far from the lenses: the plot marks how far its values go beyond the scale.
  const wild = await page.evaluate(async () => (await fetch('/local/tandemlens/settings/set',
    { method: 'POST', body: new URLSearchParams({ param: 'ZoomCurve', value: '1:9999,9999:1' }) })).text());
  assert.match(wild, /<success\/>/);
  const wildPlot = page.locator('#mismatch-plot[data-mapping="calibration curve of 2 points"]');
  await wildPlot.waitFor();
  assert.match(await wildPlot.getAttribute('data-beyond'), /below \d+/);
});

// The parts of the lenses' card, for layoutProblems.
const LENS_PARTS = ['.lenses h2', '.lens-pair', '.picture img', '.picture figcaption', '#scene', '.blend',
  '.mismatch > *', '#mismatch-plot', '#mismatch-plot-what'];

const bothLoaded = (p) => p.evaluate(() => ['visual', 'thermal'].every((n) =>
  Number(document.getElementById(`picture-${n}`).dataset.loaded) > 0));

// Pixels of the thermal frame's orange in the overlay (its line may fall between pixels), and how
// many colours the overlay holds (a picture, not a flat fill).
async function overlayPixels(p) {
  return p.locator('#scene').evaluate((c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let frame = 0;
    const colours = new Set();
    for (let i = 0; i < d.length; i += 4) {
      if (d[i] > 200 && d[i + 1] > 60 && d[i + 1] < 120 && d[i + 2] < 60) frame++;
      colours.add(((d[i] >> 4) << 8) | ((d[i + 1] >> 4) << 4) | (d[i + 2] >> 4));
    }
    return { frame, colours: colours.size };
  });
}

test('both pictures show, side by side and one over the other, and follow the lenses', async () => {
  await page.goto(`${BASE}/`);
  await page.locator('#lens-pair', { hasText: /^standard$/ }).waitFor();
  await page.locator('#lens-pair-what', { hasText: 'vcam start --lenses NAME' }).waitFor();
  await page.locator('#scene-name', { hasText: /^town$/ }).waitFor();
  await page.locator('#scene-what', { hasText: 'vcam start --scene NAME starts the camera with another: harbour, yard.' }).waitFor();
  await until('both pictures', () => bothLoaded(page));
  const sizes = await page.evaluate(() => ['visual', 'thermal'].map((n) => {
    const img = document.getElementById(`picture-${n}`);
    return [img.naturalWidth, img.naturalHeight];
  }));
  assert.deepEqual(sizes, [[1280, 720], [640, 512]]);
  const [a, b] = await Promise.all([page.locator('#picture-visual').boundingBox(), page.locator('#picture-thermal').boundingBox()]);
  assert.ok(Math.abs(a.y - b.y) < 1 && a.x + a.width <= b.x, `side by side: ${JSON.stringify([a, b])}`);
  assert.ok(Math.abs(a.height - b.height) < 2, `as high as each other: ${a.height} and ${b.height}`);
  assert.deepEqual(await layoutProblems(page, LENS_PARTS), []);

  // A move of the visual zoom; the program moves the thermal one (by the mapping in force); both
  // pictures follow.
  const commands = (await cameraState()).thermal_commands;
  await get('/vcam/zoom?camera=1&zoom=2400');
  // The program's target for 2400 as its status gives it, once it has read 2400 (a command of a
  // reading taken while the visual lens travelled may stand for a moment too).
  const { thermal } = await until('the lenses at rest at 2400 and the thermal target', async () => {
    const program = /<zoom visual='(\d+)' thermal='\d+' target='(\d+)'/.exec(await get('/local/tandemlens/status'));
    const st = await cameraState();
    return program?.[1] === '2400' && st.visual.zoom === 2400 && st.thermal_commands > commands &&
      st.thermal.zoom === st.thermal.target && st.thermal.target === Number(program[2]) ? { thermal: st.thermal.zoom } : null;
  });
  await until(`the pictures of 2400 and ${thermal}`, async () =>
    (await page.locator('#picture-visual').getAttribute('data-zoom')) === '2400' &&
    (await page.locator('#picture-thermal').getAttribute('data-zoom')) === String(thermal));
  await page.locator('#picture-visual-at', { hasText: 'at 2400' }).waitFor();
  await page.locator(`#scene[data-drawn="2400 ${thermal}"]`).waitFor();
  const overlay = await overlayPixels(page);
  assert.ok(overlay.frame > 300, `${overlay.frame} pixels of the thermal frame`);
  assert.ok(overlay.colours > 100, `${overlay.colours} colours in the overlay`);
  await page.locator('.lenses').screenshot({ path: path.join(ARTIFACTS, 'camera-pictures.png') });

  // The thermal zoom's own control moves the thermal lens alone; its picture follows.
  await page.locator('#thermal-slider').evaluate((el) => {
    el.value = '5000';
    el.dispatchEvent(new Event('input'));
    el.dispatchEvent(new Event('change'));
  });
  await until('the thermal lens at 5000', async () => {
    const st = await cameraState();
    return st.thermal.zoom === 5000 && st.thermal.target === 5000 && st.visual.zoom === 2400;
  });
  await until('the thermal picture of 5000', async () =>
    (await page.locator('#picture-thermal').getAttribute('data-zoom')) === '5000');
  await page.locator('#scene[data-drawn="2400 5000"]').waitFor();

  // On a phone: one picture above the other, nothing of the card outside the screen.
  const p = await context.newPage();
  try {
    await p.setViewportSize({ width: 390, height: 844 });
    await p.goto(`${BASE}/vcam/`);
    await until('both pictures on the phone', () => bothLoaded(p));
    await p.locator('#scene[data-drawn="2400 5000"]').waitFor();
    assert.deepEqual(await layoutProblems(p, LENS_PARTS), []);
    const [v, t] = await Promise.all([p.locator('#picture-visual').boundingBox(), p.locator('#picture-thermal').boundingBox()]);
    assert.ok(v.y + v.height <= t.y, `one above the other: ${JSON.stringify([v, t])}`);
    assert.ok(v.width > 300 && t.width > 300, `each as wide as the card: ${v.width} and ${t.width}`);
    const phone = await overlayPixels(p);
    assert.ok(phone.colours > 100, `${phone.colours} colours in the overlay`);
    await p.locator('.lenses').screenshot({ path: path.join(ARTIFACTS, 'camera-pictures-phone.png') });
  } finally {
    await p.close();
  }
});
