// What the causes of the application's status reply mean, for people: the one table of these
// texts. The settings page loads it from beside itself; the camera page loads it from the
// installed application's folder (/local/<id>/causes.js) and has a plain text of its own for a
// camera without it.
'use strict';

(() => {
  const CAUSES = {
    refused: () => 'the PTZ interface refuses connections (nothing listens on 127.0.0.1:80)',
    timeout: () => 'the PTZ interface does not answer within its time-out',
    unauthorized: (user, accountAt) => `the PTZ interface refuses the account ${user || '(none)'} ` +
      `(HTTP 401), or the camera has locked it after repeated refusals: check ${accountAt}; ` +
      'a camera may keep an account locked for minutes',
    redirect: () => 'the PTZ interface redirects its requests elsewhere, which is not followed',
    unparsable: () => 'the PTZ interface answers with replies that are not positions',
    closed: () => 'the PTZ interface closes the connection without a reply',
    cut: () => 'the PTZ interface cuts its replies off before their end (the connection closes ' +
      'inside them)',
    readonly: () => 'the PTZ interface refuses zoom commands (HTTP 403) while it answers position ' +
      'queries: the account may read the zoom but not move it',
    internal: () => 'the application cannot set up its requests to the PTZ interface (an internal error)',
  };

  // No failure: the state event's cause while following is paused (PauseFollowing).
  const PAUSED = 'following is paused: the application reads both zooms but leaves the thermal ' +
    'zoom alone until following resumes';

  // No failure either: the cause while a calibration run has both zooms (calibration/run).
  const CALIBRATING = 'a calibration run moves both zooms: following is paused until it ends, and ' +
    'the visual zoom then goes back where it was';

  // A cause as a phrase (no capital, no full stop). `user` is the account the application uses;
  // `accountAt` says where a page shows that account's settings.
  function phrase(cause, { user = '', accountAt = 'the PTZ user name and password' } = {}) {
    if (CAUSES[cause]) return CAUSES[cause](user, accountAt);
    if (cause === 'paused') return PAUSED;
    if (cause === 'calibrating') return CALIBRATING;
    const http = /^http-(\d+)$/.exec(cause);
    if (http) return `the PTZ interface answers HTTP ${http[1]} instead of a position`;
    return `the PTZ interface fails (${cause || 'no cause given'})`;
  }

  // The same as a sentence.
  function sentence(cause, options) {
    const text = phrase(cause, options);
    return `${text[0].toUpperCase()}${text.slice(1)}.`;
  }

  // When the application asks again, from the status reply's retry time (absent while it asks
  // every tick): a sentence, or '' for none or a time that is not one.
  function retrySentence(retry) {
    const at = retry ? new Date(retry) : null;
    if (!at || Number.isNaN(at.getTime())) return '';
    return `It asks again at ${at.toLocaleTimeString()}.`;
  }

  // A request in flight for a while (the status reply's `waiting`, whole seconds): a headline and
  // a sentence, or null while none waits.
  function waiting(seconds) {
    const n = Number(seconds);
    if (!Number.isFinite(n) || n <= 0) return null;
    return {
      headline: `no answer for ${n} s`,
      sentence: `The PTZ interface has not answered a request for ${n} s; the request fails at 10 s.`,
    };
  }

  // A calibration run under way (the status reply's link state calibrating, with its step and
  // steps): a headline and a sentence. Neither a fault nor the operator's pause.
  function calibrating(step, of) {
    const k = Number(step), n = Number(of);
    const where = k > 0 && n > 0 ? `step ${k} of ${n}` : 'starting';
    return {
      headline: `calibrating: ${where}, both zooms are the calibration's`,
      sentence: `The calibration run is at ${where}: it moves both zooms and measures from their ` +
        'pictures; following is paused until it ends, and the visual zoom then goes back where it was.',
    };
  }

  globalThis.tandemlensCauses = Object.freeze({ phrase, sentence, retrySentence, waiting, calibrating });
})();
