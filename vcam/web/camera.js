// The camera page's core: polls the camera's state (and shows it in the gauges and facts), moves
// the zooms, scenarios and faults through the camera's API, and starts every panel's polls. The
// panels stand in their own scripts, loaded before this one: status.js (the application's
// status), chart.js (the last minute), pictures.js (the lenses), log.js (the application's log),
// and events.js after it. Classic scripts sharing one global scope; no library needed.
'use strict';

const MAX = 9999;
let faults = null; // what each fault mode of the PTZ interface does, by name: /vcam/faults
let sliderBusy = false;
let thermalBusy = false; // the thermal zoom's slider, as sliderBusy the visual's
let app = null;        // the installed application's id
let appStatus = null;  // {state, cause, since, visual, thermal, target, start, end, mapping} or {error}
let ptzUser = '';      // the account the application uses, for the 401 message
let cameraState = null;
let lenses = null;     // both lens models, sampled over 1..9999: /vcam/lenses
let scenes = null;     // the scene shown and the others: /vcam/scenes

const $ = (id) => document.getElementById(id);

async function api(path, ms = 3000) {
  const r = await fetch(path, { cache: 'no-store', signal: AbortSignal.timeout(ms) });
  if (!r.ok) throw new Error(`${path}: HTTP ${r.status}`);
  return r.headers.get('Content-Type')?.includes('json') ? r.json() : r.text();
}

function setGauge(id, value) {
  const fill = document.querySelector(`#${id} .fill`);
  const len = fill.getTotalLength();
  fill.style.strokeDasharray = `${len}`;
  fill.style.strokeDashoffset = `${len * (1 - Math.max(0, Math.min(MAX, value)) / MAX)}`;
}

function showState(s) {
  cameraState = s;
  if (s.application !== app) { app = s.application || null; loadCauses(); pollApp(); }
  chartNote(s);
  $('visual-value').textContent = s.visual.zoom;
  $('thermal-value').textContent = s.thermal.zoom;
  $('target-value').textContent = s.last_thermal_command || '–';
  $('commands-value').textContent = s.thermal_commands;
  $('scenario-value').textContent = s.scenario === 'stop' ? 'none' : s.scenario;
  $('fault-value').textContent = s.fault;
  const fault = faults?.get(s.fault);
  $('fault-what').textContent = fault?.meaning ?? '';
  // A fault's N, which the page sets as the API does (?mode=slow&seconds=3).
  $('fault-parameter-row').hidden = !fault?.parameter;
  if (fault?.parameter) {
    $('fault-parameter-name').textContent = fault.parameter;
    if (document.activeElement !== $('fault-parameter')) $('fault-parameter').value = String(s.fault_parameter);
  }
  $('settings-link').hidden = !s.application;
  if (s.application) $('settings-link').href = `/local/${encodeURIComponent(s.application)}/`;
  setGauge('gauge-visual', s.visual.zoom);
  setGauge('gauge-thermal', s.thermal.zoom);
  if (!sliderBusy && document.activeElement !== $('zoom-slider')) {
    $('zoom-slider').value = s.visual.target;
    $('zoom-slider-value').textContent = s.visual.target;
  }
  if (!thermalBusy && document.activeElement !== $('thermal-slider')) {
    $('thermal-slider').value = s.thermal.target;
    $('thermal-slider-value').textContent = s.thermal.target;
  }
  document.querySelectorAll('#scenarios button').forEach((b) =>
    b.classList.toggle('active', b.dataset.scenario === s.scenario && s.scenario !== 'stop'));
  document.querySelectorAll('#faults label').forEach((l) => {
    const input = l.querySelector('input');
    input.checked = input.value === s.fault;
    l.classList.toggle('on', input.checked && s.fault !== 'none');
  });
}

function setReachable(yes) {
  document.body.classList.toggle('offline', !yes);
  document.querySelectorAll('.controls button, .controls input').forEach((el) => { el.disabled = !yes; });
  document.querySelectorAll('.faults label').forEach((l) => l.classList.toggle('disabled', !yes));
}

// One button per fault mode, as the camera's fault table lists them.
async function loadFaults() {
  const table = await api('/vcam/faults', 2000);
  $('faults').replaceChildren(...table.map(({ name, meaning }) => {
    const label = document.createElement('label');
    label.title = meaning;
    const input = document.createElement('input');
    input.type = 'radio'; input.name = 'fault'; input.value = name;
    input.addEventListener('change', () => api(`/vcam/fault?mode=${encodeURIComponent(name)}`).then(poll));
    label.append(input, name);
    return label;
  }));
  faults = new Map(table.map((f) => [f.name, f]));
}

// One poll at a time: a camera slow to answer gets no pile of requests (the browser keeps six
// connections to it, the pictures' and the log's among them). A poll asked for while one runs
// follows it, shared by all who ask meanwhile, so that who asks after a move sees a state from
// after it.
let pollRunning = null;
let pollQueued = null;
let pollMisses = 0; // polls in a row without a state

function poll() {
  if (!pollRunning) {
    pollRunning = pollOnce().finally(() => { pollRunning = null; });
    return pollRunning;
  }
  if (!pollQueued) pollQueued = pollRunning.then(() => { pollQueued = null; return poll(); });
  return pollQueued;
}

async function pollOnce() {
  try {
    if (!faults) await loadFaults();
    if (!lenses) { lenses = await api('/vcam/lenses', 3000); showLensPair(); }
    if (!scenes) { scenes = await api('/vcam/scenes', 3000); showScene(); }
    showState(await api('/vcam/state', 2000));
    pollMisses = 0;
    setReachable(true);
  } catch (e) {
    // One late reply is a busy camera, not a lost one: the page says so at the second.
    if (++pollMisses >= 2 || !cameraState) {
      cameraState = null;
      setReachable(false);
    }
  }
  showApp();
  draw();
  drawLenses();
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
  const thermal = $('thermal-slider');
  thermal.addEventListener('input', () => { $('thermal-slider-value').textContent = thermal.value; });
  thermal.addEventListener('change', async () => {
    thermalBusy = true;
    try { await api(`/vcam/zoom?camera=2&zoom=${thermal.value}`); await poll(); } finally { thermalBusy = false; }
  });
  $('fault-parameter').addEventListener('change', (e) => {
    const fault = faults?.get(cameraState?.fault);
    if (!fault?.parameter || !(Number(e.target.value) > 0)) return;
    api(`/vcam/fault?mode=${encodeURIComponent(fault.name)}&${fault.parameter}=${encodeURIComponent(e.target.value)}`)
      .then(poll).catch(() => {});
  });
  $('blend').addEventListener('input', drawScene);
  document.querySelectorAll('button[data-zoom]').forEach((b) => b.addEventListener('click', async () => {
    await api('/vcam/scenario?name=stop');
    moveVisual(b.dataset.zoom);
  }));
  document.querySelectorAll('button[data-scenario]').forEach((b) => b.addEventListener('click',
    () => api(`/vcam/scenario?name=${b.dataset.scenario}`).then(poll)));
  window.addEventListener('resize', () => { draw(); drawLenses(); });
  poll(); pollLog();
  loadPicture('visual'); loadPicture('thermal');
  setInterval(poll, 250);
  setInterval(pollLog, 1000);
  setInterval(pollApp, 1000);
}

setup();
