// The settings page's settings file: export the saved settings that travel to the next camera of
// the same model (zoom window, calibration curve, user name; never the password), and import
// such a file. An import goes through the application's own checks (settings/import with
// preview=1: every value checked, nothing stored), then shows what it would change, with the
// same warnings typing the values asks to confirm, and stores only when confirmed, all or
// nothing. Runs after the page's own script and uses its functions and state (ask, load, loaded,
// changes, windowWarning, curveWarning, curveFromText, showLink, pollStatus, afterSave,
// watchUntil).
'use strict';
(() => {
  const FILE_NAME = 'tandemlens-settings.json';
  const FILE_MAX = 4096; // the application refuses larger files too
  const LABELS = { StartZoom: 'Start zoom', EndZoom: 'End zoom', ZoomCurve: 'Calibration curve', PTZUsername: 'User name' };
  const message = $('travel-message');
  let pending = null; // {text, name}: the file whose changes wait for a confirm

  function tell(text, kind) { message.textContent = text; message.className = kind || ''; }

  function hideConfirm() {
    pending = null;
    $('import-confirm').hidden = true;
  }

  // settings/import's reply, read: {result, version, errors: [text], changes: [{name, from, to}], values}
  async function sendImport(text, preview) {
    const body = new URLSearchParams({ file: text });
    if (preview) body.set('preview', '1');
    const r = await ask('settings/import', { method: 'POST', body });
    if (!r.ok) throw new Error(r.status === 413 ? 'the file is far too large' : `HTTP ${r.status}`);
    const xml = new DOMParser().parseFromString(await r.text(), 'text/xml');
    const root = xml.querySelector('import');
    if (!root) throw new Error(`unexpected reply (${r.status})`);
    const attr = (el, name) => el.getAttribute(name) ?? '';
    const values = {};
    for (const s of xml.querySelectorAll('import > same')) values[attr(s, 'name')] = attr(s, 'value');
    const changes = [...xml.querySelectorAll('import > change')].map((c) =>
      ({ name: attr(c, 'name'), from: attr(c, 'from'), to: attr(c, 'to') }));
    for (const c of changes) values[c.name] = c.to;
    return {
      result: attr(root, 'result'), version: attr(root, 'version'), changes, values,
      errors: [...xml.querySelectorAll('import > error')].map((e) => {
        const name = attr(e, 'name');
        return `${name === 'file' ? 'The file' : name} ${attr(e, 'description')}`;
      }),
    };
  }

  function shown(name, value) {
    if (value === '') return name === 'ZoomCurve' ? 'none (the zoom window maps)' : 'none';
    if (name === 'ZoomCurve') return value.replaceAll(',', ', ');
    return name === 'PTZUsername' ? `“${value}”` : value;
  }

  $('export').addEventListener('click', async () => {
    tell('');
    hideConfirm();
    try {
      const r = await ask('settings/export', { cache: 'no-store' });
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      const text = await r.text();
      if (JSON.parse(text).application !== 'tandemlens') throw new Error('the reply is not a settings file');
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
      a.download = FILE_NAME;
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 60000);
      const unsaved = changes().length ? ' What is typed here and not saved is not in it.' : '';
      tell(`Exported the saved settings as ${FILE_NAME}, without the password.${unsaved}`, 'ok');
    } catch (err) {
      tell(`Cannot export the settings: ${err.message}.`, 'error');
    }
  });

  $('import').addEventListener('click', () => {
    $('import-file').value = ''; // the same file chosen again is a new choice
    $('import-file').click();
  });

  $('import-file').addEventListener('change', async () => {
    const file = $('import-file').files[0];
    tell('');
    hideConfirm();
    if (!file) return;
    if (file.size > FILE_MAX) {
      tell(`Nothing was imported: ${file.name} is ${file.size} bytes, and a settings file is at most ${FILE_MAX}.`, 'error');
      return;
    }
    const text = await file.text();
    let reply;
    try {
      reply = await sendImport(text, true);
    } catch (err) {
      tell(`Nothing was imported: ${err.message}.`, 'error');
      return;
    }
    if (reply.errors.length) {
      tell(`Nothing was imported from ${file.name}: ${reply.errors.join('; ')}.`, 'error');
      return;
    }
    if (!reply.changes.length) {
      tell(`${file.name} holds the settings already saved: nothing to import.`);
      return;
    }
    // The warnings typing the same values gives, on the settings as they would be.
    const value = (name) => reply.values[name] ?? loaded?.[name] ?? '';
    const changed = (name) => reply.changes.some((c) => c.name === name);
    const warnings = [];
    const start = Number(value('StartZoom')), end = Number(value('EndZoom'));
    if ((changed('StartZoom') || changed('EndZoom')) && start >= end) warnings.push(windowWarning(start, end));
    if (changed('ZoomCurve')) {
      const fall = curveWarning(curveFromText(value('ZoomCurve')));
      if (fall) warnings.push(fall);
    }
    const unsaved = changes().length ? ' What is typed here and not saved is replaced.' : '';
    $('import-what').textContent = `Importing ${file.name}${reply.version ? ` (version ${reply.version})` : ''} ` +
      `changes these settings; the password stays as it is.${unsaved}`;
    $('import-changes').replaceChildren(...reply.changes.map((c) => {
      const li = document.createElement('li');
      li.textContent = `${LABELS[c.name] ?? c.name}: ${shown(c.name, c.from)} → ${shown(c.name, c.to)}`;
      return li;
    }));
    $('import-warnings').textContent = warnings.length ? `${warnings.join(' ')} Import it all the same?` : '';
    $('import-save').textContent = warnings.length ? 'Import anyway' : 'Import';
    pending = { text, name: file.name };
    $('import-confirm').hidden = false;
    $('import-save').focus();
  });

  $('import-cancel').addEventListener('click', () => {
    hideConfirm();
    tell('Nothing was imported.');
  });

  $('import-save').addEventListener('click', async () => {
    if (!pending) return;
    const { text, name } = pending;
    hideConfirm();
    tell(`Importing ${name}…`);
    let reply;
    try {
      reply = await sendImport(text, false);
    } catch (err) {
      tell(`Nothing was imported: ${err.message}.`, 'error');
      return;
    }
    if (reply.errors.length || reply.result !== 'stored') {
      tell(`Nothing was imported from ${name}: ${reply.errors.join('; ') || 'the reply says nothing was stored'}.`, 'error');
      return;
    }
    const names = reply.changes.map((c) => c.name);
    const news = [names.some((n) => n === 'StartZoom' || n === 'EndZoom') && 'window',
      names.includes('ZoomCurve') && reply.values.ZoomCurve !== '' && 'curve'].filter(Boolean);
    const applies = news.length ? ` The new ${news.join(' and ')} appl${news.length > 1 ? 'y' : 'ies'} at the next move of the visual zoom.`
      : names.includes('ZoomCurve') ? ' The zoom window maps the zoom again from the next move of the visual zoom.' : '';
    tell(names.length ? `Imported ${names.join(', ')} from ${name}.${applies}`
      : `${name} holds the settings already saved: nothing changed.`, 'ok');
    if (names.length) {
      // As after a save: the link's state shows only from ticks with the new settings.
      afterSave = { doneAt: Date.now(), ticks: null };
      watchUntil = Date.now() + 8000;
      showLink('busy', 'PTZ interface: checking the saved settings…', '');
      pollStatus();
    }
    await loading?.catch(() => {}); // a reading that began before would show the old values
    forgetTyped(); // the fields show what was imported
    await load().catch((err) => tell(`Imported ${names.join(', ')}, but cannot read the settings back: ${err.message}.`, 'error'));
  });
})();
