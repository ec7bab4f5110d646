// The settings page's automatic calibration: starts a run (calibration/run), follows it from
// calibration/get (the step, the time, both pictures the run measured last), cancels it, and
// shows its result: the mismatch before and after over the visual range as a plot, the points
// with the skipped ones and why, and the proposed curve to accept or discard. The page follows a
// run whoever started it, so a page reloaded in the middle picks it up. Runs after the page's own
// script and uses its functions and state ($, ask, load, status, cameraDown, pollStatus).
'use strict';
(() => {
  const BAND = 2; // per cent: the views match well enough within it
  let report = null;        // calibration/get, read; null until read
  let asking = false;
  let askedAt = 0;          // when the last calibration/get was asked for
  let acting = false;       // a run, cancel, accept or discard request is under way
  const pictureStep = [0, 0, 0];  // per channel: the step of the picture shown (0 for none)
  const pictureAsking = [false, false, false];

  function tell(text, kind) { $('autocal-message').textContent = text; $('autocal-message').className = kind || ''; }

  const attr = (el, name) => el.getAttribute(name);
  const num = (el, name) => (el.hasAttribute(name) ? Number(el.getAttribute(name)) : null);

  // calibration/get's reply, read: {curve, state, step, of, seconds, reason, accepted, snapshot,
  // proposed, points: [{check, visual, thermal, moves, before, after, skipped}]}
  function readReport(text) {
    const xml = new DOMParser().parseFromString(text, 'text/xml');
    const run = xml.querySelector('calibration > run');
    if (!run) throw new Error('a calibration reply without its run');
    return {
      curve: attr(xml.querySelector('calibration > curve'), 'value') ?? '',
      state: attr(run, 'state'), step: num(run, 'step'), of: num(run, 'of'), seconds: num(run, 'seconds'),
      reason: attr(run, 'reason') ?? '', accepted: attr(run, 'accepted') === 'yes',
      snapshot: xml.querySelector('calibration > snapshot')?.getAttribute('path') ?? '',
      proposed: xml.querySelector('calibration > proposed')?.getAttribute('value') ?? '',
      points: [...xml.querySelectorAll('calibration > point, calibration > check')].map((p) => ({
        check: p.tagName === 'check', visual: num(p, 'visual'), thermal: num(p, 'thermal'), moves: num(p, 'moves'),
        before: num(p, 'before'), after: num(p, 'after'), skipped: attr(p, 'skipped') ?? '',
      })),
    };
  }

  async function poll() {
    if (asking) return;
    asking = true;
    const at = Date.now();
    try {
      const r = await ask('calibration/get', { cache: 'no-store', signal: AbortSignal.timeout(2500) });
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      const was = report;
      report = readReport(await r.text());
      askedAt = at;
      show(was);
      $('autocal-card').dataset.asked = at; // when the report shown was asked for, for a test
    } catch (err) { /* the link above says why the camera does not answer */ }
    asking = false;
    showStart();
  }

  // ---- The start button, and why it is disabled ----

  function whyNoRun() {
    if (cameraDown) return 'The camera does not answer.';
    if (!status) return 'The application does not answer.';
    if (report?.state === 'running' || status.state === 'calibrating') return 'A calibration run goes on (below).';
    if (status.state === 'failing') return 'The PTZ interface fails (see above): a run moves the zooms through it.';
    if (status.state === 'starting') return 'The application has not read the zooms yet.';
    if (acting) return 'Asking the camera…';
    return '';
  }

  function showStart() {
    const why = whyNoRun();
    for (const b of [$('autocal-start'), $('autocal-again')]) { b.disabled = why !== ''; b.title = why; }
    const running = report?.state === 'running';
    $('autocal-why').textContent = running ? '' : why && !acting ? `“Calibrate automatically” waits: ${why}` : '';
  }

  // ---- The run's report ----

  function show(was) {
    const r = report;
    const running = r.state === 'running', ended = r.state === 'done' || r.state === 'failed';
    if (r.state === 'idle' && r.reason === 'cancelled' && was?.state === 'running')
      tell('Cancelled: the visual zoom went back where it was; the curve in force is unchanged.', 'ok');
    if (running && was && was.state !== 'running') tell(''); // a run started elsewhere
    $('autocal-card').hidden = !running && !ended && !$('autocal-message').textContent;
    $('autocal-progress').hidden = !running;
    $('autocal-result').hidden = !ended;
    $('autocal-card').dataset.state = r.state;
    if (r.snapshot && document.activeElement !== $('SnapshotPath') && !snapshotTyped) $('SnapshotPath').value = r.snapshot;
    if (running) showProgress();
    else if (ended && (!was || was.state !== r.state || JSON.stringify(was) !== JSON.stringify(r))) showResult();
    // The run ended: the curve in force and following are read again.
    if (was?.state === 'running' && !running) { pollStatus(); }
  }

  function showProgress() {
    const r = report;
    const k = r.step ?? 0, n = r.of ?? 0;
    $('autocal-step').textContent = n > 0
      ? `Step ${k} of ${n} · ${(r.seconds ?? 0).toFixed(0)} s so far` : `Starting · ${(r.seconds ?? 0).toFixed(0)} s so far`;
    $('autocal-bar').max = Math.max(n, 1);
    $('autocal-bar').value = Math.min(k, Math.max(n, 1));
    for (const ch of [1, 2]) if (pictureStep[ch] !== k) showPicture(ch);
  }

  // The picture of a channel the run measured last, asked for when the step moved on; its step
  // is the reply's X-Calibration-Step.
  async function showPicture(ch) {
    if (pictureAsking[ch]) return;
    pictureAsking[ch] = true;
    try {
      const r = await ask(`calibration/picture?camera=${ch}`, { cache: 'no-store', signal: AbortSignal.timeout(5000) });
      if (r.ok && (r.headers.get('Content-Type') ?? '').startsWith('image/jpeg')) {
        const step = Number(r.headers.get('X-Calibration-Step')) || 0;
        const img = $(`autocal-picture-${ch}`);
        const old = img.src;
        img.src = URL.createObjectURL(await r.blob());
        if (old.startsWith('blob:')) URL.revokeObjectURL(old);
        img.dataset.step = String(step);
        pictureStep[ch] = step;
        $(`autocal-caption-${ch}`).textContent = `${ch === 1 ? 'Visual' : 'Thermal'}, as measured at step ${step}`;
      }
    } catch (err) { /* asked again at the next poll */ }
    pictureAsking[ch] = false;
  }

  const pct = (v) => (v === null ? '–' : `${v > 0 ? '+' : v < 0 ? '−' : ''}${Math.abs(v).toFixed(2)} %`);

  function showResult() {
    const r = report, done = r.state === 'done';
    const used = r.points.filter((p) => !p.check && !p.skipped), skipped = r.points.filter((p) => p.skipped);
    const checks = r.points.filter((p) => p.check && !p.skipped);
    $('autocal-title').textContent = done ? (r.accepted ? 'Accepted: the proposed curve is in force' : 'Proposed curve')
      : 'The calibration failed';
    $('autocal-title').className = done ? '' : 'failed';
    const worst = (key) => Math.max(0, ...r.points.filter((p) => p[key] !== null).map((p) => Math.abs(p[key])));
    const took = `${(r.seconds ?? 0).toFixed(0)} s`;
    const count = `${used.length} point${used.length === 1 ? '' : 's'}, ${checks.length} check${checks.length === 1 ? '' : 's'}` +
      `${skipped.length ? `, ${skipped.length} skipped` : ''}`;
    $('autocal-summary').textContent = done
      ? `Measured in ${took}: ${count}. The widest mismatch was ${worst('before').toFixed(2)} % with the mapping in force ` +
        `and is ${worst('after').toFixed(2)} % with the proposed curve.`
      : `After ${took}: ${r.reason ? `${r.reason[0].toUpperCase()}${r.reason.slice(1)}.` : 'no reason given.'} ` +
        `Nothing is proposed; the curve in force is unchanged. ${count[0].toUpperCase()}${count.slice(1)}.`;
    drawPlot(r.points);
    // Along the visual range, as the plot shows them; a check between the points it checks.
    const rows = [...r.points].sort((a, b) => a.visual - b.visual);
    $('autocal-points').tBodies[0].replaceChildren(...rows.map((p) => {
      const row = document.createElement('tr');
      row.className = p.check ? 'check' : 'point';
      const cell = (text, cls) => Object.assign(document.createElement('td'), { textContent: text, className: cls ?? '' });
      row.append(cell(`${p.visual}${p.check ? ' (check)' : ''}`), cell(String(p.thermal)));
      if (p.skipped) {
        const why = cell(`skipped: ${p.skipped}`, 'skipped');
        why.colSpan = 2;
        row.append(why);
      } else row.append(cell(pct(p.before)), cell(pct(p.after)));
      return row;
    }));
    $('autocal-curve').textContent = done ? `The proposed curve (visual:thermal): ${r.proposed.replaceAll(',', ', ')}.`
      : '';
    $('autocal-curve').hidden = !done;
    $('autocal-accept').hidden = !done || r.accepted;
    $('autocal-discard').textContent = r.accepted ? 'Close' : 'Discard';
    $('autocal-again').hidden = done && !r.accepted;
  }

  // ---- The plot: mismatch in per cent over the visual zoom ----

  const SVG = 'http://www.w3.org/2000/svg';
  function el(name, attrs, text) {
    const e = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (text !== undefined) e.textContent = text;
    return e;
  }

  let drawn = null; // the points the plot shows, drawn again when the page's width changes
  let drawnWidth = 0;
  new ResizeObserver(() => {
    const w = Math.round($('autocal-plot').getBoundingClientRect().width);
    if (drawn && w > 0 && w !== drawnWidth) drawPlot(drawn);
  }).observe($('autocal-plot'));

  function drawPlot(points) {
    const svg = $('autocal-plot');
    svg.querySelectorAll(':not(title)').forEach((n) => n.remove());
    // Drawn at the size it shows, so that its text stays the page's size on a phone too.
    const W = Math.round(Math.max(300, svg.getBoundingClientRect().width || 600)), H = W < 500 ? 220 : 240;
    const L = 46, R = 12, T = 12, B = 34;
    svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
    drawn = points;
    drawnWidth = Math.round(svg.getBoundingClientRect().width);
    const xs = points.map((p) => p.visual);
    const values = points.flatMap((p) => [p.before, p.after]).filter((v) => v !== null);
    if (!xs.length) return;
    let x0 = Math.min(...xs), x1 = Math.max(...xs);
    if (x1 - x0 < 100) { x0 -= 50; x1 += 50; }
    const span = Math.max(BAND + 1, ...values.map(Math.abs));
    const step = span <= 4 ? 1 : span <= 10 ? 2 : span <= 25 ? 5 : span <= 50 ? 10 : 25;
    const ymax = Math.ceil(span / step) * step;
    const X = (v) => L + (v - x0) / (x1 - x0) * (W - L - R), Y = (m) => T + (ymax - m) / (2 * ymax) * (H - T - B);
    svg.append(el('rect', { class: 'band', x: L, y: Y(BAND), width: W - L - R, height: Y(-BAND) - Y(BAND) }));
    for (let m = -ymax; m <= ymax + 1e-9; m += step) {
      svg.append(el('line', { class: 'grid', x1: L, x2: W - R, y1: Y(m), y2: Y(m) }));
      svg.append(el('text', { x: L - 6, y: Y(m) + 4, 'text-anchor': 'end' }, `${m > 0 ? '+' : ''}${m} %`));
    }
    svg.append(el('line', { class: 'axis', x1: L, x2: W - R, y1: Y(0), y2: Y(0) }));
    const xstep = [100, 200, 250, 500, 1000, 2000, 2500].find((s) => (x1 - x0) / s <= (W < 500 ? 4 : 6)) ?? 5000;
    for (let v = Math.ceil(x0 / xstep) * xstep; v <= x1; v += xstep) {
      svg.append(el('line', { class: 'axis', x1: X(v), x2: X(v), y1: H - B, y2: H - B + 4 }));
      svg.append(el('text', { x: X(v), y: H - B + 16, 'text-anchor': 'middle' }, String(v)));
    }
    svg.append(el('text', { x: (L + W - R) / 2, y: H - 2, 'text-anchor': 'middle' }, 'visual zoom'));
    svg.append(el('path', { class: 'axis', d: `M${L},${T}V${H - B}H${W - R}` }));
    const line = (key, cls) => {
      const ps = points.filter((p) => p[key] !== null).sort((a, b) => a.visual - b.visual);
      if (ps.length > 1) svg.append(el('polyline', { class: cls, points: ps.map((p) => `${X(p.visual)},${Y(p[key])}`).join(' ') }));
      return ps;
    };
    for (const p of line('before', 'before'))
      svg.append(el('circle', { class: 'mark-before', cx: X(p.visual), cy: Y(p.before), r: 3 }));
    for (const p of line('after', 'after')) {
      const mark = el('circle', { class: p.check ? 'mark-check' : 'mark-after', cx: X(p.visual), cy: Y(p.after), r: p.check ? 4 : 3.5 });
      mark.append(el('title', {}, `${p.check ? 'check' : 'point'} at visual ${p.visual}: ${pct(p.after)}`));
      svg.append(mark);
    }
    // A skipped point: a cross on the axis where it was, its reason in its title.
    for (const p of points.filter((q) => q.skipped)) {
      const g = el('path', { class: 'mark-skipped', d: `M${X(p.visual) - 4},${Y(0) - 4}l8,8m0,-8l-8,8` });
      g.append(el('title', {}, `skipped at visual ${p.visual}: ${p.skipped}`));
      svg.append(g);
    }
  }

  // ---- The requests ----

  async function act(path, what) {
    acting = true;
    showStart();
    try {
      const r = await ask(path, { method: 'POST', signal: AbortSignal.timeout(5000) });
      const xml = new DOMParser().parseFromString(await r.text(), 'text/xml');
      const error = xml.querySelector('error');
      if (error) throw new Error(error.getAttribute('description'));
      if (!xml.querySelector('success')) throw new Error(`unexpected reply (${r.status})`);
      return true;
    } catch (err) {
      tell(`${what}: ${err.message[0].toLowerCase()}${err.message.slice(1)}.`, 'error');
      $('autocal-card').hidden = false;
      return false;
    } finally {
      acting = false;
      await poll();
    }
  }

  async function start() {
    tell('');
    pictureStep.fill(0);
    for (const ch of [1, 2]) {
      $(`autocal-picture-${ch}`).removeAttribute('src');
      delete $(`autocal-picture-${ch}`).dataset.step;
      $(`autocal-caption-${ch}`).textContent = `${ch === 1 ? 'Visual' : 'Thermal'}: no picture yet`;
    }
    if (await act('calibration/run', 'The run did not start')) pollStatus();
  }
  $('autocal-start').addEventListener('click', start);
  $('autocal-again').addEventListener('click', start);

  $('autocal-cancel').addEventListener('click', async () => {
    tell('Cancelling: the visual zoom goes back where it was…');
    $('autocal-cancel').disabled = true;
    await act('calibration/cancel', 'Not cancelled');
    $('autocal-cancel').disabled = false;
  });

  $('autocal-accept').addEventListener('click', async () => {
    const proposed = report?.proposed;
    tell('');
    if (!(await act('calibration/accept', 'Not accepted'))) return;
    tell(`Accepted: the curve ${proposed.replaceAll(',', ', ')} is saved and maps the zoom from the next move of the visual zoom.`, 'ok');
    await load().catch(() => {}); // the curve shown above is the one in force now
    pollStatus();
  });

  $('autocal-discard').addEventListener('click', async () => {
    const accepted = report?.accepted;
    tell('');
    if (await act('calibration/discard', 'Not discarded'))
      tell(accepted ? '' : 'Discarded: the curve in force is unchanged.', accepted ? '' : 'ok');
    show(report);
  });

  // ---- The snapshot path, applied at once ----

  $('autocal-advanced-toggle').addEventListener('click', () => {
    const open = $('autocal-advanced').hidden;
    $('autocal-advanced').hidden = !open;
    $('autocal-advanced-toggle').setAttribute('aria-expanded', String(open));
  });

  let snapshotTyped = false;
  const snapshot = $('SnapshotPath');
  snapshot.addEventListener('input', (e) => {
    e.stopPropagation(); // not one of the form's settings: Save's message stays
    snapshotTyped = true;
    $('SnapshotPath-error').textContent = '';
    snapshot.setAttribute('aria-invalid', 'false');
  });
  snapshot.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); $('SnapshotPath-set').click(); } // not the form's Save
  });
  $('SnapshotPath-set').addEventListener('click', async () => {
    const value = snapshot.value.trim();
    const error = $('SnapshotPath-error');
    error.textContent = '';
    try {
      const r = await ask('settings/set', { method: 'POST', body: new URLSearchParams({ param: 'SnapshotPath', value }) });
      const xml = new DOMParser().parseFromString(await r.text(), 'text/xml');
      const refused = xml.querySelector('error');
      if (refused) {
        error.textContent = `${refused.getAttribute('description')}: the path in force stays. A path starts with /, ` +
          'holds {camera}, and has no spaces.';
        snapshot.setAttribute('aria-invalid', 'true');
        return;
      }
      snapshotTyped = false;
      await poll();
      error.textContent = '';
      $('SnapshotPath-hint').dataset.set = report?.snapshot ?? '';
    } catch (err) {
      error.textContent = `Not set: ${err.message}.`;
    }
  });

  // Once a second while a run goes on (or the status says one does), else every 5 s: a run
  // started elsewhere shows within one status poll.
  let beat = 0;
  setInterval(() => {
    beat++;
    if (report?.state === 'running' || status?.state === 'calibrating' || beat % 10 === 0) poll();
    else showStart();
  }, 500);
  poll();
})();
