// The camera page: polls the camera's state, draws the gauges and the last minute, and moves
// the visual zoom, scenarios and faults through the camera's API. No library needed.
'use strict';

const MAX = 9999;
const WINDOW_MS = 60000;
const FAULTS = ['none', 'refused', 'hang', 'empty', 'garbage', 'cut', 'crlf', 'reordered',
                'unauthorized'];
const history = []; // {t, visual, thermal, target}
let logAfter = 0;
let sliderBusy = false;

const $ = (id) => document.getElementById(id);

async function api(path) {
  const r = await fetch(path, { cache: 'no-store' });
  if (!r.ok) throw new Error(`${path}: ${r.status}`);
  return r.headers.get('Content-Type')?.includes('json') ? r.json() : r.text();
}

function setGauge(id, value) {
  const fill = document.querySelector(`#${id} .fill`);
  const len = fill.getTotalLength();
  fill.style.strokeDasharray = `${len}`;
  fill.style.strokeDashoffset = `${len * (1 - Math.max(0, Math.min(MAX, value)) / MAX)}`;
}

function draw() {
  const c = $('plot');
  const ratio = window.devicePixelRatio || 1;
  const w = c.clientWidth, h = c.clientHeight;
  if (c.width !== w * ratio) { c.width = w * ratio; c.height = h * ratio; }
  const g = c.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, h);
  const left = 44, bottom = h - 20, top = 8, right = w - 8;
  const now = Date.now();
  const x = (t) => left + (right - left) * (1 - (now - t) / WINDOW_MS);
  const y = (v) => bottom - (bottom - top) * v / MAX;
  g.font = '11px system-ui, sans-serif';
  g.fillStyle = '#667085';
  g.strokeStyle = '#e3e6ea';
  g.lineWidth = 1;
  for (const v of [0, 2500, 5000, 7500, MAX]) {
    g.beginPath(); g.moveTo(left, y(v)); g.lineTo(right, y(v)); g.stroke();
    g.fillText(String(v), 4, y(v) + 4);
  }
  for (let s = 0; s <= 60; s += 15) g.fillText(`-${60 - s}s`, x(now - WINDOW_MS + s * 1000) - 10, h - 4);
  const line = (key, color, dash) => {
    g.strokeStyle = color; g.lineWidth = 2; g.setLineDash(dash);
    g.beginPath();
    let started = false;
    for (const p of history) {
      if (p[key] <= 0) continue;
      if (!started) { g.moveTo(x(p.t), y(p[key])); started = true; } else g.lineTo(x(p.t), y(p[key]));
    }
    g.stroke(); g.setLineDash([]);
  };
  line('target', '#98a2b3', [5, 4]);
  line('visual', '#2563eb', []);
  line('thermal', '#ea580c', []);
}

function showState(s) {
  const now = Date.now();
  history.push({ t: now, visual: s.visual.zoom, thermal: s.thermal.zoom, target: s.last_thermal_command });
  while (history.length && now - history[0].t > WINDOW_MS + 1000) history.shift();
  $('visual-value').textContent = s.visual.zoom;
  $('thermal-value').textContent = s.thermal.zoom;
  $('target-value').textContent = s.last_thermal_command || '–';
  $('commands-value').textContent = s.thermal_commands;
  $('scenario-value').textContent = s.scenario === 'stop' ? 'none' : s.scenario;
  $('fault-value').textContent = s.fault;
  $('settings-link').hidden = !s.application;
  if (s.application) $('settings-link').href = `/local/${encodeURIComponent(s.application)}/`;
  setGauge('gauge-visual', s.visual.zoom);
  setGauge('gauge-thermal', s.thermal.zoom);
  if (!sliderBusy && document.activeElement !== $('zoom-slider')) {
    $('zoom-slider').value = s.visual.target;
    $('zoom-slider-value').textContent = s.visual.target;
  }
  document.querySelectorAll('#scenarios button').forEach((b) =>
    b.classList.toggle('active', b.dataset.scenario === s.scenario && s.scenario !== 'stop'));
  document.querySelectorAll('#faults label').forEach((l) => {
    const input = l.querySelector('input');
    input.checked = input.value === s.fault;
    l.classList.toggle('on', input.checked && s.fault !== 'none');
  });
}

async function poll() {
  try {
    showState(await api('/vcam/state'));
    $('link').textContent = 'live';
    $('link').className = 'status ok';
  } catch (e) {
    $('link').textContent = 'camera not reachable';
    $('link').className = 'status bad';
  }
  draw();
}

async function pollLog() {
  try {
    const r = await api(`/vcam/log?after=${logAfter}`);
    if (r.lines.length) {
      const pre = $('log');
      const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
      pre.textContent += r.lines.join('\n') + '\n';
      const lines = pre.textContent.split('\n');
      if (lines.length > 400) pre.textContent = lines.slice(-400).join('\n');
      if (atEnd) pre.scrollTop = pre.scrollHeight;
    }
    logAfter = r.last;
  } catch (e) { /* shown by the state poll */ }
}

function moveVisual(zoom) {
  return api(`/vcam/zoom?camera=1&zoom=${zoom}`).then(poll);
}

function setup() {
  const slider = $('zoom-slider');
  slider.addEventListener('input', () => { $('zoom-slider-value').textContent = slider.value; });
  slider.addEventListener('change', async () => {
    sliderBusy = true;
    try { await api('/vcam/scenario?name=stop'); await moveVisual(slider.value); } finally { sliderBusy = false; }
  });
  document.querySelectorAll('button[data-zoom]').forEach((b) => b.addEventListener('click', async () => {
    await api('/vcam/scenario?name=stop');
    moveVisual(b.dataset.zoom);
  }));
  document.querySelectorAll('button[data-scenario]').forEach((b) => b.addEventListener('click',
    () => api(`/vcam/scenario?name=${b.dataset.scenario}`).then(poll)));
  const faults = $('faults');
  for (const f of FAULTS) {
    const label = document.createElement('label');
    const input = document.createElement('input');
    input.type = 'radio'; input.name = 'fault'; input.value = f;
    input.addEventListener('change', () => api(`/vcam/fault?mode=${f}`).then(poll));
    label.append(input, f);
    faults.append(label);
  }
  window.addEventListener('resize', draw);
  poll(); pollLog();
  setInterval(poll, 250);
  setInterval(pollLog, 1000);
}

setup();
