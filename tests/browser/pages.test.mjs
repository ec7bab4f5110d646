// The camera page and the application's settings page in a real browser (Debian's Chromium),
// against a virtual camera started as a user starts it. Run through vcam/netns-run (ctest does):
// port 8080 and everything else here belong to this test's own network namespace.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const VCAM = process.env.VCAM_BIN;
const PACKAGE = process.env.PACKAGE_DIR;
const ARTIFACTS = process.env.ARTIFACTS_DIR ?? path.join(os.tmpdir(), 'tandemlens-artifacts');
const BASE = 'http://127.0.0.1:8080';

let cam, device, output = '', context, page;

function waitFor(text, ms = 15000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${text}" in:\n${output}`)), ms);
    const check = () => {
      if (output.includes(text)) { clearTimeout(timer); resolve(); } else setTimeout(check, 50);
    };
    check();
  });
}

function account(role) {
  const text = fs.readFileSync(path.join(cam, 'vcam-accounts.ini'), 'utf8');
  const section = text.split(/^\[/m).find((s) => s.startsWith(`${role}]`));
  return Object.fromEntries(section.split('\n').slice(1).filter((l) => l.includes('='))
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
}

async function cameraState() {
  return page.evaluate(async () => (await fetch('/vcam/state', { cache: 'no-store' })).json());
}

async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

before(async () => {
  assert.ok(VCAM && PACKAGE, 'VCAM_BIN and PACKAGE_DIR must be set');
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  cam = fs.mkdtempSync(path.join(os.tmpdir(), 'tandemlens-cam-'));
  const install = spawnSync(VCAM, ['--state', cam, 'install', PACKAGE], { encoding: 'utf8' });
  assert.equal(install.status, 0, install.stderr);
  device = spawn(VCAM, ['--state', cam, 'start', '--port', '8080'], { stdio: ['ignore', 'pipe', 'pipe'] });
  device.stdout.on('data', (d) => { output += d; });
  device.stderr.on('data', (d) => { output += d; });
  await waitFor('Initializing PTZ library');
  const admin = account('admin');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tandemlens-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    httpCredentials: { username: admin.user, password: admin.password },
    viewport: { width: 1280, height: 900 },
  });
  page = await context.newPage();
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
});

test('the camera page shows the thermal zoom following the visual slider', async () => {
  await page.goto(`${BASE}/`);
  assert.equal(new URL(page.url()).pathname, '/vcam/');
  await page.locator('#link', { hasText: 'live' }).waitFor();
  await page.locator('#zoom-slider').fill('1890');
  await page.locator('#thermal-value', { hasText: /^5000$/ }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#visual-value').textContent(), '1890');
  assert.equal(await page.locator('#target-value').textContent(), '5000');
  await page.locator('#log', { hasText: 'Initializing PTZ library' }).waitFor();
  await page.waitForTimeout(600); // let the plot draw the move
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
