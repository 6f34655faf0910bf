// The chamber view's arithmetic, kept apart from three.js so that it can be checked on its own.
// The scene is drawn in millimetres (state values are metres), chamber coordinates with z up and
// the eucentric point at the origin.

import { t } from '../locale.js';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export const MM = 1000;
export const mm = (metres) => (finite(metres) ? metres * MM : 0);

export const SEM_COLOUR = 0x4bd8ed;
export const FIB_COLOUR = 0xf5b84b;
export const PICK_HIGHLIGHT = 0x2c6fa8;

// Before the first chamber_layout reply.
export const FALLBACK_GAS_AXIS = normalised([-0.55, 0.55, 0.62]);
export const FALLBACK_NEEDLE_AXIS = normalised([0.68, 0.45, 0.58]);
export const FALLBACK_GAS_TIP_MM = 0.25;

export function normalised([x, y, z]) {
  const n = Math.hypot(x, y, z) || 1;
  return [x / n, y / n, z / n];
}

export const vec = (v) => (v ? [v.x, v.y, v.z] : null);

// Direction along which a column's beam travels towards the origin.
export function columnAxis(beam, angle) {
  return beam === 'electron' ? [0, 0, -1] : [0, Math.sin(angle), -Math.cos(angle)];
}

// Corners (mm) of a column's field footprint: the field width across x, the height from the
// aspect of that column's image pane; the ion footprint lies in the plane of x and (0, cos a, sin a).
export function footprintCorners(beam, fieldWidth, aspect, angle) {
  const hw = mm(fieldWidth) / 2;
  const hh = finite(aspect) && aspect > 0 ? hw / aspect : hw;
  const v = beam === 'electron' ? [0, 1, 0] : [0, Math.cos(angle), Math.sin(angle)];
  return [[-1, -1], [1, -1], [1, 1], [-1, 1]].map(([sx, sy]) => [sx * hw, sy * hh * v[1], sy * hh * v[2]]);
}

// Distance (mm) of the gas nozzle's centre from the origin along the gas axis.
export function nozzleDistance(tipMm, inserted) {
  return inserted ? tipMm + 15 : 30;
}

// Shield colour (red, green, blue fractions) from its temperature in °C: grey when warm, blue
// when cold.
export function shieldColour(celsius) {
  const f = finite(celsius) ? Math.min(1, Math.max(0, (22 - celsius) / 210)) : 0;
  return [0.6 - 0.2 * f, 0.6 + 0.15 * f, 0.65 + 0.3 * f];
}

export const shellColour = (vacuum) => (vacuum === 'pumped' ? 0x3d6a85 : 0xa05040);

// The absolute stage move (m) that brings the holder point (cx, cy) (m) under the beams, for
// the specimen pose's rotation r and pretilt p.
export function stageMoveTo([cx, cy], { rotation = 0, pretilt = 0 } = {}) {
  const n = cy * Math.cos(pretilt);
  return {
    x: -(cx * Math.cos(rotation) - n * Math.sin(rotation)),
    y: -(cx * Math.sin(rotation) + n * Math.cos(rotation)),
  };
}

// The machine label's title.
export function machineTitle(machine) {
  const deg = (rad) => (finite(rad) ? ((rad * 180) / Math.PI).toFixed(1) : '—');
  const wd = (m) => (finite(m) ? (m * MM).toFixed(1) : '—');
  const source = machine?.ion_source === 'gallium' ? t('page.chambergeom.ga_ion_source') : t('page.chambergeom.plasma_source');
  return t('page.chambergeom.column_angle_coincidence_point', { value: deg(machine?.column_angle), value2: wd(machine?.sem_wd) }) +
    `FIB WD ${wd(machine?.fib_wd)} mm · ${source}`;
}

// ---- Holder textures ----

export const CHIP_TEXTURE = { size: 768, perMm: 256, fill: '#5d6b7a', line: '#8ea0b3', cross: '#e5c66b' };

// Chip lines every 0.25 mm from -1.5 to +1.5 mm, as pixel offsets on the texture, with the line
// and cross widths.
export function chipPattern({ size, perMm } = CHIP_TEXTURE) {
  const positions = [];
  for (let k = -6; k <= 6; k += 1) positions.push(size / 2 + k * 0.25 * perMm);
  return {
    positions,
    lineWidth: Math.max(1, 0.01 * perMm),
    crossArm: 0.06 * perMm,
    crossWidth: Math.max(1.5, 0.006 * perMm),
  };
}

export const GRID_TEXTURE_SIZE = 1024;

// The grid's bars on its 1024-pixel texture: pitch, width and the first bar's position, in pixels.
export function gridBars(grid, size = GRID_TEXTURE_SIZE) {
  const s = size / (2 * grid.radius);
  const pitch = grid.bar_pitch * s;
  return {
    pitch,
    width: Math.max(1, grid.bar_width * s),
    start: pitch > 0 ? (size / 2) % pitch : 0,
    film: grid.config?.film !== 'none',
    rimWidth: 0.03 * size,
  };
}

// ---- Stage bar ----

export const AXES = ['x', 'y', 'z', 'tilt', 'rotation'];
export const AXIS_LABEL = { x: 'X', y: 'Y', z: 'Z', tilt: 'T', rotation: 'R' };
const ANGLE = new Set(['tilt', 'rotation']);
const toShown = (axis, si) => (ANGLE.has(axis) ? (si * 180) / Math.PI : si * MM);

// The button's text: "1.000 mm", "12.5°".
export function axisText(axis, si) {
  if (!finite(si)) return '—';
  return ANGLE.has(axis) ? `${toShown(axis, si).toFixed(1)}°` : `${toShown(axis, si).toFixed(3)} mm`;
}

// The input's starting text: the target with one more decimal than the button.
export function axisInputText(axis, si) {
  if (!finite(si)) return '';
  return toShown(axis, si).toFixed(ANGLE.has(axis) ? 2 : 4);
}

// The typed value in SI units, or null unless it is a non-empty finite number.
export function parseAxisInput(axis, text) {
  const trimmed = String(text).trim();
  if (trimmed === '') return null;
  const value = Number(trimmed);
  if (!Number.isFinite(value)) return null;
  return ANGLE.has(axis) ? (value * Math.PI) / 180 : value / MM;
}

// Tilt-slider limits in degrees with one decimal.
export function tiltLimits(machine) {
  const range = machine?.tilt_range;
  if (!Array.isArray(range) || !range.every(finite)) return null;
  return range.map((rad) => ((rad * 180) / Math.PI).toFixed(1));
}

// The dial hand's angle in degrees, 0..360.
export const dialDegrees = (rotation) =>
  (finite(rotation) ? ((((rotation * 180) / Math.PI) % 360) + 360) % 360 : 0);

// Rotation (rad, 0..2π, clockwise from the top) for a pointer at (dx, dy) from the dial's centre.
export function dialRotation(dx, dy) {
  const a = Math.atan2(dx, -dy);
  return a < 0 ? a + 2 * Math.PI : a;
}

// Merges newly requested fields into a pending move: newer values win per field.
export const mergeMove = (pending, fields) => ({ ...(pending ?? {}), ...fields });

// The joystick: full-scale speeds (µm/s) with their button texts, and one tick's relative z (m)
// for deflection u in -1..1 (up raises the sample: z decreases).
export const JOYSTICK_SPEEDS = [[20, '20µm/s'], [200, '200µm/s'], [2000, '2mm/s']];
export const JOYSTICK_START = 1;

export function joystickStep(u, speed) {
  if (!finite(u) || u === 0) return null;
  return -Math.sign(u) * u * u * speed * 1e-6 * 0.1;
}

// JSON text with object keys sorted: operate replies and image replies write the same objects
// with their members in different orders, and must compare equal.
export function stableJson(value) {
  if (Array.isArray(value)) return `[${value.map(stableJson).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${stableJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value ?? null);
}

const at = (object, path) =>
  path.split('.').reduce((o, k) => (o === null || o === undefined ? o : o[k]), object);
const SCENE_PARTS = [
  'specimen', 'machine', 'samples', 'systems.shield_in', 'systems.vacuum', 'manipulator.tip',
];
export const anyGasInserted = (gis) => Array.isArray(gis) && gis.some((port) => port?.inserted === true);

// What of a state the chamber view shows: a state that leaves this unchanged is not drawn again
// (image replies bring a state with every frame). The shield colour counts in 8-bit steps.
export function sceneKey(state) {
  const shield = shieldColour(at(state, 'systems.shield_temperature'));
  return stableJson({
    ...Object.fromEntries(SCENE_PARTS.map((path) => [path, at(state, path)])),
    fields: [at(state, 'electron.horizontal_field_width'), at(state, 'ion.horizontal_field_width')],
    shieldColour: shield.map((c) => Math.round(c * 255)),
    gas: anyGasInserted(at(state, 'gis')),
  });
}
