// The camera page's log panel: the application's log as the camera keeps it, repeats collapsed.
'use strict';

let logAfter = 0;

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

// One ask at a time: two in flight would both ask after the same line and show what follows twice.
let logAsking = false;
async function pollLog() {
  if (logAsking) return;
  logAsking = true;
  const askedAt = Date.now();
  try {
    const r = await api(`/vcam/log?after=${logAfter}`);
    if (r.lines.length) addLogLines(r.lines, r.priorities);
    logAfter = r.last;
    $('log').dataset.asked = askedAt; // as the status's, for a test
  } catch (e) { /* shown by the state poll */ }
  logAsking = false;
}
