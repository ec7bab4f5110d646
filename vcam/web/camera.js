// The camera page: polls the camera's state, draws the gauges and the last minute, and moves
// the visual zoom, scenarios and faults through the camera's API. No library needed.
'use strict';

const MAX = 9999;
const WINDOW_MS = 60000;
let faults = null; // what each fault mode of the PTZ interface does, by name: /vcam/faults
const history = []; // {t, visual, thermal, target}
let logAfter = 0;
let sliderBusy = false;
let app = null;        // the installed application's id
let appStatus = null;  // {state, cause, since, visual, thermal, target, start, end} or {error}
let ptzUser = '';      // the account the application uses, for the 401 message
let cameraState = null;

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

function readStatus(text) {
  const xml = new DOMParser().parseFromString(text, 'text/xml');
  const get = (el, name) => xml.querySelector(`status > ${el}`)?.getAttribute(name);
  if (!xml.querySelector('status > link')) throw new Error('a reply that is not a status');
  return {
    state: get('link', 'state'), cause: get('link', 'cause') || '', since: get('link', 'since'),
    retry: get('link', 'retry'),
    visual: Number(get('zoom', 'visual')), thermal: Number(get('zoom', 'thermal')),
    target: Number(get('zoom', 'target')),
    start: Number(get('window', 'start')), end: Number(get('window', 'end')),
  };
}

let appAsking = false;
async function pollApp() {
  if (!app || appAsking) return;
  appAsking = true;
  const base = `/local/${encodeURIComponent(app)}/`;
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
  return `the PTZ interface fails (${cause || 'no cause given'})`;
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
  if (st.state === 'starting') return ['busy', 'starting', 'The application has not read the PTZ interface yet.'];
  if (st.state !== 'ok') {
    const since = st.since ? ` Failing since ${new Date(st.since).toLocaleTimeString()}.` : '';
    const text = causeText(st.cause);
    const retry = globalThis.tandemlensCauses?.retrySentence?.(st.retry);
    return ['bad', 'not following', `${text[0].toUpperCase()}${text.slice(1)}.${since}${retry ? ` ${retry}` : ''}`];
  }
  // A window that is empty or reversed maps every visual zoom to one end of the thermal zoom.
  if (st.start === st.end)
    return ['busy', 'window empty', `The zoom window is empty (start and end zoom are both ${st.start}): ` +
      'the thermal zoom does not follow; it stands at its widest (1) whatever the visual zoom does. ' +
      'Set an end zoom above the start zoom in Settings.'];
  if (st.start > st.end)
    return ['busy', 'window reversed', `The zoom window is reversed (start zoom ${st.start} is above end zoom ` +
      `${st.end}): the thermal zoom does not follow; it stands at its widest (1) for every visual zoom up to ` +
      `${st.end} and at its narrowest (9999) above it. Set an end zoom above the start zoom in Settings.`];
  const v = cam.visual.zoom, expected = mapZoom(v, st.start, st.end);
  if (cam.visual.zoom !== cam.visual.target || st.visual !== v)
    return ['busy', 'catching up', `The visual zoom moves (${v}); the thermal zoom follows at the next reading.`];
  if (cam.thermal.zoom !== cam.thermal.target)
    return ['busy', 'catching up', `The thermal lens travels to ${cam.thermal.target} (now ${cam.thermal.zoom}).`];
  if (cam.thermal.zoom === expected)
    return ['ok', 'following', `Thermal zoom ${expected} is the target of visual zoom ${v} in the window ${st.start}–${st.end}.`];
  return ['ok', 'following', `The thermal zoom stays at ${cam.thermal.zoom}; the window ${st.start}–${st.end} ` +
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
    const phrase = causeText(st.cause);
    text = since ? `${since}${phrase}.` : `${phrase[0].toUpperCase()}${phrase.slice(1)}.`;
  }
  pin.hidden = !text;
  pin.textContent = text;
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

async function poll() {
  try {
    if (!faults) await loadFaults();
    showState(await api('/vcam/state', 2000));
    setReachable(true);
  } catch (e) {
    cameraState = null;
    setReachable(false);
  }
  showApp();
  draw();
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
  try {
    const r = await api(`/vcam/log?after=${logAfter}`);
    if (r.lines.length) addLogLines(r.lines, r.priorities);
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
  window.addEventListener('resize', draw);
  poll(); pollLog();
  setInterval(poll, 250);
  setInterval(pollLog, 1000);
  setInterval(pollApp, 1000);
}

setup();
