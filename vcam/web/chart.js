// The camera page's chart of the last minute: the visual zoom on its own scale, the thermal zoom
// and its target on the thermal scale, and the mapping in force behind them. The minute is kept
// for the tab (sessionStorage), so that a reload continues it.
'use strict';

const WINDOW_MS = 60000;
const history = []; // {t, visual, thermal, target}

// The minute as this tab last drew it, per camera: a reload (or a way to another page and back)
// continues the chart instead of starting it empty.
const KEPT_KEY = `camera-chart ${location.host}`;
try {
  const kept = JSON.parse(sessionStorage.getItem(KEPT_KEY) ?? '[]');
  const now = Date.now();
  if (Array.isArray(kept)) {
    history.push(...kept.filter((p) => p && Number.isFinite(p.t) && p.t <= now && now - p.t <= WINDOW_MS));
  }
} catch (e) { /* no storage, or nothing readable in it: the chart starts empty */ }

function keepChart() {
  try { sessionStorage.setItem(KEPT_KEY, JSON.stringify(history)); } catch (e) { /* storage full or off */ }
}
addEventListener('pagehide', keepChart);

// One state of the camera, a point of each line.
function chartNote(s) {
  const now = Date.now();
  history.push({ t: now, visual: s.visual.zoom, thermal: s.thermal.zoom, target: s.last_thermal_command });
  while (history.length && now - history[0].t > WINDOW_MS + 1000) history.shift();
  keepChart();
}

// The visual zooms the mapping in force acts between: the window's ends, or a curve's first and
// last points; null while unknown.
function mappedRange() {
  const st = appStatus;
  if (!st || st.error) return null;
  if (st.mapping.kind === 'curve') {
    const points = st.mapping.points;
    if (!points) return null;
    const first = points[0].v, last = points[points.length - 1].v;
    return {
      lo: first, hi: last, label: `curve ${first}–${last} (${points.length} points)`, what: 'calibration curve',
      value: `${first}–${last} (${points.length} points)`,
    };
  }
  if (Number.isNaN(st.start) || Number.isNaN(st.end)) return null;
  const { start, end } = st;
  return {
    lo: Math.min(start, end), hi: Math.max(start, end), label: `window ${start}–${end}`, what: 'mapping window',
    value: `${start}–${end}${start === end ? ' (empty)' : start > end ? ' (reversed)' : ''}`,
  };
}

// The legend's name of the band: the same moment's status as the banner's.
function showMappingLegend() {
  const band = mappedRange();
  if (!band) return;
  $('band-what').textContent = band.what;
  $('window-value').textContent = band.value;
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
  const band = mappedRange();
  let vmax = Math.max(1000, band ? band.hi * 1.15 : 0);
  for (const p of history) vmax = Math.max(vmax, p.visual * 1.05);
  vmax = Math.min(MAX, niceCeil(vmax));
  const x = (t) => left + (right - left) * (1 - (now - t) / WINDOW_MS);
  const yv = (v) => bottom - (bottom - top) * v / vmax;
  const yt = (v) => bottom - (bottom - top) * v / MAX;
  c.dataset.band = band ? band.label : '';
  c.dataset.from = history.length ? String(history[0].t) : ''; // for a test: the oldest point drawn
  if (band) {
    g.fillStyle = 'rgba(37, 99, 235, .10)';
    g.fillRect(left, yv(band.hi), right - left, Math.max(2, yv(band.lo) - yv(band.hi)));
    g.fillStyle = '#2563eb';
    g.font = '11px system-ui, sans-serif';
    g.fillText(band.label, left + 6, yv(band.hi) + 13);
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
