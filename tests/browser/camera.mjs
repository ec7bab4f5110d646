// What every browser suite shares: a virtual camera started as a user starts it, with the
// application installed, and Debian's Chromium logged in to it. Each suite file runs through
// vcam/netns-run in a network namespace of its own (ctest does), so port 8080 is its own.
// The bindings below are filled in by the hooks useCamera() registers.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const VCAM = process.env.VCAM_BIN;
const PACKAGE = process.env.PACKAGE_DIR;
export const ARTIFACTS = process.env.ARTIFACTS_DIR ?? path.join(os.tmpdir(), 'tandemlens-artifacts');
export const BASE = 'http://127.0.0.1:8080';

export let cam, device, output = '', context, page;
let profile;

export function waitFor(text, ms = 15000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${text}" in:\n${output}`)), ms);
    const check = () => {
      if (output.includes(text)) { clearTimeout(timer); resolve(); } else setTimeout(check, 50);
    };
    check();
  });
}

export function account(role) {
  const text = fs.readFileSync(path.join(cam, 'vcam-accounts.ini'), 'utf8');
  const section = text.split(/^\[/m).find((s) => s.startsWith(`${role}]`));
  return Object.fromEntries(section.split('\n').slice(1).filter((l) => l.includes('='))
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
}

export async function cameraState() {
  return page.evaluate(async () => (await fetch('/vcam/state', { cache: 'no-store' })).json());
}

export async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The program's tick count, from its status reply through the camera's port, asked by a page of
// the camera's (its login is the browser's).
export async function appTicks(p = page) {
  const [status, text] = await p.evaluate(async () => {
    const r = await fetch('/local/tandemlens/status', { cache: 'no-store', signal: AbortSignal.timeout(10000) });
    return [r.status, await r.text()];
  });
  const ticks = /<counters ticks='(\d+)'/.exec(text)?.[1];
  assert.ok(status === 200 && ticks !== undefined, `a status reply: HTTP ${status} ${text}`);
  return Number(ticks);
}

// Until k more ticks have ended after now, the first of them perhaps begun before; as long as the
// program takes for them (a fault may hold a tick up to its request time-outs). The count reached.
export async function waitTicks(k, p = page, ms = 30000) {
  const from = await appTicks(p);
  return until(`${k} more ticks after tick ${from}`, async () => {
    const now = await appTicks(p);
    return now >= from + k ? now : null;
  }, ms);
}

// Until the page shows a reply to each of the given polls that it asked for after now: the
// element's data-asked, the page's clock when it asked for the reply shown, is past the page's
// clock at the call.
export async function pagePolled(p, selectors, ms = 20000) {
  const now = await p.evaluate(() => Date.now());
  await until(`the page's polls for ${selectors.join(', ')} after ${now}`, () => p.evaluate(([sels, t]) =>
    sels.every((sel) => Number(document.querySelector(sel)?.dataset.asked) > t), [selectors, now]), ms);
}

// Clicks a control that takes the current readings ("Use current visual zoom", "Add point") just
// after the page has shown a status reply that leaves it enabled. The page holds a reading
// current for 2 s from when it asked for it and asks every second, skipping a poll while one is
// still out: on a loaded machine two replies may stand more than 2 s apart, and a click in that
// moment is refused, as it should be. Right after a reply the controls are as that reply makes
// them.
export async function clickOnReading(locator, ms = 20000) {
  await locator.waitFor();
  await locator.evaluate((el, ms) => new Promise((resolve, reject) => {
    const link = document.getElementById('link');
    let was = link.dataset.asked;
    const gaveUp = setTimeout(() => { seen.disconnect(); reject(new Error(`${el.id || el.className} stayed disabled`)); }, ms);
    // The observer runs once the poll that set data-asked has updated the controls.
    const seen = new MutationObserver(() => {
      if (link.dataset.asked === was) return;
      was = link.dataset.asked;
      if (el.disabled) return;
      seen.disconnect();
      clearTimeout(gaveUp);
      el.click();
      resolve();
    });
    seen.observe(link, { attributes: true, attributeFilter: ['data-asked'] });
  }), ms);
}

// A fault of the camera's PTZ interface, set through its control interface.
export async function setFault(mode, p = page) {
  await p.evaluate(async (m) => { await fetch(`/vcam/fault?mode=${m}`); }, mode);
}

// What layoutProblems() looks at on the camera page and on the settings page.
export const CAMERA_PARTS = ['header h1', '#link', '#visual-value', '#thermal-value', '.gauge .label', '.facts span',
  '.facts b', '#app-why', '#plot', '.legend .item', '.controls h2', '#zoom-slider', '#zoom-slider-value',
  '#thermal-slider', '#thermal-slider-value', '#thermal-slider-what',
  '.controls button', '.faults label', '#fault-what', '.fault-parameter', '.app h2', '#log', '.events h2', '#events-now', '#events .event'];
export const SETTINGS_PARTS = ['header h1', 'header p', '#link', 'legend', '.field label', '.field input', '.field button',
  '.field .hint', '.field .error', '.note', '#confirm-text', '#confirm button', 'form > .actions > button',
  '#message', 'main > p > a', '#handover .switch', '#pause-message'];

/* Problems of a layout: boxes outside the viewport, boxes that overlap, a page wider than the
 * screen. Hidden elements are left out. */
export async function layoutProblems(p, selectors) {
  return p.evaluate((sels) => {
    const problems = [];
    const W = document.documentElement.clientWidth;
    const boxes = [];
    for (const sel of sels) {
      for (const el of document.querySelectorAll(sel)) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        boxes.push({ sel, r, el });
        if (r.left < -0.5 || r.right > W + 0.5) problems.push(`${sel} reaches ${Math.round(r.left)}..${Math.round(r.right)} of ${W}`);
      }
    }
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i], b = boxes[j];
        if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
        const w = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
        const h = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
        if (w > 1 && h > 1) problems.push(`${a.sel} "${a.el.textContent.trim().slice(0, 20)}" overlaps ${b.sel} "${b.el.textContent.trim().slice(0, 20)}"`);
      }
    }
    if (document.documentElement.scrollWidth > W) {
      // Name what makes it wide: from each outermost element past the right edge, down through
      // the child that sets its narrowest width (its min-content width), to the one whose own
      // text or box does.
      const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}` +
        `${[...el.classList].map((c) => `.${c}`).join('')}`;
      const narrowest = (el) => {
        const was = el.style.width;
        el.style.width = 'min-content';
        const w = el.getBoundingClientRect().width;
        el.style.width = was;
        return w;
      };
      const culprit = (el) => {
        const chain = [el];
        for (;;) {
          const kids = [...el.children].filter((k) => k.getBoundingClientRect().width > 0);
          const sized = kids.map((k) => [k, narrowest(k)]).sort((a, b) => b[1] - a[1]);
          const cs = getComputedStyle(el);
          const inner = narrowest(el) - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) -
            parseFloat(cs.borderLeftWidth) - parseFloat(cs.borderRightWidth);
          if (!sized.length || sized[0][1] < inner - 1) break;
          el = sized[0][0];
          chain.push(el);
        }
        const words = el.textContent.split(/\s+/);
        const longest = words.reduce((a, w) => (w.length > a.length ? w : a), '');
        return [narrowest(chain[0]), `${chain.map(name).join(' > ')} (at its narrowest ` +
          `${Math.round(narrowest(el))} px: "${el.textContent.trim().replace(/\s+/g, ' ').slice(0, 60)}"` +
          `${longest.length > 20 ? `, its longest word ${longest.length} characters: "${longest.slice(0, 80)}"` : ''})`];
      };
      const wide = [...document.body.querySelectorAll('*')].filter((el) => el.getBoundingClientRect().right > W + 0.5);
      const outer = wide.filter((el) => !wide.includes(el.parentElement));
      const causes = [...new Set(outer.map(culprit).sort((a, b) => b[0] - a[0]).slice(0, 2).map((c) => c[1]))];
      problems.push(`the page is ${document.documentElement.scrollWidth} px wide: ${causes.join('; ')}`);
    }
    // A gauge's number sits inside its arc, clear of it.
    for (const g of document.querySelectorAll('.gauge')) {
      const svg = g.querySelector('svg').getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(g.querySelector('.value'));
      const t = range.getBoundingClientRect();
      const k = svg.width / 200, cx = svg.left + 100 * k, cy = svg.top + 110 * k, inner = 72 * k;
      for (const [x, y] of [[t.left, t.top], [t.right, t.top]]) {
        if (Math.hypot(x - cx, y - cy) > inner) problems.push(`the number of ${g.id} touches its arc`);
      }
    }
    // Two-line labels at most; legend items on one line.
    for (const l of document.querySelectorAll('.gauge .label, .legend .item')) {
      const lines = Math.round(l.getBoundingClientRect().height / parseFloat(getComputedStyle(l).lineHeight || '20'));
      if (l.matches('.legend .item') ? lines > 1 : l.getBoundingClientRect().height > 48) problems.push(`"${l.textContent}" wraps`);
    }
    return problems;
  }, selectors);
}

// The two screen sizes every page is looked at.
export const SIZES = [['desktop', { width: 1280, height: 900 }], ['phone', { width: 390, height: 844 }]];

export async function atBothSizes(fn) {
  for (const [name, size] of SIZES) {
    const p = await context.newPage();
    await p.setViewportSize(size);
    try { await fn(p, name); } finally { await p.close(); }
  }
}

// Whether an element lies inside the screen as the page is scrolled now.
export const onScreen = (loc) => loc.evaluate((el) => {
  const r = el.getBoundingClientRect();
  return r.top >= 0 && r.bottom <= innerHeight && r.height > 0;
});

// Screenshots are for people to look at, from make check; the sanitizer runs (make check-asan,
// check-tsan) check the same pages without saving them (TANDEMLENS_SCREENSHOTS=no).
const SCREENSHOTS = process.env.TANDEMLENS_SCREENSHOTS !== 'no';

export async function shot(p, name) {
  if (SCREENSHOTS) await p.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
}

// A screenshot of one part of a page (a card for the README), as PNG.
export async function shotOf(locator, name) {
  if (SCREENSHOTS) await locator.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

// A screenshot of a series, as JPEG: a fifth of a PNG's time to make, enough to look at.
export async function quickShot(p, name) {
  if (SCREENSHOTS) {
    await p.screenshot({ path: path.join(ARTIFACTS, `${name}.jpeg`), fullPage: true, type: 'jpeg', quality: 70 });
  }
}

// Both sizes at once, on the one camera: a page of each size, the same steps on both.
export async function bothSizesAtOnce(fn) {
  const pages = [];
  try {
    for (const [name, size] of SIZES) {
      const p = await context.newPage();
      pages.push([p, name]);
      await p.setViewportSize(size);
    }
    await fn(pages);
  } finally {
    for (const [p] of pages) await p.close();
  }
}

export const each = (pages, fn) => Promise.all(pages.map(([p, size]) => fn(p, size)));

// A page of the camera's own origin that runs no script (a JSON reply): for a shared page that
// only asks the camera and the program (faults, settings, states) while a test's own pages show
// them. The camera page would poll four times a second and load both lenses' pictures beside
// them, a quarter of a core of Chromium's and vcam's for nothing.
export const QUIET_PAGE = '/vcam/lenses';

// `at`: a path the shared page opens first, for a suite whose tests ask the camera through it
// before they open a page of their own. `speed`: the lenses' speed in zoom units per second
// (vcam start --speed; its own default when not given, 0 moves at once).
export function useCamera({ at, speed } = {}) {
  before(async () => {
    assert.ok(VCAM && PACKAGE, 'VCAM_BIN and PACKAGE_DIR must be set');
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    cam = fs.mkdtempSync(path.join(os.tmpdir(), 'tandemlens-cam-'));
    const install = spawnSync(VCAM, ['--state', cam, 'install', PACKAGE], { encoding: 'utf8' });
    assert.equal(install.status, 0, install.stderr);
    const lenses = speed === undefined ? [] : ['--speed', String(speed)];
    device = spawn(VCAM, ['--state', cam, 'start', '--port', '8080', ...lenses], { stdio: ['ignore', 'pipe', 'pipe'] });
    device.stdout.on('data', (d) => { output += d; });
    device.stderr.on('data', (d) => { output += d; });
    await waitFor('Ctrl-C stops the application'); // the banner: camera and program are up
    const admin = account('admin');
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tandemlens-chromium-'));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      httpCredentials: { username: admin.user, password: admin.password },
      viewport: { width: 1280, height: 900 },
    });
    page = await context.newPage();
    if (at) await page.goto(`${BASE}${at}`);
  });

  after(async () => {
    await context?.close();
    if (device && device.exitCode === null) {
      const exited = new Promise((r) => device.on('exit', r));
      device.kill('SIGINT');
      await exited;
    }
    assert.match(output, /vcam: tandemlens exited with status 0/);
    fs.rmSync(cam, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
  });
}
