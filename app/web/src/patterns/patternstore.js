// The page's patterns until they are run: the list in run order, the selection, the drawing
// tool, the application files, the estimates and the defaults for the next pattern, the lamella
// template, and the start and stop of milling. Every change calls the subscribers.

import { DEFAULTS, LAMELLA_DEFAULTS, polishPair, roughPair, wireForm } from './patterns.js';
import { t } from '../locale.js';

export const ESTIMATE_DELAY_MS = 150;
export const STOP_TEXT = t('page.patternstore.stopped_what_was_milled');
export const EMPTY_TEXT = t('page.patternstore.no_patterns_yet_pick');
export const POLISH_REFUSED = t('page.patternstore.the_polish_box_height');

const DEFAULT_SPEED = 10;

function copyPattern(p) {
  return { ...p, centre: [...p.centre], size: [...p.size] };
}

// `api` gives estimate(patterns), applicationFiles() and operate(op); `state` the state store.
export function createPatternStore({ api, state }) {
  let nextId = 1;
  const subscribers = new Set();
  const s = {
    patterns: [],
    selected: null,
    tool: null,
    files: [],
    estimates: [],
    estimateError: '',
    defaults: { ...DEFAULTS },
    applicationChosen: false,
    // The state's suggestion sets the next pattern's application once after page load, a
    // scenario start or a new specimen; later suggestions are only shown (`suggestion`).
    suggestionArmed: true,
    suggestion: null,
    // The ion current to go back to when the running job ends: set while a job runs at the
    // milling current.
    imagingCurrent: null,
    // The current a run starts with (amperes), chosen in the processing tab; null: the ion
    // column's present current.
    millingCurrent: null,
    lamella: { ...LAMELLA_DEFAULTS },
    // Set when the trainee stops a running job; cleared by the next start.
    stoppedByTrainee: false,
    // The patterns the running job was started with: [{ id, form }] (form: the wire form's JSON).
    running: [],
    // What a stopped job left short, by pattern id: { fraction, form } for the pattern it was
    // stopped in (the share milled, from the last progress seen) and those after it (0).
    // Cleared by the next start.
    stoppedShort: new Map(),
  };

  function notify() {
    for (const subscriber of [...subscribers]) {
      try {
        subscriber(s);
      } catch (error) {
        console.error('pattern subscriber failed:', error);
      }
    }
  }

  const { estimateNow, estimateSoon } = createEstimator(s, api, notify);

  const changed = (estimate) => {
    if (estimate) estimateSoon();
    notify();
  };

  const append = (parts) => {
    // The next pattern's defaults, under what the caller gives (the lamella template's depth).
    const pattern = { id: nextId++, ...s.defaults, ...copyPattern(parts) };
    s.patterns.push(pattern);
    return pattern;
  };

  const store = {
    get: () => s,
    subscribe(subscriber) {
      subscribers.add(subscriber);
      subscriber(s);
      return () => subscribers.delete(subscriber);
    },
    pattern: (id) => s.patterns.find((p) => p.id === id) ?? null,
    index: (id) => s.patterns.findIndex((p) => p.id === id),
    estimateFor: (id) => s.estimates[store.index(id)] ?? null,
    file: (id) => s.files.find((f) => f.id === id) ?? null,
    // The share of the pattern a stopped job milled, while the pattern is as it was run; null
    // for a pattern the last job finished, never ran, or one edited since.
    stoppedShare(id) {
      const pattern = store.pattern(id);
      const short = s.stoppedShort.get(id);
      if (!pattern || !short || short.form !== formOf(pattern)) return null;
      return short.fraction;
    },
    toggleTool(tool) {
      s.tool = s.tool === tool ? null : tool;
      changed(false);
    },
    cancelTool() {
      if (s.tool === null) return;
      s.tool = null;
      changed(false);
    },
    add(shape, centre, size, rotation) {
      s.selected = append({ shape, centre, size, rotation }).id;
      s.tool = null;
      changed(true);
    },
    update(id, changes, estimate = true) {
      const pattern = store.pattern(id);
      if (!pattern) return;
      Object.assign(pattern, changes);
      changed(estimate);
    },
    setLamella(changes) {
      s.lamella = { ...s.lamella, ...changes };
      changed(false);
    },
    editProperties(changes) {
      if ('application' in changes) s.applicationChosen = true;
      for (const key of Object.keys(DEFAULTS)) {
        if (key in changes) s.defaults[key] = changes[key];
      }
      if (s.selected !== null) store.update(s.selected, changes);
      else notify();
    },
    select(id) {
      s.selected = id;
      changed(false);
    },
    ...listOperations(s, { store: () => store, changed, nextId: () => nextId++ }),
    ...lamellaOperations(s, { append, changed }),
    estimateSoon,
    estimateNow,
    async fetchFiles() {
      const files = await api.applicationFiles();
      s.files = Array.isArray(files) ? files : [];
      notify();
    },
    followSuggestion: (next) => followSuggestion(s, next, notify),
    // A scenario start or a new specimen: the next suggestion sets the default again.
    rearmSuggestion: () => Object.assign(s, { suggestionArmed: true, applicationChosen: false }),
    setMillingCurrent(current) {
      const next = Number.isFinite(current) ? current : null;
      if (next === s.millingCurrent) return;
      s.millingCurrent = next;
      changed(true);
    },
    // Starts the list at the milling current or stops the running job.
    mill: (speed) => mill(s, state, api, speed, s.millingCurrent),
    // Called with every state: the first one after a job ended or was stopped takes the ion
    // column back to its imaging current. Answers the operation sent, or null.
    restoreImagingCurrent: (next) => restoreImaging(s, state, api, next),
  };
  return store;
}

// A state's suggested application becomes the default once, unless the trainee has picked one;
// a later, different suggestion is only offered beside the select. A mill that reaches the
// holder must not turn the next pattern's ice into aluminium by itself.
function followSuggestion(s, state, notify) {
  const suggested = state?.suggested_application;
  if (!suggested) return;
  if (s.suggestionArmed && !s.applicationChosen) {
    s.suggestionArmed = false;
    s.suggestion = null;
    if (s.defaults.application !== suggested) {
      s.defaults = { ...s.defaults, application: suggested, dwell_time: null, overlap: null };
    }
    notify();
    return;
  }
  const offered = suggested === s.defaults.application ? null : suggested;
  if (offered === s.suggestion) return;
  s.suggestion = offered;
  notify();
}

const formOf = (p) => JSON.stringify(wireForm(p));

const startOp = (patterns, speed) => ({
  op: 'start_patterning',
  patterns: patterns.map(wireForm),
  speed: Number(speed) || DEFAULT_SPEED,
});

// The imaging current back on the ion column once `next` shows no job; answers the operation
// sent, or null.
function restoreImaging(s, state, api, next) {
  if (next?.patterning || s.imagingCurrent === null) return null;
  const current = s.imagingCurrent;
  s.imagingCurrent = null;
  const op = { op: 'set_beam', beam: 'ion', update: { current } };
  api.operate(op).then((reply) => state.set(reply), (error) => console.error('imaging current not restored:', error));
  return op;
}

// Sets the ion column to the milling current before a start. Answers the imaging current to go
// back to, or null when the column already had the milling current.
async function toMillingCurrent(state, api, millingCurrent) {
  const imaging = state.get()?.ion?.current;
  if (!Number.isFinite(millingCurrent) || millingCurrent === imaging) return null;
  state.set(await api.operate({ op: 'set_beam', beam: 'ion', update: { current: millingCurrent } }));
  return imaging;
}

// Starts milling the whole list, or stops the running job. Answers { text, error }.
async function mill(s, state, api, speed = DEFAULT_SPEED, millingCurrent = null) {
  if (state.get()?.patterning) return stop(s, state, api);
  if (s.patterns.length === 0) return { text: EMPTY_TEXT, error: true };
  s.stoppedByTrainee = false;
  s.stoppedShort = new Map();
  s.running = s.patterns.map((p) => ({ id: p.id, form: formOf(p) }));
  let imaging = null;
  try {
    imaging = await toMillingCurrent(state, api, millingCurrent);
    const next = await api.operate(startOp(s.patterns, speed));
    // Kept only once the job runs: the states before it show no job and must not switch back.
    s.imagingCurrent = imaging;
    state.set(next);
    return { text: '', error: false };
  } catch (rejection) {
    // A start refused after the switch goes straight back to imaging.
    s.imagingCurrent = imaging;
    restoreImaging(s, state, api, { patterning: null });
    return { text: String(rejection), error: true };
  }
}

// The patterns a job stopped in progress `job` did not finish: the one it was in at the share
// done, those after it at 0.
function leftShort(running, job) {
  const short = new Map();
  const at = Number.isInteger(job?.current) ? job.current : 0;
  const share = Number.isFinite(job?.current_progress) ? job.current_progress : 0;
  running.forEach(({ id, form }, i) => {
    if (i === at && share < 1) short.set(id, { fraction: share, form });
    else if (i > at) short.set(id, { fraction: 0, form });
  });
  return short;
}

async function stop(s, state, api) {
  // The last progress seen: the job runs on a little until the stop arrives, so the shares
  // are at least these.
  const job = state.get()?.patterning;
  try {
    const next = await api.operate({ op: 'stop_patterning' });
    s.stoppedByTrainee = true;
    s.stoppedShort = leftShort(s.running, job);
    state.set(next);
    return { text: STOP_TEXT, error: false };
  } catch (rejection) {
    return { text: String(rejection), error: true };
  }
}

// The lamella template's pairs.
function lamellaOperations(s, ctx) {
  return {
    roughPair(centre, width) {
      const ids = roughPair({ centre, width }, s.lamella).map((p) => ctx.append({ ...p, depth: s.lamella.depth }).id);
      s.lamella = { ...s.lamella, last: { centre: [...centre], width, ids }, retired: [] };
      s.selected = null;
      s.tool = null;
      ctx.changed(true);
    },
    // Adds the polish pair and takes the rough pair it follows out of the list, so that the next
    // start does not mill the rough boxes again (`restoreRough` puts them back). Answers true,
    // or the reason nothing was added.
    polishPair() {
      if (!s.lamella.last) return false;
      const pair = polishPair(s.lamella.last, s.lamella);
      if (!pair) return POLISH_REFUSED;
      const rough = new Set(s.lamella.last.ids ?? []);
      const retired = [];
      s.patterns = s.patterns.filter((p, index) => {
        if (!rough.has(p.id)) return true;
        retired.push({ index, pattern: p });
        return false;
      });
      for (const p of pair) ctx.append({ ...p, depth: s.lamella.depth });
      s.lamella = { ...s.lamella, last: { ...s.lamella.last, ids: [] }, retired: [...s.lamella.retired, ...retired] };
      s.selected = null;
      ctx.changed(true);
      return true;
    },
    // The rough boxes a polish pair retired, back where they stood in the list.
    restoreRough() {
      if (s.lamella.retired.length === 0) return;
      for (const { index, pattern } of s.lamella.retired) s.patterns.splice(Math.min(index, s.patterns.length), 0, pattern);
      s.lamella = { ...s.lamella, retired: [] };
      ctx.changed(true);
    },
  };
}

// Deleting, clearing, replacing and reordering the list.
function listOperations(s, ctx) {
  return {
    delete(id = s.selected) {
      const index = ctx.store().index(id);
      if (index < 0) return;
      s.patterns.splice(index, 1);
      if (s.selected === id) s.selected = null;
      ctx.changed(true);
    },
    clearAll() {
      s.patterns = [];
      s.selected = null;
      ctx.changed(true);
    },
    replaceAll(list) {
      s.patterns = [];
      for (const p of list) {
        const { shape, centre, size, rotation, ...rest } = p;
        s.patterns.push({ ...rest, id: ctx.nextId(), shape, centre: [...centre], size: [...size], rotation });
      }
      s.selected = null;
      ctx.changed(true);
    },
    move(id, step) {
      const i = ctx.store().index(id);
      const j = i + step;
      if (i < 0 || j < 0 || j >= s.patterns.length) return;
      [s.patterns[i], s.patterns[j]] = [s.patterns[j], s.patterns[i]];
      ctx.changed(true);
    },
  };
}

// Estimates of the whole list, after a short pause or at once. Only the reply to the newest
// request is applied: an edit made while an estimate is on the way never gets the old list's
// figures.
function createEstimator(s, api, notify) {
  let timer = null;
  let estimateRequest = 0;
  async function estimateNow() {
    clearTimeout(timer);
    timer = null;
    const request = ++estimateRequest;
    if (s.patterns.length === 0) {
      s.estimates = [];
      s.estimateError = '';
      notify();
      return;
    }
    let estimates = [];
    let error = '';
    try {
      // At the current the run will switch to: the imaging current's figures would not be
      // the job's.
      const list = s.patterns.map(wireForm);
      estimates = await (s.millingCurrent === null ? api.estimate(list) : api.estimate(list, s.millingCurrent));
    } catch (failure) {
      error = String(failure);
    }
    if (request !== estimateRequest) return;
    s.estimates = Array.isArray(estimates) ? estimates : [];
    s.estimateError = error;
    notify();
  }

  function estimateSoon() {
    // A newer request makes any reply on the way stale at once.
    estimateRequest += 1;
    clearTimeout(timer);
    timer = setTimeout(estimateNow, ESTIMATE_DELAY_MS);
  }
  return { estimateNow, estimateSoon };
}
