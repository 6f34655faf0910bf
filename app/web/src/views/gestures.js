// What the pointer does on an image view, without touching the page: which gesture a press
// starts, how drags, the wheel and a double click add up, the operations a batch of those
// sends, the needle's gap readout and the measuring tools' geometry and labels.

import { t } from '../locale.js';
import { fixed, length } from '../format.js';

export const Z_STRIP_WIDTH = 72;
export const WHEEL_RATE = 0.0015;
export const MIN_FIELD_WIDTH = 1e-7;
export const MAX_FIELD_WIDTH = 0.003;
export const Z_REPEAT_MS = 100;

const GAINS = {
  electron: { focus: 3, stigmator: 2e-4 },
  ion: { focus: 25, stigmator: 0.004 },
};

// The gesture a press starts: Alt > Ctrl/⌘ > the needle's Z strip > Shift or right button > pan.
export function gestureMode({ altKey, ctrlKey, metaKey, shiftKey, button, x, viewWidth, needleActive }) {
  if (altKey) return 'stig';
  if (ctrlKey || metaKey) return 'shift';
  if (button === 0 && needleActive && viewWidth - x <= Z_STRIP_WIDTH) return 'needleZ';
  if (shiftKey || button === 2) return 'focus';
  return 'pan';
}

export const cursorClass = (mode) => (mode === 'focus' || mode === 'stig' ? 'focusing' : 'dragging');

export function needleDragActive(flag, state) {
  return Boolean(flag) && state?.manipulator?.status === 'inserted';
}

export function emptyDeltas() {
  return { dx: 0, dy: 0, dz: 0, wd: 0, factor: 1, stig: [0, 0], shift: [0, 0] };
}

export function hasDeltas(d) {
  return d.dx !== 0 || d.dy !== 0 || d.dz !== 0 || d.wd !== 0 || d.factor !== 1 ||
    d.stig[0] !== 0 || d.stig[1] !== 0 || d.shift[0] !== 0 || d.shift[1] !== 0;
}

// A pointer step (sx, sy) in CSS pixels of a drag in `mode`.
export function addDrag(d, mode, sx, sy) {
  if (mode === 'focus') d.wd += sx;
  else if (mode === 'stig') d.stig = [d.stig[0] + sx, d.stig[1] + sy];
  else if (mode === 'shift') d.shift = [d.shift[0] + sx, d.shift[1] + sy];
  else if (mode === 'pan') {
    d.dx += sx;
    d.dy += sy;
  }
}

export const wheelFactor = (factor, deltaY) => factor * Math.exp(deltaY * WHEEL_RATE);

// Needle height per repeat tick, for the pointer `offset` pixels from where the Z drag began.
export const zRepeatStep = (offset) => (Math.sign(offset) * offset * offset) / 40 * 0.4;

// A double click at (x, y) of a width x height view brings that point to the centre.
export const centringDeltas = (x, y, width, height) => [width / 2 - x, height / 2 - y];

// Chamber y and z of a vertical drag on the view of `beam` (the needle's view axes).
export function needleAxes(beam, columnAngle) {
  return beam === 'ion' ? [Math.cos(columnAngle), Math.sin(columnAngle)] : [1, 0];
}

export function foreshortening(beam, tilt, columnAngle) {
  return beam === 'ion' ? Math.cos(columnAngle - tilt) : Math.cos(tilt);
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

function travelOp(state, beam, d, scale, needleActive) {
  if (needleActive) {
    const [ay, az] = needleAxes(beam, state.machine?.column_angle);
    return { op: 'needle_move', relative: true, x: d.dx * scale, y: -d.dy * scale * ay, z: -d.dy * scale * az };
  }
  const f = foreshortening(beam, state.stage?.tilt ?? 0, state.machine?.column_angle);
  return { op: 'move_stage', relative: true, x: d.dx * scale, y: (-d.dy * scale) / f };
}

const nonZero = (pair) => pair[0] !== 0 || pair[1] !== 0;

// The column settings a batch changes: stigmator, then beam shift.
function beamSteps(c, beam, d, scale) {
  const steps = [];
  const g = GAINS[beam].stigmator;
  if (nonZero(d.stig)) {
    const [x, y] = c.stigmator;
    steps.push({ op: 'set_beam', beam, update: { stigmator: [x + d.stig[0] * g, y - d.stig[1] * g] } });
  }
  if (nonZero(d.shift)) {
    const [x, y] = c.beam_shift;
    steps.push({ op: 'set_beam', beam, update: { beam_shift: [x - d.shift[0] * scale, y + d.shift[1] * scale] } });
  }
  return steps;
}

// Focus, then field width.
function opticsSteps(c, beam, d, scale, widthRatio) {
  const steps = [];
  if (d.wd !== 0) {
    const step = d.wd * scale * widthRatio * GAINS[beam].focus;
    steps.push({ op: 'set_focus', beam, working_distance: c.working_distance + step });
  }
  if (d.factor !== 1) {
    const hfw = clamp(c.horizontal_field_width * d.factor, MIN_FIELD_WIDTH, MAX_FIELD_WIDTH);
    steps.push({ op: 'set_field_width', beam, horizontal_field_width: hfw });
  }
  return steps;
}

// The operations one batch of deltas sends, in their order, from the state `state`: each
// {op, tolerant} where a tolerant one's refusal does not stop the batch. `cssWidth` is the
// view's width, `canvasWidth` the width of its last frame.
export function planSends(state, beam, d, { cssWidth, canvasWidth, needleActive }) {
  const c = state?.[beam];
  if (!c || !(cssWidth > 0)) return [];
  const scale = c.horizontal_field_width / cssWidth;
  const steps = beamSteps(c, beam, d, scale).map((op) => ({ op, tolerant: false }));
  if (d.dz !== 0 && needleActive) steps.push({ op: { op: 'needle_move', relative: true, z: -d.dz * scale }, tolerant: true });
  if (d.dx !== 0 || d.dy !== 0) steps.push({ op: travelOp(state, beam, d, scale, needleActive), tolerant: false });
  const widthRatio = cssWidth / (canvasWidth || cssWidth);
  for (const op of opticsSteps(c, beam, d, scale, widthRatio)) steps.push({ op, tolerant: false });
  return steps;
}

// ---- The needle's gap readout ----

function clearanceText(c) {
  if (c >= 1e-4) return `${(c * 1e6).toFixed(0)} µm`;
  if (c >= 1e-6) return `${(c * 1e6).toFixed(1)} µm`;
  return `${(c * 1e9).toFixed(0)} nm`;
}

// {text, kind}: kind touch, near (below 1 µm), close (below 10 µm) or plain.
export function gapReadout(manipulator) {
  const touching = Boolean(manipulator?.touch);
  const c = manipulator?.clearance;
  if (!Number.isFinite(c)) {
    return { text: touching ? t('page.gestures.contact_touch_alarm') : t('page.gestures.no_specimen_within_2'), kind: touching ? 'touch' : 'plain' };
  }
  const text = touching ? t('page.gestures.contact_touch_alarm_from', { c: clearanceText(c) }) : t('page.gestures.from_the_surface', { c: clearanceText(c) });
  let kind = 'plain';
  if (touching) kind = 'touch';
  else if (c < 1e-6) kind = 'near';
  else if (c < 1e-5) kind = 'close';
  return { text, kind };
}

// ---- Measuring ----

// Metres per CSS pixel of a view `width` pixels wide.
export function viewScale(state, beam, width) {
  const hfw = state?.[beam]?.horizontal_field_width;
  return Number.isFinite(hfw) && width > 0 ? hfw / width : 1e-4 / (width || 1);
}

export const screenToField = (x, y, width, height, scale) => ({ x: (x - width / 2) * scale, y: (height / 2 - y) * scale });
export const fieldToScreen = (p, width, height, scale) => ({ x: p.x / scale + width / 2, y: height / 2 - p.y / scale });

export function tiltFactor(correct, column) {
  if (!correct) return 1;
  const angle = Number.isFinite(column?.surface_angle) ? column.surface_angle : Math.PI / 2;
  return 1 / Math.max(Math.sin(angle), 0.05);
}

export function measureLength(m) {
  const a = Math.abs(m);
  if (a >= 1e-3) return `${(m * 1e3).toFixed(3)} mm`;
  if (a >= 1e-6) return `${(m * 1e6).toFixed(2)} µm`;
  return `${(m * 1e9).toFixed(0)} nm`;
}

export function measureArea(m2) {
  if (Math.abs(m2) >= 1e-12) return `${(m2 * 1e12).toFixed(2)} µm²`;
  return `${(m2 * 1e18).toFixed(0)} nm²`;
}

export function measureLabel({ kind, a, b }, factor) {
  const dx = b.x - a.x;
  const dy = (b.y - a.y) * factor;
  if (kind === 'line') {
    return `${measureLength(Math.hypot(dx, dy))} · ${((Math.atan2(dy, dx) * 180) / Math.PI).toFixed(1)}°`;
  }
  return `${measureLength(Math.abs(dx))} × ${measureLength(Math.abs(dy))} · ${measureArea(Math.abs(dx * dy))}`;
}

// ---- The keyboard on a focused image view ----

// The arrows move the field by a tenth of its width; focus, stigmator, beam shift and the
// needle's height step as a drag of KEY_FINE_PX pixels would; + and − zoom by KEY_ZOOM. The
// marker (". ") moves by a twentieth of the width, and Enter brings its point to the centre.
export const KEY_PAN_SHARE = 0.1;
export const KEY_MARKER_SHARE = 0.05;
export const KEY_FINE_PX = 10;
export const KEY_ZOOM = 1.25;

const ARROWS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

// The modifier an arrow is held with, as the pointer's gesture of the same modifier: Alt the
// stigmator, Ctrl/⌘ the beam shift, Shift the focus (left and right only); none pans.
function arrowMode({ altKey, ctrlKey, metaKey, shiftKey }) {
  if (altKey) return 'stig';
  if (ctrlKey || metaKey) return 'shift';
  return shiftKey ? 'focus' : 'pan';
}

const MODE_READOUT = { stig: 'stigmator', shift: 'shift', focus: 'focus' };

function arrowAction([ax, ay], e, width, { marking, needleActive }) {
  const mode = arrowMode(e);
  const d = emptyDeltas();
  if (mode === 'pan') {
    if (marking) return { kind: 'marker', step: [ax * width * KEY_MARKER_SHARE, ay * width * KEY_MARKER_SHARE] };
    // The field moves the arrow's way: the image slides the other way, as under a drag.
    addDrag(d, 'pan', -ax * width * KEY_PAN_SHARE, -ay * width * KEY_PAN_SHARE);
    return { kind: 'deltas', deltas: d, readout: needleActive ? 'needle' : 'stage' };
  }
  if (mode === 'focus' && ax === 0) return null;
  addDrag(d, mode, ax * KEY_FINE_PX, ay * KEY_FINE_PX);
  return { kind: 'deltas', deltas: d, readout: MODE_READOUT[mode] };
}

const ZOOM_KEYS = { '+': 1 / KEY_ZOOM, '=': 1 / KEY_ZOOM, '-': KEY_ZOOM, _: KEY_ZOOM };
const NEEDLE_KEYS = { PageUp: -KEY_FINE_PX, PageDown: KEY_FINE_PX };

function plainKeyAction(key, { marking, needleActive }) {
  if (key in ZOOM_KEYS) return { kind: 'deltas', deltas: { ...emptyDeltas(), factor: ZOOM_KEYS[key] }, readout: 'field' };
  if (needleActive && key in NEEDLE_KEYS) return { kind: 'deltas', deltas: { ...emptyDeltas(), dz: NEEDLE_KEYS[key] }, readout: 'needle' };
  if (key === '.' || (marking && key === 'Escape')) return { kind: 'mark' };
  if (marking && key === 'Enter') return { kind: 'centre' };
  return null;
}

// What key `e` does on a view `width` CSS pixels wide, or null when it does nothing there:
// { kind: 'deltas', deltas, readout } with the deltas to add (emptyDeltas' fields) and what the
// change reads out ('stage', 'focus', 'stigmator', 'shift', 'field', 'needle'); { kind:
// 'marker', step: [dx, dy] }; { kind: 'mark' } (show or hide the marker); { kind: 'centre' }.
export function viewKeyAction(e, width, { marking = false, needleActive = false } = {}) {
  const arrow = ARROWS[e.key];
  if (arrow) return arrowAction(arrow, e, width, { marking, needleActive });
  if (e.ctrlKey || e.metaKey || e.altKey) return null;
  return plainKeyAction(e.key, { marking, needleActive });
}

// Adds the deltas `more` into `d`.
export function addDeltas(d, more) {
  d.dx += more.dx;
  d.dy += more.dy;
  d.dz += more.dz;
  d.wd += more.wd;
  d.factor *= more.factor;
  d.stig = [d.stig[0] + more.stig[0], d.stig[1] + more.stig[1]];
  d.shift = [d.shift[0] + more.shift[0], d.shift[1] + more.shift[1]];
}

const pairOf = (v) => (Array.isArray(v) ? [v[0], v[1]] : [null, null]);

const READOUTS = {
  stage: (state) => t('page.keys.readout_stage', { x: length(state?.stage?.x, 4), y: length(state?.stage?.y, 4) }),
  needle: (state) => {
    const [x, y, z] = state?.manipulator?.tip ?? [];
    return t('page.keys.readout_needle', { x: length(x, 4), y: length(y, 4), z: length(z, 4) });
  },
  focus: (state, c) => t('page.keys.readout_focus', { wd: length(c.working_distance, 4) }),
  field: (state, c) => t('page.keys.readout_field', { hfw: length(c.horizontal_field_width, 2) }),
  stigmator: (state, c) => {
    const [x, y] = pairOf(c.stigmator);
    return t('page.keys.readout_stigmator', { x: fixed(x, 4), y: fixed(y, 4) });
  },
  shift: (state, c) => {
    const [x, y] = pairOf(c.beam_shift);
    return t('page.keys.readout_shift', { x: length(x, 3), y: length(y, 3) });
  },
};

// The readout a keyboard change of `kind` on the view of `beam` announces, from `state`.
export const keyReadout = (kind, state, beam) => READOUTS[kind](state, state?.[beam] ?? {});
