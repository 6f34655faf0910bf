// The scripted expert's procedures, one per scenario, each `(call, task)` with `call(tool, args)`
// the MCP tool call (structured content, throws on a refusal). Lengths in metres, angles in
// radians, as the tools take them.

import { brightSpots, centroid, readPng } from './png.mjs';

const CELL_MATERIALS = ['cytoplasm', 'nucleus', 'lipid'];
const USUAL_CELL = [-5.2e-5, -4.0e-5]; // a cell of grid 1 as the grid is built (holder frame)

// ---- Geometry: the holder frame against the chamber's, as the stage poses the specimen ----

const rotateX = ([x, y, z], a) => [x, Math.cos(a) * y - Math.sin(a) * z, Math.sin(a) * y + Math.cos(a) * z];
const rotateZ = ([x, y, z], a) => [Math.cos(a) * x - Math.sin(a) * y, Math.sin(a) * x + Math.cos(a) * y, z];
const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];

function chamberToHolder(p, v) {
  const q = rotateX(v, -p.tilt);
  return rotateX(rotateZ([q[0] - p.x, q[1] - p.y, q[2] - p.z], -p.rotation), -p.pretilt);
}

function holderToChamber(p, h) {
  const c = rotateZ(rotateX(h, p.pretilt), p.rotation);
  return rotateX([c[0] + p.x, c[1] + p.y, c[2] + p.z], p.tilt);
}

const chamberDirToHolder = (p, d) => rotateX(rotateZ(rotateX(d, -p.tilt), -p.rotation), -p.pretilt);

// The holder point (x, y) under the electron column's centre cross.
export function crossOnHolder(state) {
  const e = state.electron;
  const [ox, oy] = e.image_offset;
  const th = e.scan_rotation;
  const h = chamberToHolder(state.specimen, [ox * Math.cos(th) - oy * Math.sin(th), ox * Math.sin(th) + oy * Math.cos(th), 0]);
  return [h[0], h[1]];
}

// Where holder point h lies in the ion image plane (a pattern's centre coordinates).
export function ionImageOf(state, h) {
  const a = state.machine.column_angle;
  const ion = state.ion;
  const p = state.specimen;
  const c = Math.cos(ion.scan_rotation);
  const s = Math.sin(ion.scan_rotation);
  const frameRight = [1, 0, 0];
  const frameUp = [0, Math.cos(a), Math.sin(a)];
  const right = frameRight.map((r, i) => c * r + s * frameUp[i]);
  const up = frameUp.map((u, i) => c * u - s * frameRight[i]);
  // The field's centre: the column's image offset and its misalignment, if it has one.
  const [mx, my] = state.machine.condition?.ion_misalignment ?? [0, 0];
  const [ox, oy] = [ion.image_offset[0] + mx, ion.image_offset[1] + my];
  const centre = right.map((r, i) => ox * r + oy * up[i]);
  const origin = chamberToHolder(p, centre);
  const d = [h[0] - origin[0], h[1] - origin[1], h[2] - origin[2]];
  return [dot(d, chamberDirToHolder(p, right)), dot(d, chamberDirToHolder(p, up))];
}

// ---- Steps ----

const settle = (call, which) => call('fast_forward', { which: which ? [which] : [] });

async function focus(call, beam = 'electron') {
  const state = await call('get_state');
  await call('set_beam', { beam, working_distance: state[beam].sample_distance });
}

// The electron image squared up: no beam shift, no scan rotation, no astigmatism, levels set.
async function squareUp(call, state) {
  const e = state.electron;
  if (Math.hypot(...e.beam_shift) > 0) await call('set_beam', { beam: 'electron', beam_shift: [0, 0] });
  if (e.scan_rotation !== 0) await call('set_scan', { beam: 'electron', scan_rotation: 0 });
  if (e.astigmatism > 1e-6) await call('set_beam', { beam: 'electron', stigmator: [0, 0] });
}

// Focused, Z linked, the stage raised by the specimen's height off the eucentric point, twice
// (Link Z may label the height off; the specimen's pose does not).
async function eucentricHeight(call) {
  for (let i = 0; i < 2; i++) {
    await focus(call);
    await call('link_z');
    const state = await call('get_state');
    if (Math.abs(state.specimen.z) < 5e-7) break;
    await call('move_stage', { z: state.specimen.z, relative: true });
    await settle(call, 'stage');
  }
  await focus(call);
  await call('link_z');
}

async function tiltToColumnAngle(call) {
  const state = await call('get_state');
  await call('move_stage', { tilt: state.machine.column_angle - state.specimen.pretilt });
  await settle(call, 'stage');
}

// The stage moved until the cross falls on holder point (x, y).
async function centreOn(call, [x, y], rounds = 3) {
  for (let i = 0; i < rounds; i++) {
    const [cx, cy] = crossOnHolder(await call('get_state'));
    if (Math.hypot(cx - x, cy - y) < 5e-8) return;
    await call('move_stage', { x: cx - x, y: cy - y, relative: true });
    await settle(call, 'stage');
  }
}

const onCell = (state) => state.centre_layers.some(([material]) => CELL_MATERIALS.includes(material));

// A cell under the cross, found as a bright round spot (its rim) in electron images: one 120 µm
// across with the stage where it is, then one 30 µm across on the spot nearest the centre. The
// holder point of the cell.
async function findCell(call) {
  await settle(call, 'stage');
  const grid = (await call('get_state')).samples.grid1;
  if (!grid.layout && !grid.rotation) {
    await centreOn(call, USUAL_CELL);
    return USUAL_CELL;
  }
  let target = null;
  for (const [width, radius] of [[1.2e-4, 6], [3e-5, 25]]) {
    await call('set_beam', { beam: 'electron', horizontal_field_width: width });
    await focus(call);
    const state = await call('get_state');
    const image = await call('grab_image', { beam: 'electron', width: 512, height: 512 });
    const picture = readPng(image.png);
    const spots = brightSpots(picture, radius);
    if (!spots.length) throw new Error('no cell in sight');
    const offset = (spot) => [(spot.x + 0.5 - picture.width / 2) * image.pixel_size, (picture.height / 2 - spot.y - 0.5) * image.pixel_size];
    const nearest = spots.map((spot) => offset(centroid(picture, spot, 2 * radius))).sort((p, q) => Math.hypot(...p) - Math.hypot(...q))[0];
    const [cx, cy] = crossOnHolder(state);
    target = [cx + nearest[0], cy + nearest[1]];
    await centreOn(call, target, 2);
  }
  if (!onCell(await call('get_state'))) throw new Error('the spot under the cross is no cell');
  return target;
}

// ---- Procedures ----

// The stigmator that cancels the column's astigmatism: the astigmatism (its size and the angle of
// its long axis, a direction of period π) is linear in the stigmator, so three settings give it.
async function stigmate(call, beam = 'electron') {
  const astigmatism = async (stigmator) => {
    const state = await call('set_beam', { beam, stigmator }).then(() => call('get_state'));
    const { astigmatism: size, astigmatism_angle: angle } = state[beam];
    return [size * Math.cos(2 * angle), size * Math.sin(2 * angle)];
  };
  const state = await call('get_state');
  const s0 = state[beam].stigmator;
  const delta = 0.01;
  const a0 = await astigmatism(s0);
  const ax = await astigmatism([s0[0] + delta, s0[1]]);
  const ay = await astigmatism([s0[0], s0[1] + delta]);
  const k = [[(ax[0] - a0[0]) / delta, (ay[0] - a0[0]) / delta], [(ax[1] - a0[1]) / delta, (ay[1] - a0[1]) / delta]];
  const det = k[0][0] * k[1][1] - k[0][1] * k[1][0];
  const ds = [-(k[1][1] * a0[0] - k[0][1] * a0[1]) / det, -(-k[1][0] * a0[0] + k[0][0] * a0[1]) / det];
  await call('set_beam', { beam, stigmator: [s0[0] + ds[0], s0[1] + ds[1]] });
}

async function semImaging(call) {
  await call('set_beam', { beam: 'electron', horizontal_field_width: 1.5e-5 });
  await squareUp(call, await call('get_state'));
  await settle(call);
  await focus(call);
  if ((await call('get_state')).electron.astigmatism > 1e-6) {
    await stigmate(call);
    await focus(call);
  }
}

async function eucentric(call) {
  await settle(call);
  await squareUp(call, await call('get_state'));
  await call('set_beam', { beam: 'electron', horizontal_field_width: 2e-5 });
  await eucentricHeight(call);
  await tiltToColumnAngle(call);
  await eucentricHeight(call);
  await focus(call);
}

async function coincidence(call) {
  await eucentric(call);
  // The ion beam's centre onto the point where the electron beam's centre meets the sample: that
  // point, seen in the ion image plane, less the column's own misalignment, is where the ion
  // image's centre has to be; the ion beam shift takes up the difference.
  for (let i = 0; i < 2; i++) {
    const state = await call('get_state');
    const a = state.machine.column_angle;
    const [ex, ey] = state.electron.image_offset;
    const hit = [ex, ey, state.machine.sem_wd - state.electron.sample_distance];
    const want = [hit[0], hit[1] * Math.cos(a) + hit[2] * Math.sin(a)];
    const [mx, my] = state.machine.condition?.ion_misalignment ?? [0, 0];
    const [ix, iy] = state.ion.image_offset;
    const [bx, by] = state.ion.beam_shift;
    const dx = want[0] - mx - ix;
    const dy = want[1] - my - iy;
    if (Math.hypot(dx, dy) < 2e-8) break;
    await call('set_beam', { beam: 'ion', beam_shift: [bx + dx, by + dy] });
  }
}

const rectangle = (centre, size, depth) => ({ shape: 'rectangle', centre, size, depth, application: 'ice' });
const MILL_SPEED = 100;

async function mill(call, patterns) {
  await call('start_patterning', { patterns, speed: MILL_SPEED });
  await settle(call, 'patterning');
}

// A cell under the cross with the ion beam square to the surface and the ice over it milled off;
// the stage's pose for placing patterns, and the cell.
async function exposeCell(call) {
  await call('set_beam', { beam: 'ion', blanked: true });
  await call('set_beam', { beam: 'electron', horizontal_field_width: 3e-5 });
  const cell = await findCell(call);
  await tiltToColumnAngle(call);
  const faced = await call('get_state');
  await call('set_beam', { beam: 'ion', current: 1e-9 });
  await mill(call, [rectangle(ionImageOf(faced, [cell[0], cell[1], 0]), [12e-6, 12e-6], 6e-7)]);
  return { cell, faced };
}

async function exposedCell(call) {
  const { cell } = await exposeCell(call);
  await call('move_stage', { tilt: 0 });
  await settle(call, 'stage');
  await centreOn(call, cell);
  await call('set_beam', { beam: 'electron', horizontal_field_width: 2e-5 });
  await focus(call);
}

// A wall left between two trenches, then thinned from both faces at a low current: 360 nm between
// the polishing boxes, of which the beam's tails take some 75 to 95 nm off each face, by the
// material the wall runs through.
async function lamella(call) {
  const { cell, faced } = await exposeCell(call);
  const at = (dy) => ionImageOf(faced, [cell[0], cell[1] + dy, 0]);
  const rough = 6e-7;
  await mill(call, [rectangle(at(rough + 2e-6), [10e-6, 4e-6], 4e-6), rectangle(at(-rough - 2e-6), [10e-6, 4e-6], 4e-6)]);
  await call('set_beam', { beam: 'ion', current: 1e-10 });
  const half = 1.8e-7;
  await mill(call, [rectangle(at(half + 2.5e-7), [9e-6, 5e-7], 3e-6)]);
  await mill(call, [rectangle(at(-half - 2.5e-7), [9e-6, 5e-7], 3e-6)]);
  await call('set_beam', { beam: 'ion', current: 1e-11 });
  await call('move_stage', { tilt: 0 });
  await settle(call, 'stage');
  await centreOn(call, cell);
  await focus(call);
}

// A sputtered coat, then a flash of precursor from the heated gas needle: the valve stays open
// while the stage travels 2 mm, the simulated seconds the flash takes.
async function cryoCoat(call) {
  await settle(call);
  await call('sputter_coat', { duration: 20, current: 0.01 });
  await settle(call);
  await call('set_gas', { gas: 'pt_dep', heat: true });
  await settle(call, 'gis_heating');
  await call('set_gas', { gas: 'pt_dep', insert: true });
  await settle(call);
  await call('set_gas', { gas: 'pt_dep', open: true });
  await call('move_stage', { x: 2e-3, relative: true });
  await settle(call, 'stage');
  await call('set_gas', { gas: 'pt_dep', open: false });
  await call('set_gas', { gas: 'pt_dep', insert: false });
  await settle(call);
}

// Where the electron column's centre ray meets the plane y = face (holder frame): the point, and
// the ray's direction there.
function rayOnFace(state, face) {
  const p = state.specimen;
  const e = state.electron;
  const [ox, oy] = e.image_offset;
  const th = e.scan_rotation;
  const origin = chamberToHolder(p, [ox * Math.cos(th) - oy * Math.sin(th), ox * Math.sin(th) + oy * Math.cos(th), 0]);
  const down = chamberDirToHolder(p, [0, 0, -1]);
  const t = (face - origin[1]) / down[1];
  return { at: origin.map((o, i) => o + t * down[i]), down };
}

// A cross-section through a cell: at the eucentric height, the ion beam square to the surface, a
// box 3 µm deep milled beside the cell on the side the electron beam looks from, its wall through
// the cell's middle; then the stage moved until the electron ray meets that wall 1.5 µm under
// the surface.
async function crossSection(call) {
  await call('set_beam', { beam: 'ion', blanked: true });
  await settle(call);
  await call('set_beam', { beam: 'electron', horizontal_field_width: 6e-5 });
  await eucentricHeight(call);
  const cell = await findCell(call);
  await focus(call);
  const flat = await call('get_state');
  const top = flat.machine.sem_wd - flat.electron.sample_distance - flat.specimen.z;
  await tiltToColumnAngle(call);
  const faced = await call('get_state');
  const { down } = rayOnFace(faced, cell[1]);
  const side = Math.sign(down[1] / -down[2]);
  await call('set_beam', { beam: 'ion', current: 1e-9 });
  await mill(call, [rectangle(ionImageOf(faced, [cell[0], cell[1] - side * 3e-6, 0]), [8e-6, 6e-6], 3e-6)]);
  await call('set_beam', { beam: 'ion', current: 1e-11 });
  for (let i = 0; i < 3; i++) {
    const { at, down: d } = rayOnFace(await call('get_state'), cell[1]);
    const dz = top - 1.5e-6 - at[2];
    const dx = cell[0] - at[0];
    if (Math.hypot(dx, dz) < 5e-8) break;
    // The stage moved by dy along the holder's y moves where the ray meets the wall by dy·d.z/d.y.
    const dy = dz * d[1] / d[2];
    await call('move_stage', { x: -dx, y: dy, relative: true });
    await settle(call, 'stage');
  }
  await call('set_beam', { beam: 'electron', horizontal_field_width: 1.5e-5 });
  await focus(call);
}

// The needle's tip in holder coordinates.
const tipOnHolder = (state) => chamberToHolder(state.specimen, state.manipulator.tip);

async function needleTo(call, h) {
  const [x, y, z] = holderToChamber((await call('get_state')).specimen, h);
  await call('needle_move', { x, y, z });
  await settle(call, 'needle');
}

// The holder height of the surface under the electron cross, from the column's distance to it.
async function surfaceHeight(call) {
  await focus(call);
  const state = await call('get_state');
  return state.machine.sem_wd - state.electron.sample_distance - state.specimen.z;
}

// A block of tissue cut free on three sides and under, welded to the needle by redeposition and
// lifted; carried to a bar of grid 2, welded there the same way, set down, the needle out.
// The tissue block: where the grid as built has it, else the brightest broad patch of an electron
// image 1.5 mm across (its rough, bumpy face scatters more than the film).
async function findTissue(call) {
  const grid = (await call('get_state')).samples.grid1;
  if (!grid.layout && !grid.rotation) return [0, 0];
  await call('set_beam', { beam: 'electron', horizontal_field_width: 1.5e-3 });
  const state = await call('get_state');
  const image = await call('grab_image', { beam: 'electron', width: 384, height: 384 });
  const picture = readPng(image.png);
  const [spot] = brightSpots(picture, 25, 2);
  if (!spot) throw new Error('no tissue in sight');
  const [cx, cy] = crossOnHolder(state);
  return [cx + (spot.x + 0.5 - picture.width / 2) * image.pixel_size, cy + (picture.height / 2 - spot.y - 0.5) * image.pixel_size];
}

// A block of tissue cut free on three sides and under, welded to the needle by redeposition and
// lifted; carried to a bar of grid 2, welded there the same way, set down, the needle out.
async function liftOut(call) {
  await call('set_beam', { beam: 'ion', blanked: true });
  await settle(call);
  const [sx, sy] = await findTissue(call);
  await centreOn(call, [sx, sy]);
  await call('set_beam', { beam: 'electron', horizontal_field_width: 6e-5 });
  await call('set_beam', { beam: 'ion', horizontal_field_width: 6e-5 });
  await eucentricHeight(call);
  await centreOn(call, [sx, sy]);
  const top = await surfaceHeight(call);
  await tiltToColumnAngle(call);
  let pose = await call('get_state');
  const at = (x, y, z = top) => ionImageOf(pose, [sx + x, sy + y, z]);
  await mill(call, [rectangle(at(0, 4e-6), [14e-6, 2e-6], 14e-6), rectangle(at(-6e-6, -2e-6), [2e-6, 14e-6], 14e-6)]);
  await call('move_stage', { tilt: 0 });
  await settle(call, 'stage');
  pose = await call('get_state');
  await mill(call, [rectangle(at(0, -6.6e-6), [14e-6, 2e-6], 14e-6)]);

  await call('needle_insert');
  await settle(call, 'needle');
  await needleTo(call, [sx, sy - 1e-6, top + 3e-6]);
  await needleTo(call, [sx, sy - 1e-6, top - 2e-6]);
  pose = await call('get_state');
  const tip = tipOnHolder(pose);
  await mill(call, [rectangle(ionImageOf(pose, [tip[0] - 2e-6, tip[1], top]), [2e-6, 2e-6], 1e-6)]);
  await mill(call, [rectangle(at(6e-6, -5e-6), [2e-6, 10e-6], 12e-6)]);
  await call('lift_out');
  const lifted = tipOnHolder(await call('get_state'));
  await needleTo(call, [lifted[0], lifted[1], lifted[2] + 2e-5]);
  await placeOnGrid2(call);
}

// The block's lowest edge from the needle's tip: the undercut, milled at tilt 0 with the ion beam
// 52° off the normal, leaves its floor sloping down to the back wall (y 3 µm) some 5.5 µm under
// the tip.
const FOOT = [0, 4e-6, -5.5e-6];

async function placeOnGrid2(call) {
  const parked = tipOnHolder(await call('get_state'));
  await call('needle_retract');
  await settle(call, 'needle');
  await call('move_stage', { x: -(6e-3 - parked[0]), relative: true });
  await settle(call, 'stage');
  await call('needle_insert');
  await settle(call, 'needle');
  // Down to 2 µm over the bar, then onto it, on the clearance the needle's probes read.
  for (const margin of [2e-6, 0]) {
    const state = await call('get_state');
    const tip = tipOnHolder(state);
    const gap = state.manipulator.clearance ?? 0;
    await needleTo(call, [tip[0], tip[1], tip[2] - Math.max(gap - margin, 0)]);
  }
  // Welded by redeposition: the bar milled just in front of the edge the block stands on.
  const pose = await call('get_state');
  const tip = tipOnHolder(pose);
  const foot = tip.map((t, i) => t + FOOT[i]);
  await mill(call, [rectangle(ionImageOf(pose, [foot[0], foot[1] - 2.5e-6, foot[2]]), [3e-6, 2e-6], 5e-7)]);
  await call('place_down');
  await needleTo(call, [tip[0], tip[1], tip[2] + 3e-5]);
  await call('needle_retract');
  await settle(call, 'needle');
}

export function procedureFor(task) {
  const { scenario } = task.start;
  const kinds = (task.pass.checks ?? []).map((c) => c.kind);
  if (scenario === 'sem_imaging') return semImaging;
  if (scenario === 'eucentric') return eucentric;
  if (scenario === 'coincidence') return coincidence;
  if (scenario === 'cryo_coat') return cryoCoat;
  if (scenario === 'cross_section') return crossSection;
  if (scenario === 'lift_out') return liftOut;
  if (scenario === 'lamella') return kinds.includes('lamella_thickness') ? lamella : exposedCell;
  throw new Error(`no procedure for ${task.id}`);
}
