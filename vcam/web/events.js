// The application's events on the camera page: what it declared, each event it sent (a state
// event's active flag and its cause) and each withdrawal, newest first, and the state each
// declared event is in now. Read from the camera's event record (/vcam/events) about once a
// second; uses api() of camera.js and causeText() of status.js.
'use strict';

const EVENT_ROWS = 200;
let eventsAfter = 0;
let eventsAsking = false;
const eventState = new Map(); // declaration -> {id, name, active, cause, time, withdrawn}

function clockText(sec) {
  return sec ? new Date(sec * 1000).toLocaleTimeString([], { hour12: false }) : '';
}

function eventLabel(e) {
  return e.name ? `${e.id} (${e.name})` : e.id || `declaration ${e.declaration}`;
}

// What one record says, as a row's text and the class that colours it.
function eventWhat(e) {
  if (e.kind === 'declare') return ['declared', ''];
  if (e.kind === 'undeclare') return ['withdrawn', 'muted'];
  const data = e.data ?? {};
  if (data.active === true) return ['active', 'ok'];
  if (data.active === false) {
    // A calibration run is no fault: said, not in red.
    return [data.cause ? `inactive: ${data.cause}` : 'inactive', data.cause === 'calibrating' ? 'busy' : 'bad'];
  }
  return ['sent', ''];
}

function eventRow(e) {
  const [what, kind] = eventWhat(e);
  const row = document.createElement('li');
  row.className = `event ${kind}`;
  row.dataset.n = e.n;
  const cause = e.data?.cause;
  row.append(Object.assign(document.createElement('span'), { className: 'time', textContent: clockText(e.time) }),
    Object.assign(document.createElement('span'), { className: 'id', textContent: eventLabel(e) }),
    Object.assign(document.createElement('span'), {
      className: 'what', textContent: what, title: cause ? causeText(cause) : '',
    }));
  return row;
}

function noteEvent(e) {
  const now = eventState.get(e.declaration) ?? { id: e.id, name: e.name, active: null };
  if (e.id) { now.id = e.id; now.name = e.name; }
  if (e.kind === 'undeclare') now.withdrawn = true;
  if (e.kind === 'event' && typeof e.data?.active === 'boolean') {
    now.active = e.data.active;
    now.cause = e.data.cause ?? '';
    now.time = e.time;
  }
  eventState.set(e.declaration, now);
}

// The cause the application's status gives now, while it does not follow; null otherwise.
function causeNow() {
  const st = appStatus;
  if (!st || st.error || st.state === 'ok' || st.state === 'starting') return null;
  return stateCause(st);
}

// One line per declared event that is not withdrawn: whether it is active, since when and why not.
// An event carries the cause of the moment it was sent; when the status gives another cause now,
// the line says both, so that it never contradicts the banner above it.
function showEventState() {
  const now = causeNow();
  const lines = [];
  for (const s of eventState.values()) {
    if (s.withdrawn) continue;
    const since = s.time ? ` since ${clockText(s.time)}` : '';
    if (s.active === null) lines.push(`${eventLabel(s)}: declared, not sent yet`);
    else if (s.active) lines.push(`${eventLabel(s)}: active${since}`);
    else {
      let why = s.cause ? `: ${causeText(s.cause)}` : '';
      if (s.cause && now && now !== s.cause) why += ` (sent with that cause; the cause now: ${causeText(now)})`;
      lines.push(`${eventLabel(s)}: inactive${since}${why}`);
    }
  }
  const el = $('events-now');
  el.textContent = lines.length ? lines.join('\n') : 'No event declared.';
  const off = [...eventState.values()].filter((s) => !s.withdrawn && s.active === false);
  el.className = off.some((s) => s.cause !== 'calibrating') ? 'bad' : off.length ? 'busy' : '';
}

async function pollEvents() {
  if (eventsAsking) return;
  eventsAsking = true;
  const askedAt = Date.now();
  try {
    const r = await api(`/vcam/events?after=${eventsAfter}`);
    if (r.last < eventsAfter) { // the record started again (a camera with a new state folder)
      eventsAfter = 0;
      eventState.clear();
      $('events').replaceChildren();
    } else {
      const list = $('events');
      for (const e of r.events) {
        noteEvent(e);
        list.prepend(eventRow(e));
      }
      while (list.children.length > EVENT_ROWS) list.lastChild.remove();
      eventsAfter = r.last;
    }
    showEventState();
    $('events').dataset.asked = askedAt; // as the status's in camera.js, for a test
  } catch (e) { /* shown by the state poll */ }
  eventsAsking = false;
}

pollEvents();
setInterval(pollEvents, 1000);
