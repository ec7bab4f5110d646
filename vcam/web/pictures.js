// The camera page's lenses panel: both channels' pictures, the thermal one over the visual one,
// the field-of-view mismatch now and over the whole visual range for the mapping in force.
'use strict';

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

// The scene the camera was started with, and the others it offers.
function showScene() {
  if (!scenes) return;
  $('scene-name').textContent = scenes.scene;
  const others = scenes.scenes.filter((s) => s.name !== scenes.scene).map((s) => s.name);
  $('scene-what').textContent = `: ${scenes.meaning}. vcam start --scene NAME starts the camera with another: ` +
    `${others.join(', ')}.`;
}

// The visual picture, the thermal one blended over it where its field of view falls, and its
// frame; a thermal view wider than the visual one reaches past the edges.
// Drawn again only when something it shows changed: the state poll asks four times a second.
let sceneDrawn = '';
function drawScene() {
  const c = $('scene');
  const pv = pictures.visual, pt = pictures.thermal;
  const key = [lenses?.profile, pv.loaded, pt.loaded, $('blend').value, c.clientWidth, c.clientHeight,
    window.devicePixelRatio].join(' ');
  if (key === sceneDrawn) return;
  sceneDrawn = key;
  const [g, w, h] = canvasContext(c);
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

// "12.0 % narrower": how the thermal picture's width compares with the visual one's, in words.
function mismatchWords(r) {
  if (Math.abs(r - 100) < 0.05) return 'the two pictures are as wide as each other';
  return `the thermal picture is ${Math.abs(r - 100).toFixed(1)} % ${r < 100 ? 'narrower' : 'wider'} than the visual one`;
}

function showMismatch() {
  const s = cameraState;
  if (!lenses || !s) return;
  const r = ratioOf(s.thermal.hfov_deg, s.visual.hfov_deg);
  $('mismatch-value').textContent = `${r.toFixed(1)} %`;
  $('mismatch-value').className = Math.abs(r - 100) > 5 ? 'off' : '';
  $('mismatch-what').textContent = mismatchWords(r);
  $('fov-visual').textContent = `${s.visual.hfov_deg.toFixed(2)}°`;
  $('fov-thermal').textContent = `${s.thermal.hfov_deg.toFixed(2)}°`;
}

// The plot's scales. Up: the thermal picture's width in percent of the visual one's, on a
// logarithmic scale from a quarter to four times (twice as wide sits as far above 100 % as half as
// wide below it); beyond, the line runs along the edge, dashed, and the edge says how far it goes.
// Across: the visual zoom from 1 to a little beyond the last zoom the thermal lens can match (and
// the mapping's range and the lenses now), so that the range that matters is not squeezed.
const PLOT_LO = 25, PLOT_HI = 400;
const PLOT_TICKS = [25, 50, 100, 200, 400];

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
  const range = matchableRange();
  const s = cameraState;
  const mapped = mappedRange();
  const xmax = Math.min(MAX, niceCeil(Math.max(1000, range.last * 1.3, (mapped?.hi ?? 0) * 1.15,
    (s?.visual.zoom ?? 0) * 1.1)));
  const left = 44, right = w - 10, top = 14, bottom = h - 34;
  const x = (v) => left + (right - left) * (v - 1) / (xmax - 1);
  const yRaw = (r) => bottom - (bottom - top) * Math.log(r / PLOT_LO) / Math.log(PLOT_HI / PLOT_LO);
  const y = (r) => yRaw(Math.min(PLOT_HI, Math.max(PLOT_LO, r)));
  g.fillStyle = 'rgba(102, 112, 133, .10)';
  if (range.first) g.fillRect(x(range.first), top, Math.min(right, x(range.last)) - x(range.first), bottom - top);
  g.font = '11px system-ui, sans-serif';
  g.lineWidth = 1;
  for (const r of PLOT_TICKS) {
    g.strokeStyle = r === 100 ? '#98a2b3' : '#e3e6ea';
    g.beginPath(); g.moveTo(left, y(r)); g.lineTo(right, y(r)); g.stroke();
    g.fillStyle = '#667085'; g.textAlign = 'right'; g.fillText(`${r} %`, left - 4, y(r) + 4);
  }
  // The band where the pictures count as matching, named inside it at the right.
  g.fillStyle = 'rgba(22, 163, 74, .16)';
  g.fillRect(left, y(105), right - left, y(95) - y(105));
  g.fillStyle = '#15803d'; g.textAlign = 'right';
  g.fillText('within 5 %: a match', right - 4, y(105) - 3);
  g.fillStyle = '#667085'; g.textAlign = 'center';
  const step = niceCeil(xmax / 4);
  const ticks = [1];
  for (let v = step; v < xmax - step / 3; v += step) ticks.push(v);
  ticks.push(xmax);
  for (const v of ticks) g.fillText(String(v), Math.min(right - 14, Math.max(left + 4, x(v))), bottom + 14);
  g.fillText('visual zoom', (left + right) / 2, h - 4);
  // The line, solid inside the scale and dashed along its edge beyond it.
  let above = 0, below = Infinity;
  const points = [];
  for (let px = left; px <= right; px++) {
    const v = Math.round(1 + (px - left) / (right - left) * (xmax - 1));
    const r = ratioOf(lensAt('thermal', 'hfov_deg', mapping.map(v)), lensAt('visual', 'hfov_deg', v));
    if (r > PLOT_HI) above = Math.max(above, r);
    if (r < PLOT_LO) below = Math.min(below, r);
    points.push({ px, y: y(r), beyond: r > PLOT_HI || r < PLOT_LO });
  }
  // Each run of points inside the scale, or beyond it, one path.
  g.lineWidth = 2; g.strokeStyle = '#7c3aed';
  for (let i = 0; i < points.length - 1;) {
    let j = i + 1;
    while (j < points.length - 1 && points[j + 1].beyond === points[i + 1].beyond) j++;
    g.setLineDash(points[i + 1].beyond ? [3, 3] : []);
    g.beginPath(); g.moveTo(points[i].px, points[i].y);
    for (let k = i + 1; k <= j; k++) g.lineTo(points[k].px, points[k].y);
    g.stroke();
    i = j;
  }
  g.setLineDash([]);
  g.fillStyle = '#7c3aed'; g.textAlign = 'left';
  if (above) g.fillText(`▲ up to ${Math.round(above)} %`, left + 4, top - 3);
  if (below < Infinity) g.fillText(`▼ down to ${Math.round(below)} %`, left + 4, bottom - 4);
  c.dataset.beyond = [above ? `above ${Math.round(above)}` : '', below < Infinity ? `below ${Math.round(below)}` : '']
    .filter(Boolean).join(' ');
  if (s) {
    // Hollow where the ratio lies beyond the plot's scale and the dot sits on its edge.
    const r = ratioOf(s.thermal.hfov_deg, s.visual.hfov_deg), inside = r >= PLOT_LO && r <= PLOT_HI;
    g.fillStyle = g.strokeStyle = '#111827'; g.lineWidth = 2;
    g.beginPath(); g.arc(x(Math.min(xmax, s.visual.zoom)), y(r), 4, 0, Math.PI * 2);
    if (inside) g.fill(); else g.stroke();
  }
  const worst = largestMismatch(mapping);
  c.dataset.mapping = mapping.label;
  c.dataset.largest = worst.deviation.toFixed(1);
  c.dataset.at = String(worst.at);
  c.dataset.xmax = String(xmax);
  $('mismatch-plot-what').textContent = `How wide the thermal picture is against the visual one, over the ` +
    `visual zoom, for the ${mapping.label}. Where the thermal lens can match the visual one (visual ` +
    `${range.first}–${range.last}, shaded), the pictures differ by ${worst.deviation.toFixed(1)} % at most: ` +
    `at visual ${worst.at}, ${mismatchWords(worst.ratio)}. The dot: the lenses now.`;
}

function drawLenses() {
  drawScene();
  showMismatch();
  drawMismatchPlot();
}
