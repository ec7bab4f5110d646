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

export function useCamera() {
  before(async () => {
    assert.ok(VCAM && PACKAGE, 'VCAM_BIN and PACKAGE_DIR must be set');
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    cam = fs.mkdtempSync(path.join(os.tmpdir(), 'tandemlens-cam-'));
    const install = spawnSync(VCAM, ['--state', cam, 'install', PACKAGE], { encoding: 'utf8' });
    assert.equal(install.status, 0, install.stderr);
    device = spawn(VCAM, ['--state', cam, 'start', '--port', '8080'], { stdio: ['ignore', 'pipe', 'pipe'] });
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
