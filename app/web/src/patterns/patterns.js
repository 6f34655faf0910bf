// Pattern geometry and texts without a page: outlines, the lamella template, the wire and saved
// forms, the clip polygons of the FIB view, the time and size formats, and the estimate's
// current-density colours and depth warnings.
//
// Field coordinates: metres in the FIB image plane from its centre, x right, y up; rotation in
// radians, counter-clockwise.

import { MISSING } from '../format.js';
import { t } from '../locale.js';

export const SHAPES = ['rectangle', 'regular_cross_section', 'cleaning_cross_section', 'line', 'circle'];

export const SHAPE_LABELS = {
  rectangle: t('page.patterns.rectangle'),
  regular_cross_section: t('page.patterns.rcs'),
  cleaning_cross_section: t('page.patterns.ccs'),
  line: t('page.patterns.line'),
  circle: t('page.patterns.circle'),
};

export const isCrossSection = (shape) => shape === 'regular_cross_section' || shape === 'cleaning_cross_section';
// Shapes with an area of width x height; a line and a circle have one size only.
export const hasHeight = (shape) => shape !== 'line' && shape !== 'circle';

export const PATTERN_KEYS = ['shape', 'centre', 'size', 'rotation', 'application', 'depth', 'dwell_time', 'overlap', 'refresh_time'];

export const DEFAULTS = { application: 'si', depth: 2e-6, dwell_time: null, overlap: null, refresh_time: 0 };
// `depth`: the boxes' Z, along the beam; at the grazing incidence a lamella is milled at it must
// be far more than the cell is high. `last`: the line of the last rough pair and the ids of its
// boxes; `retired`: the rough boxes a polish pair took out of the list, kept to be put back.
export const LAMELLA_DEFAULTS = { target: 2e-7, roughGap: 1e-6, boxHeight: 6e-6, depth: 2.5e-5, last: null, retired: [] };
// Added to each polish box beyond half the gap left after thinning to the target.
const POLISH_MARGIN = 3e-7;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// A point of the pattern's own frame, rotated and moved to its centre.
export function toField(pattern, [u, v]) {
  const c = Math.cos(pattern.rotation);
  const s = Math.sin(pattern.rotation);
  return [pattern.centre[0] + u * c - v * s, pattern.centre[1] + u * s + v * c];
}

// A field point in the pattern's own frame.
export function toPattern(pattern, [x, y]) {
  const dx = x - pattern.centre[0];
  const dy = y - pattern.centre[1];
  const c = Math.cos(pattern.rotation);
  const s = Math.sin(pattern.rotation);
  return [dx * c + dy * s, -dx * s + dy * c];
}

// The four corners (-,-), (+,-), (+,+), (-,+) in field coordinates. A cross-section's face is
// the edge from the first corner to the second.
export function outline(pattern) {
  const [w, h] = pattern.size;
  return [[-w / 2, -h / 2], [w / 2, -h / 2], [w / 2, h / 2], [-w / 2, h / 2]].map((p) => toField(pattern, p));
}

export const face = (pattern) => outline(pattern).slice(0, 2);

// The two ends of a line.
export function lineEnds(pattern) {
  const half = pattern.size[0] / 2;
  return [toField(pattern, [-half, 0]), toField(pattern, [half, 0])];
}

// ---- Screen ----

// Metres per CSS pixel of the FIB view.
export function fieldScale(state, width) {
  const hfw = state?.ion?.horizontal_field_width;
  return finite(hfw) && width > 0 ? hfw / width : 1e-4 / (width || 1);
}

export const toScreen = ([x, y], { width, height, scale }) => [x / scale + width / 2, height / 2 - y / scale];
export const fromScreen = ([sx, sy], { width, height, scale }) => [(sx - width / 2) * scale, (height / 2 - sy) * scale];

// One polygon per pattern in view CSS pixels: the areas the FIB view paints while milling.
export function clipPolygons(patterns, view) {
  return patterns.map((p) => {
    if (p.shape === 'circle') {
      const r = p.size[0] / 2;
      return Array.from({ length: 24 }, (_, i) => {
        const a = (i * 15 * Math.PI) / 180;
        return toScreen([p.centre[0] + r * Math.cos(a), p.centre[1] + r * Math.sin(a)], view);
      });
    }
    if (p.shape === 'line') {
      const half = Math.max(1.5, 1e-9 / view.scale);
      const [a, b] = lineEnds(p).map((e) => toScreen(e, view));
      return [[a[0], a[1] - half], [b[0], b[1] - half], [b[0], b[1] + half], [a[0], a[1] + half]];
    }
    return outline(p).map((q) => toScreen(q, view));
  });
}

// ---- Drawing ----

// The pattern a drag from S to P draws with `tool` (field points), or null when it would have
// no size: a zero width, or a zero height for a shape with an area.
export function drawnPattern(tool, [sx, sy], [px, py]) {
  const dx = px - sx;
  const dy = py - sy;
  let draft;
  if (tool === 'line') {
    draft = { centre: [(sx + px) / 2, (sy + py) / 2], size: [Math.hypot(dx, dy), 0], rotation: Math.atan2(dy, dx) };
  } else if (tool === 'circle') {
    draft = { centre: [sx, sy], size: [2 * Math.hypot(dx, dy), 0], rotation: 0 };
  } else {
    const upwards = isCrossSection(tool) && py > sy;
    draft = { centre: [(sx + px) / 2, (sy + py) / 2], size: [Math.abs(dx), Math.abs(dy)], rotation: upwards ? Math.PI : 0 };
  }
  return { shape: tool, ...draft };
}

// Whether a drawn pattern may be added: the core refuses a zero size.
export const drawnSizeValid = (p) => p.size[0] > 0 && (!hasHeight(p.shape) || p.size[1] > 0);

// The lamella tool's line: from the press point horizontally to the pointer's x.
export const lamellaLine = ([sx, sy], [px]) => ({ centre: [(sx + px) / 2, sy], width: Math.abs(px - sx) });

// Resizing by a handle. `handle` is "r" (a circle's rim) or "q,t" (a corner or line end);
// `start` the pattern when the drag began, `point` the pointer (field), `minSize` the
// smallest size the drag may make (never zero). Answers the changes.
export function resized(start, handle, point, minSize) {
  if (handle === 'r') {
    const r = Math.hypot(point[0] - start.centre[0], point[1] - start.centre[1]);
    return { size: [Math.max(2 * r, minSize), 0] };
  }
  const [q, t] = handle.split(',').map(Number);
  const [w, h] = start.size;
  const fixed = [(-q * w) / 2, (-t * h) / 2];
  const [u, v] = toPattern(start, point);
  const size = [q !== 0 ? Math.max(Math.abs(u - fixed[0]), minSize) : w, t !== 0 ? Math.max(Math.abs(v - fixed[1]), minSize) : h];
  // The moved edge stays on the pointer's side of the fixed one.
  const side = (d, k) => (d === 0 ? 0 : Math.sign(k) || d);
  const mid = [
    q !== 0 ? fixed[0] + (side(q, u - fixed[0]) * size[0]) / 2 : 0,
    t !== 0 ? fixed[1] + (side(t, v - fixed[1]) * size[1]) / 2 : 0,
  ];
  return { size, centre: toField(start, mid) };
}

// The handles of a selected pattern: [name, field point].
export function handles(p) {
  if (p.shape === 'circle') return [['r', toField(p, [p.size[0] / 2, 0])]];
  if (p.shape === 'line') return lineEnds(p).map((e, i) => [i === 0 ? '-1,0' : '1,0', e]);
  const names = ['-1,-1', '1,-1', '1,1', '-1,1'];
  return outline(p).map((c, i) => [names[i], c]);
}

// ---- Lamella template ----

// Two regular cross-sections whose faces look at the lamella along `centre`'s line.
export function roughPair({ centre, width }, { roughGap, boxHeight }) {
  const offset = roughGap / 2 + boxHeight / 2;
  return [
    { shape: 'regular_cross_section', centre: [centre[0], centre[1] + offset], size: [width, boxHeight], rotation: 0 },
    { shape: 'regular_cross_section', centre: [centre[0], centre[1] - offset], size: [width, boxHeight], rotation: Math.PI },
  ];
}

// Two cleaning cross-sections reaching to the target thickness; null when the boxes would have
// no positive height.
export function polishPair({ centre, width }, { roughGap, target }) {
  const n = (roughGap - target) / 2 + POLISH_MARGIN;
  if (!(n > 0) || !(width > 0)) return null;
  const offset = target / 2 + n / 2;
  return [
    { shape: 'cleaning_cross_section', centre: [centre[0], centre[1] + offset], size: [width, n], rotation: 0 },
    { shape: 'cleaning_cross_section', centre: [centre[0], centre[1] - offset], size: [width, n], rotation: Math.PI },
  ];
}

// ---- Wire and saved forms ----

// What estimate_patterns and start_patterning receive.
export function wireForm(p) {
  return {
    shape: p.shape,
    centre: [...p.centre],
    size: [...p.size],
    rotation: p.rotation,
    application: p.application,
    depth: p.depth,
    gas: null,
    dwell_time: p.dwell_time ?? null,
    overlap: p.overlap ?? null,
    refresh_time: p.refresh_time,
  };
}

// A saved pattern: the page pattern without its id.
export const savedForm = (p) => Object.fromEntries(PATTERN_KEYS.map((k) => [k, Array.isArray(p[k]) ? [...p[k]] : (p[k] ?? null)]));

const pair = (v) => Array.isArray(v) && v.length === 2 && v.every(finite);
const nullOr = (v, check) => v === null || v === undefined || check(v);

const PATTERN_CHECKS = [
  (p) => SHAPES.includes(p.shape),
  (p) => pair(p.centre) && pair(p.size) && drawnSizeValid(p) && p.size[1] >= 0,
  (p) => finite(p.rotation) && typeof p.application === 'string',
  (p) => finite(p.depth) && p.depth > 0,
  (p) => nullOr(p.dwell_time, (v) => finite(v) && v > 0) && nullOr(p.overlap, finite),
  (p) => finite(p.refresh_time) && p.refresh_time >= 0,
];

// A pattern read from a file that the page can draw and the core accepts.
export function wellFormedPattern(p) {
  return p !== null && typeof p === 'object' && PATTERN_CHECKS.every((check) => check(p));
}

// A saved group from a file: only its well-formed patterns, each with only the pattern keys;
// null when none is left.
export function cleanGroup(data) {
  if (!Array.isArray(data)) return null;
  const kept = data.filter(wellFormedPattern).map(savedForm);
  return kept.length > 0 ? kept : null;
}

// ---- Texts ----

// A duration: "1.5 h", "2 min 5 s", "3.2 s", "12.5 ms", "40 µs".
export function timeText(seconds) {
  if (!finite(seconds)) return MISSING;
  if (seconds >= 3600) return `${(seconds / 3600).toFixed(1)} h`;
  if (seconds >= 60) {
    const minutes = Math.floor(seconds / 60);
    return `${minutes} min ${Math.round(seconds - minutes * 60)} s`;
  }
  if (seconds >= 1) return `${seconds.toFixed(1)} s`;
  if (seconds >= 0.001) return `${(seconds * 1e3).toFixed(1)} ms`;
  return `${(seconds * 1e6).toFixed(0)} µs`;
}

// A pattern size on the overlay: "12.5 µm", "2.25 µm", "700 nm".
export function sizeText(m) {
  if (!finite(m)) return MISSING;
  if (Math.abs(m) < 1e-6) return `${Math.round(m * 1e9)} nm`;
  const um = m * 1e6;
  return `${Number(um.toFixed(Math.abs(um) >= 10 ? 1 : 2))} µm`;
}

// A depth in the estimate: µm with 2 decimals from 1 µm, else nm.
export const depthText = (m) => {
  if (!finite(m)) return MISSING;
  return Math.abs(m) >= 1e-6 ? `${(m * 1e6).toFixed(2)} µm` : `${(m * 1e9).toFixed(0)} nm`;
};

// The size label under a pattern: its size, depth, and the estimated time when known.
export function sizeLabel(p, estimate) {
  let size;
  if (p.shape === 'circle') size = `⌀ ${sizeText(p.size[0])}`;
  else if (p.shape === 'line') size = sizeText(p.size[0]);
  else size = `${sizeText(p.size[0])} × ${sizeText(p.size[1])}`;
  const parts = [size, `Z ${sizeText(p.depth)}`];
  if (estimate) parts.push(timeText(estimate.seconds));
  return parts.join(' · ');
}

// The milling status while a job runs.
export function runningText(job) {
  const left = Math.max(0, job.total - job.elapsed);
  return t('page.patterns.milling_pattern_left_simulated', { value: Math.round(job.progress * 100), value2: job.current + 1, count: job.count, left: timeText(left) });
}

// Three significant digits in plain form.
export function sig3(v) {
  if (!finite(v)) return MISSING;
  if (v === 0) return '0';
  const digits = Math.max(0, 2 - Math.floor(Math.log10(Math.abs(Number(v.toPrecision(3))))));
  return String(Number(v.toFixed(Math.min(digits, 100))));
}

// ---- Estimates ----

export const isDepositFile = (file) => Boolean(file?.gas) && file.gas !== 'enh_etch';
const DEPOSIT_RANGE = [2, 10];

// The current-density cell: text and colour ('' plain, 'red', 'amber', 'green').
export function densityCell(estimate, file) {
  const d = estimate.current_density;
  const text = finite(d) ? `${d.toFixed(d < 0.1 ? 3 : 1)} pA/µm²` : `${MISSING} pA/µm²`;
  if (!finite(estimate.deposition_efficiency)) return { text, colour: '' };
  const [lo, hi] = pair(file?.current_density) ? file.current_density : DEPOSIT_RANGE;
  let colour = 'green';
  if (!finite(d) || d > 2 * hi) colour = 'red';
  else if (d > hi || d < lo / 4) colour = 'amber';
  return { text, colour };
}

// The deepest a pattern reaches; a milling estimate whose dose is not used up by then reads this.
export const MAX_PATTERN_DEPTH = 2e-4;
export const THROUGH_TEXT = t('page.patterns.milled_through_the_dose');
export const DEEPER_TEXT = t('page.patterns.deeper_than_z_the');
export const SHALLOWER_TEXT = t('page.patterns.shallower_than_z_the');

// Why a pattern ended short of its Z when the trainee stopped the job: `share` is the part of
// it milled (null: the last job did not stop short of it). Comes before the result cell, which
// is the estimate of milling it again.
export const NOT_MILLED_TEXT = t('page.patterns.stopped_before');
export function stoppedText(share) {
  const percent = Math.floor(share * 100);
  return t('page.patterns.stopped_here', { value: percent > 0 ? t('page.patterns.about', { percent }) : t('page.patterns.less_than_1') });
}
export function stoppedPieces(share) {
  if (share === null || share === undefined) return [];
  return [{ text: share > 0 ? stoppedText(share) : NOT_MILLED_TEXT, colour: 'amber' }, { text: ' · ', colour: '' }];
}

// The result cell: [{ text, colour }] pieces; empty without an estimate. `surfaceAngle` is the
// ion beam's angle to the surface (radians).
//
// The estimate walks the pattern's dose down the centre ray through what lies there. On a thin
// specimen at a grazing angle the ray leaves it well within the Z the pattern asks for, crosses
// empty space for free and spends the rest further down, or never spends it before the
// planner's depth limit: the depth then says "cut through", not how deep the cut is.
export function resultCell(estimate, pattern, file, surfaceAngle) {
  if (!estimate) return [];
  const r = estimate.result_depth;
  if (finite(estimate.deposition_efficiency)) {
    return r < 0 ? [{ text: t('page.patterns.would_mill_away', { value: depthText(-r) }), colour: 'red' }] : [{ text: t('page.patterns.length', { r: depthText(r) }), colour: '' }];
  }
  if (r >= MAX_PATTERN_DEPTH * (1 - 1e-9)) return [{ text: THROUGH_TEXT, colour: 'amber' }];
  return millingResult(r, pattern, file, surfaceAngle);
}

function millingResult(r, pattern, file, surfaceAngle) {
  const ratio = pattern.depth === 0 ? 1 : r / pattern.depth;
  const depthWarning = Boolean(file) && (ratio > 1.5 || ratio < 0.67);
  const vertical = r * Math.sin(surfaceAngle);
  const grazing = surfaceAngle < 0.6 && vertical < 2e-6;
  const pieces = [
    { text: t('page.patterns.depth', { r: depthText(r) }), colour: depthWarning ? 'amber' : '' },
    { text: t('page.patterns.vertical_about', { vertical: depthText(vertical) }), colour: grazing ? 'amber' : 'muted' },
  ];
  if (depthWarning) pieces.push({ text: ` ${ratio > 1.5 ? DEEPER_TEXT : SHALLOWER_TEXT}`, colour: 'muted' });
  return pieces;
}

// ---- The processing tab's choices and texts ----

export const DWELL_CHOICES = [25e-9, 50e-9, 100e-9, 200e-9, 500e-9, 1e-6, 2e-6, 5e-6, 10e-6];
export const dwellLabel = (v) => (v < 1e-6 ? `${Math.round(v * 1e9)} ns` : `${Number((v * 1e6).toFixed(3))} µs`);
export const OVERLAP_CHOICES = [-1, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 0.9];
export const percentLabel = (v) => `${Math.round(v * 100)}%`;
export const REFRESH_CHOICES = [0, 0.001, 0.005, 0.01, 0.05, 0.1];
export const refreshLabel = (v) => (v === 0 ? '0' : `${Math.round(v * 1000)} ms`);
export const DEPTH_PRESETS_UM = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 20, 25, 30, 50];

export const DIRECTIONS = [
  ['top_to_bottom', t('page.patterns.top_bottom_face_down'), 0],
  ['bottom_to_top', t('page.patterns.bottom_top_face_up'), Math.PI],
  ['left_to_right', t('page.patterns.left_right_face_right'), Math.PI / 2],
  ['right_to_left', t('page.patterns.right_left_face_left'), -Math.PI / 2],
];

// Lamella settings: [label, metres, selected].
export const ROUGH_GAPS = [['0.6 µm', 6e-7], ['0.8 µm', 8e-7], ['1.0 µm', 1e-6, true], ['1.5 µm', 1.5e-6], ['2 µm', 2e-6]];
export const BOX_HEIGHTS = [['4 µm', 4e-6], ['6 µm', 6e-6, true], ['8 µm', 8e-6], ['10 µm', 1e-5], ['15 µm', 1.5e-5]];
export const LAMELLA_DEPTHS = [['15 µm', 1.5e-5], ['20 µm', 2e-5], ['25 µm', 2.5e-5, true], ['30 µm', 3e-5], ['40 µm', 4e-5]];
export const TARGETS = [['100 nm', 1e-7], ['150 nm', 1.5e-7], ['200 nm', 2e-7, true], ['250 nm', 2.5e-7], ['300 nm', 3e-7]];
export const SPEEDS = [['×1', 1], ['×10', 10, true], ['×100', 100], ['×1000', 1000]];

const wrapped = (a) => Math.abs(Math.atan2(Math.sin(a), Math.cos(a)));

// The scan direction whose angle is nearest to the rotation; the first wins a tie.
export function nearestDirection(rotation) {
  let best = DIRECTIONS[0];
  for (const d of DIRECTIONS) {
    if (wrapped(d[2] - rotation) < wrapped(best[2] - rotation) - 1e-12) best = d;
  }
  return best[0];
}

// The changes a new scan direction makes: the rotation, and width and height swapped when the
// direction turns by a quarter.
export function directionChange(pattern, name) {
  const angle = DIRECTIONS.find((d) => d[0] === name)[2];
  const turned = Math.abs(Math.sin(angle - pattern.rotation)) > 0.5;
  return { rotation: angle, size: turned ? [pattern.size[1], pattern.size[0]] : [...pattern.size] };
}

export const fileOptionLabel = (file) => t('page.patterns.file_and_rate', { name: file.name, volume_per_dose: sig3(file.volume_per_dose) });

// The size column of the list, in µm.
export function listSizeText(p) {
  const um = (m) => (m * 1e6).toFixed(2);
  if (p.shape === 'circle') return `⌀${um(p.size[0])}`;
  if (p.shape === 'line') return um(p.size[0]);
  return `${um(p.size[0])}×${um(p.size[1])}`;
}

function depositNote(estimate, file) {
  const [lo, hi] = pair(file?.current_density) ? file.current_density : DEPOSIT_RANGE;
  return t('page.patterns.deposition_efficiency_wants_pa', { value: Math.round(estimate.deposition_efficiency * 100), value2: file?.name ?? t('page.patterns.deposition'), lo, hi });
}

// The estimate line of one pattern: [{ text, colour }] pieces.
export function estimatePieces(index, estimate, pattern, file, surfaceAngle) {
  const density = densityCell(estimate, file);
  const passes = estimate.passes >= 1 ? t('page.patterns.passes', { passes: Math.round(estimate.passes) }) : t('page.patterns.under_1_pass');
  const pieces = [
    { text: t('page.patterns.time_current_density', { value: index + 1, seconds: timeText(estimate.seconds) }), colour: '' },
    density,
    { text: t('page.patterns.per_pass', { passes, loop_time: timeText(estimate.loop_time) }), colour: '' },
    ...resultCell(estimate, pattern, file, surfaceAngle),
  ];
  if (finite(estimate.deposition_efficiency)) pieces.push({ text: depositNote(estimate, file), colour: '' });
  else if (file) pieces.push({ text: t('page.patterns.dose_set_by_s', { name: file.name, volume_per_dose: sig3(file.volume_per_dose) }), colour: '' });
  return pieces;
}

// The total line under the estimate.
export function totalText(count, estimates) {
  const seconds = estimates.reduce((sum, e) => sum + (finite(e?.seconds) ? e.seconds : 0), 0);
  return t('page.patterns.patterns_in_all_one', { count, seconds: timeText(seconds) });
}

// ---- The keyboard ----

// A step of the keyboard: a fiftieth of the field's width; a new pattern starts at the field's
// centre a fifth of the width wide (a tenth high).
export const KEY_STEP_SHARE = 0.02;

// The pattern a shape tool's keyboard draft starts as, for a field `fieldWidth` metres wide.
export function keyDraft(tool, fieldWidth) {
  const size = hasHeight(tool) && tool !== 'lamella' ? [fieldWidth / 5, fieldWidth / 10] : [fieldWidth / 5, 0];
  return { shape: tool === 'lamella' ? 'line' : tool, centre: [0, 0], size, rotation: 0 };
}

// The changes arrow `key` makes to pattern `p` (moved, or resized with `resize`) by `step`
// metres, never below `minSize`; null for another key. Up is +y (the field's y points up);
// a resize keeps the centre, and a shape of one size (line, circle) takes the left and right.
export function keyChange(p, key, resize, step, minSize) {
  const dir = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, 1], ArrowDown: [0, -1] }[key];
  if (!dir) return null;
  if (!resize) return { centre: [p.centre[0] + dir[0] * step, p.centre[1] + dir[1] * step] };
  if (!hasHeight(p.shape) || p.size[1] === 0) {
    if (dir[0] === 0) return null;
    return { size: [Math.max(minSize, p.size[0] + dir[0] * step), p.size[1]] };
  }
  return { size: [Math.max(minSize, p.size[0] + dir[0] * step), Math.max(minSize, p.size[1] + dir[1] * step)] };
}

// The id after (`by` 1) or before (-1) `selected` in `patterns`, wrapping; the first or the last
// when none is selected; null without patterns.
export function cycledSelection(patterns, selected, by) {
  if (patterns.length === 0) return null;
  const at = patterns.findIndex((p) => p.id === selected);
  if (at < 0) return patterns[by > 0 ? 0 : patterns.length - 1].id;
  return patterns[(at + by + patterns.length) % patterns.length].id;
}

// What a keyboard change of pattern number `index` (from 1; 0 for the one being drawn) reads out.
export function keyReadoutText(p, index) {
  return t(index > 0 ? 'page.keys.pattern_readout' : 'page.keys.draft_readout', {
    index, shape: SHAPE_LABELS[p.shape] ?? p.shape, x: sizeText(p.centre[0]), y: sizeText(p.centre[1]), size: sizeLabel(p, null),
  });
}
