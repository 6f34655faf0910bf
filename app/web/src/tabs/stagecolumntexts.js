// What the stage and column tabs show, without touching the page: the stage's axes, its touch
// and link badges and its saved positions (with the rules every saved list keeps), the column
// status, the labels of the preset choices and the field-width presets.

import * as fmt from '../format.js';
import { t } from '../locale.js';

const DEG = Math.PI / 180;

// Stage axes: field, label, scale (SI per shown unit), decimals.
export const STAGE_AXES = [
  { field: 'x', label: 'X (mm)', scale: 0.001, decimals: 4 },
  { field: 'y', label: 'Y (mm)', scale: 0.001, decimals: 4 },
  { field: 'z', label: 'Z (mm)', scale: 0.001, decimals: 4 },
  { field: 'tilt', label: 'T (°)', scale: DEG, decimals: 2 },
  { field: 'rotation', label: 'R (°)', scale: DEG, decimals: 2 },
];

// The number an input commits on Enter: empty text is 0, anything not a finite number is null.
export function committedNumber(text) {
  const trimmed = String(text).trim();
  if (trimmed === '') return 0;
  const value = Number(trimmed);
  return Number.isFinite(value) ? value : null;
}

export const signedOffset = (v, unit = ' µm') => `${v >= 0 ? '+' : ''}${v.toFixed(1)}${unit}`;

export const TOUCHED_PART = {
  sem_pole_piece: t('page.stagecolumntexts.sem_pole_piece'),
  fib_lens: t('page.stagecolumntexts.fib_lens'),
  gis_nozzle: t('page.stagecolumntexts.gis_nozzle'),
  easylift_needle: t('page.stagecolumntexts.easylift_needle'),
};

export const touchText = (part) => t('page.stagecolumntexts.touch_alarm_would_hit', { value: TOUCHED_PART[part] ?? part });

export const LINK_TEXT = {
  disabled: t('page.stagecolumntexts.z_not_linked'),
  unknown: t('page.stagecolumntexts.z_link_unknown'),
  rough: t('page.stagecolumntexts.z_link_rough'),
  correct: t('page.stagecolumntexts.z_link_correct'),
};

export const columnAngleLabel = (angle) => `${Number.isFinite(angle) ? Math.round(angle / DEG) : fmt.MISSING}°`;

// ---- Saved positions ----

export const POSITION_FIELDS = ['x', 'y', 'z', 'tilt', 'rotation'];

export function isPosition(data) {
  return data !== null && typeof data === 'object' && POSITION_FIELDS.every((k) => Number.isFinite(data[k]));
}

// Only items with a string name and data that `valid` accepts, after `clean` kept what it can
// of the data; anything but an array is empty.
export function wellFormedItems(value, valid, clean = (data) => data) {
  if (!Array.isArray(value)) return [];
  return value
    .filter((item) => item !== null && typeof item === 'object' && typeof item.name === 'string')
    .map((item) => ({ ...item, data: clean(item.data) }))
    .filter((item) => valid(item.data));
}

// "位置名…" with two items gives "位置名 3".
export const defaultItemName = (placeholder, count) => `${placeholder.replace(/…$/, '')} ${count + 1}`;

export function describePosition(p) {
  const mm = (v) => (v * 1e3).toFixed(3);
  const deg = (v) => (v / DEG).toFixed(1);
  return `X ${mm(p.x)} Y ${mm(p.y)} Z ${mm(p.z)} mm · T ${deg(p.tilt)}° R ${deg(p.rotation)}°`;
}

// ---- Column tabs ----

export function columnStatus(column) {
  if (!column) return '';
  if (column.switching) return t('page.stagecolumntexts.switching_gas');
  if (!column.active) return t('page.stagecolumntexts.beam_not_reaching_the');
  const nm = column.probe_diameter * 1e9;
  return t('page.stagecolumntexts.spot_nm', { nm: fmt.fixed(nm, nm < 100 ? 1 : 0) });
}

export const angleText = (column) =>
  t('page.stagecolumntexts.beam_surface', { value: fmt.fixed(Number.isFinite(column?.surface_angle) ? column.surface_angle / DEG : null, 1) });

// A decimal without the noise of binary arithmetic (3e-6 x 1e6 is 3, not 2.9999999999999996).
const clean = (v) => Number(v.toPrecision(12));

const upper = (v) => String(v).toUpperCase();

// Each preset select: the list it offers, the label of an entry, the update it sends and the
// column's current value to compare with (as JSON text).
export const PRESET_SELECTS = {
  voltage: { list: 'voltages', label: (v) => `${clean(v / 1000)} kV`, update: (v) => ({ voltage: v }), current: (c) => c.voltage },
  current: { list: 'currents', label: fmt.current, update: (v) => ({ current: v }), current: (c) => c.current },
  species: { list: 'species', label: fmt.speciesLabel, update: (v) => ({ species: v }), current: (c) => c.species },
  dwell_time: {
    list: 'dwell_times',
    label: (v) => (v < 1e-6 ? `${Math.round(v * 1e9)} ns` : `${clean(v * 1e6)} µs`),
    update: (v) => ({ dwell_time: v }),
    current: (c) => c.dwell_time,
  },
  resolution: {
    list: 'resolutions',
    label: ([w, h]) => `${w}×${h}`,
    update: ([w, h]) => ({ resolution: [w, h] }),
    current: (c) => c.resolution,
  },
  detector: {
    list: 'detectors',
    label: ([d, m]) => `${upper(d)} · ${upper(m)}`,
    update: ([d, m]) => ({ detector: d, mode: m }),
    current: (c) => [c.detector, c.mode],
  },
};

// The options of a preset select and the index of the column's value (-1 for none).
export function presetChoice(key, presets, column) {
  const spec = PRESET_SELECTS[key];
  const list = Array.isArray(presets?.[spec.list]) ? presets[spec.list] : [];
  const current = column ? JSON.stringify(spec.current(column)) : undefined;
  return {
    labels: list.map((entry) => spec.label(entry)),
    selected: list.findIndex((entry) => JSON.stringify(entry) === current),
  };
}

// HFW presets in µm, labelled "2 mm", "1 mm", "500 µm", ...
export const HFW_PRESETS = [2000, 1000, 500, 200, 100, 50, 20, 10, 5, 2, 1];
export const hfwPresetLabel = (um) => (um >= 1000 ? `${um / 1000} mm` : `${um} µm`);
