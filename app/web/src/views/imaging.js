// What an image view computes without touching the page: the keys that say whether a frame
// is still current, the size and dwell of the next request, the running average and the
// integration, the scale bar, and the texts of the toolbar and the information line.

import * as fmt from '../format.js';
import { t } from '../locale.js';

export const MAX_IMAGE_WIDTH = 1024;
export const MIN_IMAGE_SIZE = 16;
// The simulator's range for a pixel dwell, seconds.
export const MIN_DWELL = 1e-8;
export const MAX_DWELL = 1e-3;
// Frames that take longer than this to scan build up from the top.
export const PROGRESSIVE_FRAME_TIME = 0.15;

// ---- Keys ----

// The column settings a frame depends on, in the order the keys list them: a change to any of
// them makes a new frame.
export const FRAME_SETTINGS = [
  'voltage', 'current', 'species', 'dwell_time', 'resolution', 'line_integration',
  'horizontal_field_width', 'detector', 'mode', 'brightness', 'contrast', 'on', 'blanked',
  'scan_rotation', 'working_distance', 'stigmator', 'beam_shift',
];
// Of those, the ones that only focus or steer the beam: the running average goes on through
// a change to them, so they stay out of the column key.
export const STEERING_SETTINGS = ['working_distance', 'stigmator', 'beam_shift'];
const COLUMN_KEY_SETTINGS = FRAME_SETTINGS.filter((name) => !STEERING_SETTINGS.includes(name));

// The values of the named settings of a column, in order; null without a column.
const settingValues = (column, names) => (column ? names.map((name) => column[name]) : null);

// The settings of a column that change what its image looks like.
export function columnKey(column) {
  return JSON.stringify(settingValues(column, COLUMN_KEY_SETTINGS));
}

// Everything that changes what a frame of `beam` at width x height shows. The stage pose is
// listed member by member: the two state forms the program writes order its keys differently.
export function frameKey(state, beam, width, height) {
  if (!state) return 'null';
  const s = state.stage ?? {};
  const c = state[beam] ?? {};
  return JSON.stringify([
    [s.x, s.y, s.z, s.tilt, s.rotation], settingValues(state[beam], COLUMN_KEY_SETTINGS),
    ...STEERING_SETTINGS.map((name) => c[name]), width, height,
  ]);
}

// Seconds to scan one frame at the column's own resolution.
export function frameTime(column) {
  if (!column || !Array.isArray(column.resolution)) return null;
  const factors = [column.dwell_time, column.line_integration, column.resolution[0], column.resolution[1]];
  if (!factors.every(Number.isFinite)) return null;
  return factors[0] * factors[1] * factors[2] * factors[3];
}

// ---- The next request ----

// Size and dwell of a frame for a view of cssWidth x cssHeight CSS pixels: at most 1024 pixels
// and the column's scan width across, at least 16 either way; the pixel dwell grows with the
// square of the reduction in width, so a frame takes the column's own frame time, kept within
// the simulator's dwell range.
export function requestSize(cssWidth, cssHeight, devicePixelRatio, column) {
  const dpr = Number.isFinite(devicePixelRatio) && devicePixelRatio > 0 ? devicePixelRatio : 1;
  const s = Math.min(dpr, MAX_IMAGE_WIDTH / cssWidth);
  const w0 = Math.max(MIN_IMAGE_SIZE, Math.round(cssWidth * s));
  const scanWidth = column?.resolution?.[0];
  const width = Number.isFinite(scanWidth) ? Math.max(MIN_IMAGE_SIZE, Math.min(w0, scanWidth)) : w0;
  const height = Math.max(MIN_IMAGE_SIZE, Math.round((width * cssHeight) / cssWidth));
  return { width, height, dwell_time: frameDwell(column, scanWidth, width) };
}

// The pixel dwell that gives a frame `width` pixels across the column's own frame time, or null
// when the column does not tell it.
function frameDwell(column, scanWidth, width) {
  if (!column || !Number.isFinite(scanWidth)) return null;
  if (!Number.isFinite(column.dwell_time) || !Number.isFinite(column.line_integration)) return null;
  const d = column.dwell_time * column.line_integration * (scanWidth / width) ** 2;
  return Number.isFinite(d) ? Math.min(MAX_DWELL, Math.max(MIN_DWELL, d)) : null;
}

// ---- Filter ----

export const FILTER_CHOICES = [
  { mode: 'live', n: 1 },
  ...[2, 4, 8, 16].map((n) => ({ mode: 'average', n })),
  ...[2, 4, 8, 16, 32].map((n) => ({ mode: 'integrate', n })),
];

// Live passes frames through; average is a running mean that turns into an exponential average
// with factor 1/n after n frames and survives stage and focus changes; integrate adds up n
// frames of one unchanged view and then stops yielding.
export class ImageFilter {
  constructor() {
    this.mode = 'live';
    this.n = 1;
    this.acc = null;
  }

  set(mode, n) {
    this.mode = mode;
    this.n = n;
    this.acc = null;
  }

  // One frame in; out: the bytes to show, or null when nothing changes on screen.
  // `columnKeyText` and `frameKeyText` are the frame's keys.
  apply(pixels, width, columnKeyText, frameKeyText) {
    if (this.mode === 'live') {
      this.acc = null;
      return pixels;
    }
    const key = this.mode === 'average' ? `${columnKeyText}|${width}` : frameKeyText;
    if (!this.acc || this.acc.key !== key || this.acc.sum.length !== pixels.length) {
      this.acc = { key, sum: new Float32Array(pixels.length), count: 0 };
    }
    const acc = this.acc;
    if (this.mode === 'integrate' && acc.count >= this.n) return null;
    acc.count += 1;
    const weight = this.mode === 'average' ? 1 / Math.min(acc.count, this.n) : 1 / acc.count;
    const out = new Uint8Array(pixels.length);
    const sum = acc.sum;
    for (let i = 0; i < pixels.length; i += 1) {
      sum[i] += (pixels[i] - sum[i]) * weight;
      out[i] = sum[i];
    }
    return out;
  }

  // A finished integration is dropped, so that the next frame starts a new one.
  dropFinished() {
    if (this.mode === 'integrate' && this.acc && this.acc.count >= this.n) this.acc = null;
  }

  // Integration under way or finished: {count, n}; else null.
  get integration() {
    if (this.mode !== 'integrate' || !this.acc || this.acc.count === 0) return null;
    return { count: this.acc.count, n: this.n };
  }
}

// One step of a progressive paint: from the fraction p of rows shown, `elapsedMs` later, for a
// frame that takes `seconds` to scan. Rows from..to (end exclusive) are to be copied.
export function revealStep(p, elapsedMs, seconds, height) {
  const q = Math.min(1, p + elapsedMs / (seconds * 1000));
  return { q, from: Math.floor(p * height), to: Math.ceil(q * height) };
}

export function integrationText({ count, n }) {
  return count < n ? t('page.imaging.integrating', { count, n }) : t('page.imaging.integrated_frames_scan_paused', { n });
}

// ---- Overlays and texts ----

// Scale bar for a field of `hfw` metres shown `cssWidth` pixels wide: about a fifth of the
// view, rounded down to 1, 2 or 5 times a power of ten.
export function scaleBar(hfw, cssWidth) {
  if (!(cssWidth > 0) || !Number.isFinite(hfw) || hfw <= 0) return null;
  const metresPerPixel = hfw / cssWidth;
  const length = fmt.niceLength(metresPerPixel * cssWidth * 0.2);
  if (length === null) return null;
  return { pixels: length / metresPerPixel, label: fmt.length(length, 0) };
}

// The information line from the state alone (errors and integration come first, elsewhere).
export function stateInfoText(state, beam) {
  const c = state?.[beam];
  if (!c) return '';
  if (c.switching) return t('page.imaging.switching_gas');
  if (c.on && c.blanked) return beam === 'ion' && state.patterning ? t('page.imaging.milling_scanning_the_patterns') : t('page.imaging.scan_stopped_image_frozen');
  if (c.on) return '';
  return t('page.imaging.beam_off');
}

// The image's text alternative: the beam, the field width and the scan's state.
export function imageAlt(column, beam) {
  const c = column ?? {};
  let scan = t('page.a11y.scan_live');
  if (!c.on) scan = t('page.a11y.beam_off');
  else if (c.blanked) scan = t('page.a11y.scan_stopped');
  return t('page.a11y.image_alt', { beam: beam === 'ion' ? 'FIB' : 'SEM', hfw: fmt.length(c.horizontal_field_width, 1), scan });
}

export function scanButton(column) {
  if (!column || !column.on) return { text: t('page.imaging.beam_on'), scanning: false };
  if (column.blanked) return { text: t('page.imaging.scan'), scanning: false };
  return { text: t('page.imaging.stop'), scanning: true };
}

export function scanUpdate(column) {
  return column?.on ? { blanked: !column.blanked } : { on: true, blanked: false };
}

const upper = (v) => (typeof v === 'string' ? v.toUpperCase() : fmt.MISSING);

export const detectorText = (detector, mode) => `${upper(detector)} ${upper(mode)}`;
export const lineIntegrationText = (n) => (n > 1 ? `LI ×${n}` : t('page.imaging.li_off'));
export const resolutionText = (r) => (Array.isArray(r) ? `${r[0]}×${r[1]}` : fmt.MISSING);

export function filterChipText({ mode, n }) {
  if (mode === 'average') return `Avg ${n}`;
  if (mode === 'integrate') return `Int ${n}`;
  return 'Live';
}

// The chip texts of the toolbar for one column.
export function chipTexts(column, filter) {
  const c = column ?? {};
  return {
    voltage: fmt.voltage(c.voltage),
    current: fmt.current(c.current),
    species: fmt.speciesLabel(c.species),
    detector: detectorText(c.detector, c.mode),
    hfw: `HFW ${fmt.length(c.horizontal_field_width, 1)}`,
    dwell: fmt.dwell(c.dwell_time),
    resolution: resolutionText(c.resolution),
    li: lineIntegrationText(c.line_integration),
    filter: filterChipText(filter),
    frameTime: fmt.frameTimeText(frameTime(column)),
    wd: `WD ${fmt.length(c.working_distance, 4)}`,
  };
}

export const FIELD_WIDTHS = [1e-6, 2e-6, 5e-6, 1e-5, 2e-5, 5e-5, 1e-4, 2e-4, 5e-4, 0.001, 0.002];
export const LINE_INTEGRATIONS = [1, 2, 4, 8, 16, 32];

// The items of one chip's menu: [{label, current, update} or {label, current, filter}].
// `current` marks the column's present setting, compared as text.
export function menuItems(menu, column, presets, filter) {
  const items = MENUS.get(menu);
  return items ? items(column ?? {}, presets ?? {}, filter) : [];
}

const listOf = (values) => (Array.isArray(values) ? values : []);

// One choice per value, marked when the column's `key` holds it.
const settingItems = (values, c, key, label) =>
  listOf(values).map((v) => ({ label: label(v), current: String(v) === String(c[key]), update: { [key]: v } }));

const MENUS = new Map([
  ['voltage', (c, p) => settingItems(p.voltages, c, 'voltage', fmt.voltage)],
  ['current', (c, p) => settingItems(p.currents, c, 'current', fmt.current)],
  ['species', (c, p) => settingItems(p.species, c, 'species', fmt.speciesLabel)],
  ['detector', (c, p) => listOf(p.detectors).map(([d, m]) => ({
    label: `${upper(d)} · ${upper(m)}`,
    current: `${d}/${m}` === `${c.detector}/${c.mode}`,
    update: { detector: d, mode: m },
  }))],
  ['hfw', (c) => settingItems(FIELD_WIDTHS, c, 'horizontal_field_width', (v) => `HFW ${fmt.length(v, 1)}`)],
  ['dwell', (c, p) => settingItems(p.dwell_times, c, 'dwell_time', fmt.dwell)],
  ['resolution', (c, p) => listOf(p.resolutions).map(([w, h]) => ({
    label: `${w}×${h}`,
    current: Array.isArray(c.resolution) && `${w}x${h}` === `${c.resolution[0]}x${c.resolution[1]}`,
    update: { resolution: [w, h] },
  }))],
  ['li', (c) => settingItems(LINE_INTEGRATIONS, c, 'line_integration', (n) => (n === 1 ? t('page.imaging.line_integration_off') : t('page.imaging.line_integration', { n })))],
  ['filter', (c, p, filter) => FILTER_CHOICES.map((f) => ({
    label: f.mode === 'live' ? 'Live' : t('page.imaging.filter_frames', { value: f.mode === 'average' ? t('page.imaging.average') : t('page.imaging.integrate'), n: f.n }),
    current: `${f.mode}${f.n}` === `${filter.mode}${filter.n}`,
    filter: f,
  }))],
]);
