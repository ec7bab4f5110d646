// The camera page: polls the camera's state, draws the gauges and the last minute, and moves
// the visual zoom, scenarios and faults through the camera's API. No library needed.
'use strict';

const MAX = 9999;
const WINDOW_MS = 60000;
let faults = null; // what each fault mode of the PTZ interface does, by name: /vcam/faults
const history = []; // {t, visual, thermal, target}
let logAfter = 0;
let sliderBusy = false;
let thermalBusy = false; // the thermal zoom's slider, as sliderBusy the visual's
let app = null;        // the installed application's id
let appStatus = null;  // {state, cause, since, visual, thermal, target, start, end, mapping} or {error}
let ptzUser = '';      // the account the application uses, for the 401 message
let cameraState = null;
let lenses = null;     // both lens models, sampled over 1..9999: /vcam/lenses

const $ = (id) => document.getElementById(id);

async function api(path, ms = 3000) {
  const r = await fetch(path, { cache: 'no-store', signal: AbortSignal.timeout(ms) });
  if (!r.ok) throw new Error(`${path}: HTTP ${r.status}`);
  return r.headers.get('Content-Type')?.includes('json') ? r.json() : r.text();
}

// The thermal target of a visual zoom, as the application maps it (single precision).
function mapZoom(v, s, e) {
  if (s === e) return 1;
  const c = e < v ? e : v < s ? s : v;
  const q = Math.fround(Math.fround(Math.fround(c) - Math.fround(s)) / Math.fround(e - s));
  const p = Math.fround(q * 9999);
  return Math.min(9999, Math.max(1, Math.sign(p) * Math.round(Math.abs(p))));
}

// The thermal target of a visual zoom on a calibration curve, as the application maps it: linear
// between neighbouring points in double precision, halves rounded away from zero, the end
// points' values outside them.
function curveMap(points, v) {
  if (v <= points[0].v) return points[0].t;
  const last = points[points.length - 1];
  if (v >= last.v) return last.t;
  let i = 1;
  while (points[i].v <= v) i++;
  const a = points[i - 1], b = points[i];
  const t = a.t + (b.t - a.t) * (v - a.v) / (b.v - a.v);
  return Math.sign(t) * Math.round(Math.abs(t));
}

// "880:1,1500:2100,..." as points, or null for a text that is not one.
function readCurve(text) {
  const points = (text ?? '').split(',').map((p) => {
    const [v, t] = p.split(':').map((n) => Number(n.trim()));
    return { v, t };
  });
  const ok = points.length >= 2 && points.every((p, i) => Number.isInteger(p.v) && Number.isInteger(p.t) &&
    (i === 0 || p.v > points[i - 1].v));
  return ok ? points : null;
}

// The mapping in force: the status reply's <mapping>, and the window where it has none.
function readMapping(xml) {
  const m = xml.querySelector('status > mapping');
  if (m?.getAttribute('kind') !== 'curve') return { kind: 'window' };
  return { kind: 'curve', text: m.getAttribute('points') ?? '', points: readCurve(m.getAttribute('points')) };
}

// The application's mapping as a function of the visual zoom, its name and a key that changes
// with it; null while unknown.
function mappingInForce() {
  const st = appStatus;
  if (!st || st.error || Number.isNaN(st.start)) return null;
  if (st.mapping.kind === 'curve') {
    const points = st.mapping.points, key = `curve ${st.mapping.text}`;
    if (!points) return { key, label: `curve that cannot be read (${st.mapping.text})`, map: null };
    return { key, label: `calibration curve of ${points.length} points`, map: (v) => curveMap(points, v) };
  }
  const label = `window ${st.start}–${st.end}`;
  return { key: label, label, map: (v) => mapZoom(v, st.start, st.end) };
}

function readStatus(text) {
  const xml = new DOMParser().parseFromString(text, 'text/xml');
  const get = (el, name) => xml.querySelector(`status > ${el}`)?.getAttribute(name);
  if (!xml.querySelector('status > link')) throw new Error('a reply that is not a status');
  return {
    state: get('link', 'state'), cause: get('link', 'cause') || '', since: get('link', 'since'),
    retry: get('link', 'retry'), waiting: get('link', 'waiting'), paused: get('link', 'paused') === 'yes',
    visual: Number(get('zoom', 'visual')), thermal: Number(get('zoom', 'thermal')),
    target: Number(get('zoom', 'target')),
    start: Number(get('window', 'start')), end: Number(get('window', 'end')),
    mapping: readMapping(xml),
  };
}

let appAsking = false;
async function pollApp() {
  if (!app || appAsking) return;
  appAsking = true;
  const base = `/local/${encodeURIComponent(app)}/`;
  const askedAt = Date.now();
  try {
    appStatus = readStatus(await api(`${base}status`, 2500));
    if (appStatus.cause === 'unauthorized') {
      const xml = new DOMParser().parseFromString(await api(`${base}settings/get`), 'text/xml');
      ptzUser = xml.querySelector("param[name='PTZUsername']")?.getAttribute('value') ?? '';
    }
  } catch (e) {
    appStatus = { error: e.name === 'TimeoutError' ? 'no reply within 2.5 s' : e.message };
  }
  appAsking = false;
  showApp();
  // When the reply shown was asked for: a test waits for a reply from after an event of its own.
  $('app-state').dataset.asked = askedAt;
}

// The texts of the application's causes are its own (causes.js in its package, shared with its
// settings page); without them, a plain one.
let causesOf = null; // the application whose causes.js was asked for
function loadCauses() {
  if (!app || causesOf === app) return;
  causesOf = app;
  const script = document.createElement('script');
  script.src = `/local/${encodeURIComponent(app)}/causes.js`;
  script.addEventListener('load', showApp);
  document.head.append(script);
}

function causeText(cause) {
  const causes = globalThis.tandemlensCauses;
  if (causes) return causes.phrase(cause, { user: ptzUser, accountAt: 'the PTZ user name and password in Settings' });
  if (cause === 'paused') return 'following is paused';
  return `the PTZ interface fails (${cause || 'no cause given'})`;
}

// The status reply's state as a cause: a pause is none of the interface's.
function stateCause(st) {
  return st.state === 'paused' ? 'paused' : st.cause;
}

// following / catching up / not following, and why, from the application's status reply and
// what the camera itself knows.
function appView() {
  const cam = cameraState;
  if (!cam) return ['bad', 'not following', 'The camera is not reachable: nothing here is current.'];
  if (!app) return ['bad', 'not following', 'No application is installed on this camera.'];
  const st = appStatus;
  if (!st) return ['busy', 'starting', 'Asking the application for its status…'];
  if (st.error) return ['bad', 'not following', `The application does not answer: ${st.error}.`];
  // A failure shows while paused too, with the pause said after it.
  const pausedToo = st.paused ? ' Following is paused as well.' : '';
  const waiting = st.state !== 'failing' && globalThis.tandemlensCauses?.waiting?.(st.waiting);
  if (waiting) return ['busy', waiting.headline, `${waiting.sentence}${pausedToo}`];
  if (st.state === 'starting') return ['busy', 'starting', `The application has not read the PTZ interface yet.${pausedToo}`];
  if (st.state === 'paused') {
    const since = st.since ? ` Paused since ${new Date(st.since).toLocaleTimeString()}.` : '';
    return ['busy', 'paused', 'Following is paused in Settings: the application reads both zooms (visual ' +
      `${st.visual}, thermal ${st.thermal}) but leaves the thermal zoom to the operator.${since} ` +
      'Resume in Settings to follow again.'];
  }
  if (st.state !== 'ok') {
    const since = st.since ? ` Failing since ${new Date(st.since).toLocaleTimeString()}.` : '';
    const text = causeText(st.cause);
    const retry = globalThis.tandemlensCauses?.retrySentence?.(st.retry);
    return ['bad', 'not following', `${text[0].toUpperCase()}${text.slice(1)}.${since}${retry ? ` ${retry}` : ''}${pausedToo}`];
  }
  const onCurve = st.mapping.kind === 'curve' && st.mapping.points;
  // A window that is empty or reversed maps every visual zoom to one end of the thermal zoom.
  if (!onCurve && st.start === st.end)
    return ['busy', 'window empty', `The zoom window is empty (start and end zoom are both ${st.start}): ` +
      'the thermal zoom does not follow; it stands at its widest (1) whatever the visual zoom does. ' +
      'Set an end zoom above the start zoom in Settings.'];
  if (!onCurve && st.start > st.end)
    return ['busy', 'window reversed', `The zoom window is reversed (start zoom ${st.start} is above end zoom ` +
      `${st.end}): the thermal zoom does not follow; it stands at its widest (1) for every visual zoom up to ` +
      `${st.end} and at its narrowest (9999) above it. Set an end zoom above the start zoom in Settings.`];
  const v = cam.visual.zoom;
  const expected = onCurve ? curveMap(st.mapping.points, v) : mapZoom(v, st.start, st.end);
  const where = onCurve ? 'on the calibration curve' : `in the window ${st.start}–${st.end}`;
  if (cam.visual.zoom !== cam.visual.target || st.visual !== v)
    return ['busy', 'catching up', `The visual zoom moves (${v}); the thermal zoom follows at the next reading.`];
  if (cam.thermal.zoom !== cam.thermal.target)
    return ['busy', 'catching up', `The thermal lens travels to ${cam.thermal.target} (now ${cam.thermal.zoom}).`];
  if (cam.thermal.zoom === expected)
    return ['ok', 'following', `Thermal zoom ${expected} is the target of visual zoom ${v} ${where}.`];
  const rule = onCurve ? 'the calibration curve' : `the window ${st.start}–${st.end}`;
  return ['ok', 'following', `The thermal zoom stays at ${cam.thermal.zoom}; ${rule} ` +
    `(target ${expected}) applies at the next visual zoom move.`];
}

function showApp() {
  const [kind, word, why] = appView();
  $('app-state').textContent = word;
  $('app-state').className = kind;
  $('app-why').textContent = why;
  $('app-why').className = `why ${kind}`;
  $('link').textContent = cameraState ? word : 'camera not reachable';
  $('link').className = `status ${kind}`;
  if (appStatus && !appStatus.error) {
    const { start, end } = appStatus;
    $('window-value').textContent = `${start}–${end}${start === end ? ' (empty)' : start > end ? ' (reversed)' : ''}`;
  }
  showPinnedCause();
}

// Why the thermal zoom does not follow, above the log until that ends: the log's repeats do not
// push it out of view.
function showPinnedCause() {
  const st = appStatus, pin = $('log-cause');
  let text = '';
  if (cameraState && st?.error) text = `The application does not answer: ${st.error}.`;
  else if (cameraState && st && st.state !== 'ok' && st.state !== 'starting') {
    const since = st.since && !Number.isNaN(new Date(st.since).getTime())
      ? `Since ${new Date(st.since).toLocaleTimeString()}: ` : '';
    const phrase = causeText(stateCause(st));
    text = since ? `${since}${phrase}.` : `${phrase[0].toUpperCase()}${phrase.slice(1)}.`;
  }
  pin.hidden = !text;
  pin.textContent = text;
  pin.classList.toggle('paused', !!st && !st.error && st.state === 'paused');
}

function setGauge(id, value) {
  const fill = document.querySelector(`#${id} .fill`);
  const len = fill.getTotalLength();
  fill.style.strokeDasharray = `${len}`;
  fill.style.strokeDashoffset = `${len * (1 - Math.max(0, Math.min(MAX, value)) / MAX)}`;
}

function niceCeil(v) {
  const step = 10 ** Math.floor(Math.log10(v)) / 2;
  return Math.ceil(v / step) * step;
}

// The visual zoom on its own scale (left), wide enough for the window and what it did in the
// last minute; the thermal zoom and its target on the thermal scale 0..9999 (right).
function draw() {
  const c = $('plot');
  const ratio = window.devicePixelRatio || 1;
  const w = c.clientWidth, h = c.clientHeight;
  if (c.width !== w * ratio) { c.width = w * ratio; c.height = h * ratio; }
  const g = c.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, h);
  const left = 44, bottom = h - 20, top = 8, right = w - 40;
  const now = Date.now();
  const win = appStatus && !appStatus.error ? appStatus : null;
  let vmax = Math.max(1000, win ? win.end * 1.15 : 0, win ? win.start * 1.15 : 0);
  for (const p of history) vmax = Math.max(vmax, p.visual * 1.05);
  vmax = Math.min(MAX, niceCeil(vmax));
  const x = (t) => left + (right - left) * (1 - (now - t) / WINDOW_MS);
  const yv = (v) => bottom - (bottom - top) * v / vmax;
  const yt = (v) => bottom - (bottom - top) * v / MAX;
  if (win) {
    const lo = Math.min(win.start, win.end), hi = Math.max(win.start, win.end);
    g.fillStyle = 'rgba(37, 99, 235, .10)';
    g.fillRect(left, yv(hi), right - left, Math.max(2, yv(lo) - yv(hi)));
    g.fillStyle = '#2563eb';
    g.font = '11px system-ui, sans-serif';
    g.fillText(`window ${win.start}–${win.end}`, left + 6, yv(hi) + 13);
  }
  g.font = '11px system-ui, sans-serif';
  g.strokeStyle = '#e3e6ea';
  g.lineWidth = 1;
  for (let i = 0; i <= 4; i++) {
    const y = bottom - (bottom - top) * i / 4;
    g.beginPath(); g.moveTo(left, y); g.lineTo(right, y); g.stroke();
    g.fillStyle = '#2563eb'; g.textAlign = 'left';
    g.fillText(String(Math.round(vmax * i / 4)), 4, y + 4);
    g.fillStyle = '#ea580c'; g.textAlign = 'right';
    g.fillText(String(Math.round(MAX * i / 4)), w - 4, y + 4);
  }
  g.textAlign = 'left';
  g.fillStyle = '#667085';
  for (let s = 0; s <= 60; s += 15) g.fillText(`-${60 - s}s`, x(now - WINDOW_MS + s * 1000) - 10, h - 4);
  const line = (key, y, color, dash) => {
    g.strokeStyle = color; g.lineWidth = 2; g.setLineDash(dash);
    g.beginPath();
    let started = false;
    for (const p of history) {
      if (p[key] <= 0) continue;
      if (!started) { g.moveTo(x(p.t), y(p[key])); started = true; } else g.lineTo(x(p.t), y(p[key]));
    }
    g.stroke(); g.setLineDash([]);
  };
  line('target', yt, '#98a2b3', [5, 4]);
  line('visual', yv, '#2563eb', []);
  line('thermal', yt, '#ea580c', []);
}

function showState(s) {
  cameraState = s;
  if (s.application !== app) { app = s.application || null; loadCauses(); pollApp(); }
  const now = Date.now();
  history.push({ t: now, visual: s.visual.zoom, thermal: s.thermal.zoom, target: s.last_thermal_command });
  while (history.length && now - history[0].t > WINDOW_MS + 1000) history.shift();
  $('visual-value').textContent = s.visual.zoom;
  $('thermal-value').textContent = s.thermal.zoom;
  $('target-value').textContent = s.last_thermal_command || '–';
  $('commands-value').textContent = s.thermal_commands;
  $('scenario-value').textContent = s.scenario === 'stop' ? 'none' : s.scenario;
  $('fault-value').textContent = s.fault;
  $('fault-what').textContent = faults?.get(s.fault) ?? '';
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
  faults = new Map(table.map((f) => [f.name, f.meaning]));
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

// ---- The lenses ----
// The camera's lens models as it samples them (/vcam/lenses), never their formulas: both lenses'
// pictures, side by side and the thermal one over the visual one; the figure is the thermal
// horizontal field of view over the visual one. Beside it, that ratio over the whole visual range
// for the application's mapping.

// A model's value at a position, linear between the camera's samples.
function lensAt(model, key, p) {
  const pos = lenses.positions, vals = lenses[model][key];
  let lo = 0, hi = pos.length - 1;
  if (p <= pos[lo]) return vals[lo];
  if (p >= pos[hi]) return vals[hi];
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (pos[mid] <= p) lo = mid; else hi = mid;
  }
  return vals[lo] + (vals[hi] - vals[lo]) * (p - pos[lo]) / (pos[hi] - pos[lo]);
}

// The ratio in percent, 100 when both frames are as wide.
const ratioOf = (thermalDeg, visualDeg) => 100 * thermalDeg / visualDeg;

// Visual zooms whose view the thermal lens can match: between its narrowest and widest.
let matchable = null;
function matchableRange() {
  if (matchable?.of === lenses) return matchable;
  const widest = lensAt('thermal', 'hfov_deg', 1), narrowest = lensAt('thermal', 'hfov_deg', MAX);
  let first = 0, last = 0;
  for (let v = 1; v <= MAX; v++) {
    const d = lensAt('visual', 'hfov_deg', v);
    if (d <= widest && d >= narrowest) { if (!first) first = v; last = v; }
  }
  matchable = { of: lenses, first, last };
  return matchable;
}

// The largest |ratio - 100 %| over the matchable range for a mapping, and where; kept per mapping.
let largest = null;
function largestMismatch(mapping) {
  if (largest?.key === mapping.key && largest.of === lenses) return largest;
  const { first, last } = matchableRange();
  let worst = { deviation: 0, at: first, ratio: 100 };
  for (let v = first; v <= last && first; v++) {
    const r = ratioOf(lensAt('thermal', 'hfov_deg', mapping.map(v)), lensAt('visual', 'hfov_deg', v));
    if (Math.abs(r - 100) > worst.deviation) worst = { deviation: Math.abs(r - 100), at: v, ratio: r };
  }
  largest = { key: mapping.key, of: lenses, ...worst };
  return largest;
}

function canvasContext(c) {
  const ratio = window.devicePixelRatio || 1;
  const w = c.clientWidth, h = c.clientHeight;
  if (c.width !== Math.round(w * ratio) || c.height !== Math.round(h * ratio)) {
    c.width = Math.round(w * ratio); c.height = Math.round(h * ratio);
  }
  const g = c.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, h);
  return [g, w, h];
}

// ---- The pictures ----
// Each lens's snapshot, asked for again once the last one is shown (PICTURE_MS later), so that
// the pictures follow the lenses as they travel. The camera says which position a picture shows
// (X-Zoom): the overlay places the thermal picture over the visual one by the fields of view of
// the positions the two pictures show, never by the state's, which may be newer.
const PICTURE_MS = 250;
const pictures = {
  visual: { channel: 1, zoom: 0, url: null, loaded: 0, at: 0, error: '' },
  thermal: { channel: 2, zoom: 0, url: null, loaded: 0, at: 0, error: '' },
};

// A lens that stands shows the same picture: it is asked for again only when the lens has moved
// from where the picture shows it, or every REFRESH_MS, rather than decoded four times a second.
const REFRESH_MS = 2000;
function pictureWanted(p) {
  const lens = cameraState?.[p.channel === 1 ? 'visual' : 'thermal'];
  return !p.loaded || p.error || Date.now() - p.at >= REFRESH_MS || (lens && lens.zoom !== p.zoom);
}

async function loadPicture(name) {
  const p = pictures[name], img = $(`picture-${name}`);
  if (!document.hidden && pictureWanted(p)) {
    try {
      const r = await fetch(`/vorda-cgi/snapshot.cgi?camera=${p.channel}`,
        { cache: 'no-store', signal: AbortSignal.timeout(5000) });
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      const zoom = Number(r.headers.get('X-Zoom'));
      const url = URL.createObjectURL(await r.blob());
      await new Promise((resolve, reject) => {
        img.onload = resolve;
        img.onerror = () => reject(new Error('a reply that is not a picture'));
        img.src = url;
      });
      if (p.url) URL.revokeObjectURL(p.url);
      Object.assign(p, { zoom, url, error: '', loaded: p.loaded + 1, at: Date.now() });
      img.dataset.zoom = String(zoom);
      img.dataset.loaded = String(p.loaded);
      $(`picture-${name}-at`).textContent = `at ${zoom}`;
    } catch (e) {
      p.error = e.name === 'TimeoutError' ? 'none within 5 s' : e.message;
    }
    showPicturesWhy();
    drawScene();
  }
  setTimeout(() => loadPicture(name), PICTURE_MS);
}

function showPicturesWhy() {
  const bad = Object.entries(pictures).filter(([, p]) => p.error);
  $('pictures-why').textContent = bad.map(([name, p]) => `The ${name} picture does not come (${p.error}).`).join(' ');
  $('pictures-why').className = `why${bad.length ? ' bad' : ''}`;
}

// The lens pair the camera was started with, and the others it offers.
function showLensPair() {
  if (!lenses) return;
  $('lens-pair').textContent = lenses.profile;
  const others = lenses.profiles.filter((p) => p.name !== lenses.profile).map((p) => p.name);
  $('lens-pair-what').textContent = `: ${lenses.meaning}. vcam start --lenses NAME starts the camera with another: ` +
    `${others.join(', ')}.`;
}

// The visual picture, the thermal one blended over it where its field of view falls, and its
// frame; a thermal view wider than the visual one reaches past the edges.
function drawScene() {
  const c = $('scene');
  const [g, w, h] = canvasContext(c);
  const pv = pictures.visual, pt = pictures.thermal;
  if (!lenses || !pv.loaded) {
    g.fillStyle = '#1f2937'; g.fillRect(0, 0, w, h);
    g.fillStyle = '#9ca3af'; g.font = '13px system-ui, sans-serif'; g.textAlign = 'center';
    g.fillText('Waiting for the pictures…', w / 2, h / 2);
    g.textAlign = 'left';
    c.dataset.drawn = '';
    return;
  }
  g.drawImage($('picture-visual'), 0, 0, w, h);
  if (!pt.loaded) return;
  const tan = (deg) => Math.tan(deg * Math.PI / 360);
  const fw = w * tan(lensAt('thermal', 'hfov_deg', pt.zoom)) / tan(lensAt('visual', 'hfov_deg', pv.zoom));
  const fh = h * tan(lensAt('thermal', 'vfov_deg', pt.zoom)) / tan(lensAt('visual', 'vfov_deg', pv.zoom));
  const x = w / 2 - fw / 2, y = h / 2 - fh / 2;
  g.globalAlpha = Number($('blend').value) / 100;
  g.drawImage($('picture-thermal'), x, y, fw, fh);
  g.globalAlpha = 1;
  g.strokeStyle = '#ea580c'; g.lineWidth = 2;
  g.strokeRect(x, y, fw, fh);
  if (fw > 70 && fh > 24 && x >= 0 && y >= 0) {
    g.font = '11px system-ui, sans-serif';
    const tw = g.measureText('thermal').width;
    g.fillStyle = '#ea580c'; g.fillRect(x, y, tw + 8, 15);
    g.fillStyle = '#fff'; g.fillText('thermal', x + 4, y + 11);
  }
  c.dataset.drawn = `${pv.zoom} ${pt.zoom}`;
}

function showMismatch() {
  const s = cameraState;
  if (!lenses || !s) return;
  const r = ratioOf(s.thermal.hfov_deg, s.visual.hfov_deg);
  $('mismatch-value').textContent = `${r.toFixed(1)} %`;
  $('mismatch-value').className = Math.abs(r - 100) > 5 ? 'off' : '';
  $('mismatch-what').textContent = Math.abs(r - 100) < 0.05 ? 'the frames match'
    : `the thermal view is ${Math.abs(r - 100).toFixed(1)} % ${r < 100 ? 'narrower' : 'wider'} than the visual`;
  $('fov-visual').textContent = `${s.visual.hfov_deg.toFixed(2)}°`;
  $('fov-thermal').textContent = `${s.thermal.hfov_deg.toFixed(2)}°`;
}

// The ratio over the whole visual range (50..150 % shown), the matchable range shaded, the band
// of 5 % either side of a match, and where the lenses are now.
function drawMismatchPlot() {
  const c = $('mismatch-plot');
  const [g, w, h] = canvasContext(c);
  const mapping = mappingInForce();
  $('lens-mapping').textContent = mapping ? mapping.label : '';
  if (!lenses || !mapping || !mapping.map) {
    $('mismatch-plot-what').textContent = mapping ? `The application maps by ${mapping.label}.`
      : 'Waiting for the application\'s mapping…';
    c.dataset.mapping = '';
    return;
  }
  const left = 40, right = w - 8, top = 8, bottom = h - 34, lo = 50, hi = 150;
  const x = (v) => left + (right - left) * (v - 1) / (MAX - 1);
  const y = (r) => bottom - (bottom - top) * (Math.min(hi, Math.max(lo, r)) - lo) / (hi - lo);
  const range = matchableRange();
  g.fillStyle = 'rgba(102, 112, 133, .10)';
  g.fillRect(x(range.first), top, x(range.last) - x(range.first), bottom - top);
  g.fillStyle = 'rgba(22, 163, 74, .14)';
  g.fillRect(left, y(105), right - left, y(95) - y(105));
  g.font = '11px system-ui, sans-serif';
  g.lineWidth = 1;
  for (let r = lo; r <= hi; r += 25) {
    g.strokeStyle = r === 100 ? '#98a2b3' : '#e3e6ea';
    g.beginPath(); g.moveTo(left, y(r)); g.lineTo(right, y(r)); g.stroke();
    g.fillStyle = '#667085'; g.textAlign = 'right'; g.fillText(`${r} %`, left - 4, y(r) + 4);
  }
  g.textAlign = 'center';
  for (const v of [1, 2500, 5000, 7500, MAX]) g.fillText(String(v), Math.min(right - 14, Math.max(left + 4, x(v))), bottom + 14);
  g.fillText('visual zoom', (left + right) / 2, h - 4);
  g.textAlign = 'left';
  g.strokeStyle = '#7c3aed'; g.lineWidth = 2;
  g.beginPath();
  for (let px = left; px <= right; px++) {
    const v = Math.round(1 + (px - left) / (right - left) * (MAX - 1));
    const r = ratioOf(lensAt('thermal', 'hfov_deg', mapping.map(v)), lensAt('visual', 'hfov_deg', v));
    if (px === left) g.moveTo(px, y(r)); else g.lineTo(px, y(r));
  }
  g.stroke();
  const s = cameraState;
  if (s) {
    // Hollow where the ratio lies beyond the plot's scale and the dot sits on its edge.
    const r = ratioOf(s.thermal.hfov_deg, s.visual.hfov_deg), inside = r >= lo && r <= hi;
    g.fillStyle = g.strokeStyle = '#111827'; g.lineWidth = 2;
    g.beginPath(); g.arc(x(s.visual.zoom), y(r), 4, 0, Math.PI * 2);
    if (inside) g.fill(); else g.stroke();
  }
  const worst = largestMismatch(mapping);
  c.dataset.mapping = mapping.label;
  c.dataset.largest = worst.deviation.toFixed(1);
  c.dataset.at = String(worst.at);
  $('mismatch-plot-what').textContent = `Thermal over visual field of view for the ${mapping.label}; ` +
    `where the thermal lens can match (visual ${range.first}–${range.last}, shaded) it is off by ` +
    `${worst.deviation.toFixed(1)} % at most, at visual ${worst.at}. The dot: the lenses now.`;
}

function drawLenses() {
  drawScene();
  showMismatch();
  drawMismatchPlot();
}

// ---- The application's log ----
// Its lines as it wrote them, but a line that repeats the one before it (its time aside) adds
// to that line's count instead of a line of its own, and error lines stand out: the one line
// that says what went wrong stays in view among the repeats.

const LOG_ROWS = 400;
const logRows = []; // {text, time, priority, count, el}

// GLib's "** Message: HH:MM:SS.mmm: text": the time and the text apart. Other lines whole.
function splitLine(line) {
  const m = /^\*\* Message: (\d\d:\d\d:\d\d\.\d+): (.*)$/s.exec(line);
  return m ? { time: m[1], text: m[2] } : { time: '', text: line };
}

// System log priorities: 0..3 are errors, 4 a warning; GLib's own warnings say so in the line.
function severity(priority, text) {
  if (priority !== null && priority !== undefined) return priority <= 3 ? 'error' : priority === 4 ? 'warning' : '';
  return /(CRITICAL|ERROR) \*\*/.test(text) ? 'error' : /WARNING \*\*/.test(text) ? 'warning' : '';
}

function showRow(row) {
  if (!row.el) {
    row.el = document.createElement('div');
    row.el.className = `line ${row.kind}`;
    row.el.append(Object.assign(document.createElement('span'), { className: 'time' }),
      document.createTextNode(row.text), Object.assign(document.createElement('span'), { className: 'count' }));
  }
  row.el.firstChild.textContent = row.time;
  row.el.lastChild.textContent = row.count > 1 ? ` ×${row.count}` : '';
  row.el.lastChild.title = row.count > 1 ? `${row.count} times in a row; the time is the last one's` : '';
}

function addLogLines(lines, priorities) {
  const pre = $('log');
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  lines.forEach((line, i) => {
    const { time, text } = splitLine(line);
    const kind = severity(priorities?.[i], line);
    const last = logRows[logRows.length - 1];
    if (last && last.text === text && last.kind === kind) {
      last.count++;
      last.time = time;
      showRow(last);
      return;
    }
    const row = { text, time, kind, count: 1, el: null };
    showRow(row);
    logRows.push(row);
    pre.append(row.el);
  });
  while (logRows.length > LOG_ROWS) logRows.shift().el.remove();
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

async function pollLog() {
  const askedAt = Date.now();
  try {
    const r = await api(`/vcam/log?after=${logAfter}`);
    if (r.lines.length) addLogLines(r.lines, r.priorities);
    logAfter = r.last;
    $('log').dataset.asked = askedAt; // as the status's, for a test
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
  const thermal = $('thermal-slider');
  thermal.addEventListener('input', () => { $('thermal-slider-value').textContent = thermal.value; });
  thermal.addEventListener('change', async () => {
    thermalBusy = true;
    try { await api(`/vcam/zoom?camera=2&zoom=${thermal.value}`); await poll(); } finally { thermalBusy = false; }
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
