// The camera page's status panel: the installed application's status reply (asked about once a
// second), what it means for the thermal zoom (following, catching up, not following, and why),
// the cause pinned above the log, and the mapping in force, which the chart and the lenses' plot
// use too. Uses api() and the state of camera.js.
'use strict';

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
    step: get('link', 'step'), of: get('link', 'of'),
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
  if (cause === 'calibrating') return 'a calibration run moves both zooms; following is paused until it ends';
  return `the PTZ interface fails (${cause || 'no cause given'})`;
}

// The status reply's state as a cause: a pause, or a calibration run, is none of the interface's.
function stateCause(st) {
  return st.state === 'paused' || st.state === 'calibrating' ? st.state : st.cause;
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
  if (st.state === 'calibrating') {
    const run = globalThis.tandemlensCauses?.calibrating?.(st.step, st.of);
    const since = st.since ? ` Calibrating since ${new Date(st.since).toLocaleTimeString()}.` : '';
    return ['busy', 'calibrating', `${run ? run.sentence
      : `A calibration run moves both zooms (step ${st.step} of ${st.of}); following is paused until it ends.`}` +
      `${since} Settings shows the run.${pausedToo}`];
  }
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
  showMappingLegend();
  globalThis.showEventState?.(); // the events' summary beside the same status (events.js loads last)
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
  pin.classList.toggle('paused', !!st && !st.error && (st.state === 'paused' || st.state === 'calibrating'));
}
