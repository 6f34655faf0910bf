// The chamber view's arithmetic: footprints, the double-click stage move, the shield and shell
// colours, the machine label, the holder textures, and the stage bar's texts, inputs, dial and
// joystick steps.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  axisInputText, axisText, chipPattern, columnAxis, dialDegrees, dialRotation, footprintCorners, gridBars,
  joystickStep, machineTitle, mergeMove, nozzleDistance, parseAxisInput, sceneKey, shellColour, shieldColour,
  stableJson,
  stageMoveTo, tiltLimits,
} from '../../app/web/src/chamber/chambergeom.js';

const close = (actual, expected, eps = 1e-12) =>
  assert.ok(Math.abs(actual - expected) <= eps, `${actual} != ${expected}`);
const closeAll = (actual, expected, eps = 1e-12) => {
  assert.equal(actual.length, expected.length);
  actual.forEach((v, i) => (Array.isArray(v) ? closeAll(v, expected[i], eps) : close(v, expected[i], eps)));
};

test('a double click brings the part centre under the beams', () => {
  // The chip at (-6 mm, 0) with rotation and pretilt 0.
  const chip = stageMoveTo([-0.006, 0], { rotation: 0, pretilt: 0 });
  assert.deepEqual(JSON.parse(JSON.stringify(chip)), { x: 0.006, y: 0 });
  // Rotated by 90°: the holder's x axis points along the chamber's y.
  closeAll(Object.values(stageMoveTo([0.006, 0], { rotation: Math.PI / 2, pretilt: 0 })), [0, -0.006]);
  // Pretilt shortens the y offset by cos p.
  closeAll(Object.values(stageMoveTo([0, 0.002], { rotation: 0, pretilt: Math.PI / 3 })), [0, -0.001]);
});

test('footprints: the field width across x, the height from the pane aspect, the ion one tilted', () => {
  closeAll(footprintCorners('electron', 2e-4, 2, 0.9), [[-0.1, -0.05, 0], [0.1, -0.05, 0], [0.1, 0.05, 0], [-0.1, 0.05, 0]]);
  const a = (52 * Math.PI) / 180;
  const [, , far] = footprintCorners('ion', 2e-4, 1, a);
  closeAll(far, [0.1, 0.1 * Math.cos(a), 0.1 * Math.sin(a)]);
  closeAll(columnAxis('ion', a), [0, Math.sin(a), -Math.cos(a)]);
  assert.deepEqual(columnAxis('electron', a), [0, 0, -1]);
});

test('nozzle, shield and shell follow the state', () => {
  assert.equal(nozzleDistance(0.25, true), 15.25);
  assert.equal(nozzleDistance(0.25, false), 30);
  closeAll(shieldColour(22), [0.6, 0.6, 0.65]);
  closeAll(shieldColour(-188), [0.4, 0.75, 0.95]);
  closeAll(shieldColour(-500), [0.4, 0.75, 0.95]);
  closeAll(shieldColour(null), [0.6, 0.6, 0.65]);
  assert.equal(shellColour('pumped'), 0x3d6a85);
  for (const vacuum of ['vented', 'pumping', 'venting']) assert.equal(shellColour(vacuum), 0xa05040);
});

test('the machine label', () => {
  const machine = { column_angle: (52 * Math.PI) / 180, sem_wd: 0.004, fib_wd: 0.0165, ion_source: 'gallium' };
  assert.equal(machineTitle(machine), '两镜筒夹角 52.0° · 共心点 SEM WD 4.0 mm / FIB WD 16.5 mm · Ga 离子源');
  assert.match(machineTitle({ ...machine, ion_source: 'plasma' }), / · 等离子源$/);
});

test('holder textures: chip lines every 0.25 mm, grid bars from the centre', () => {
  const chip = chipPattern();
  assert.equal(chip.positions.length, 13);
  assert.deepEqual([chip.positions[0], chip.positions[6], chip.positions[12]], [0, 384, 768]);
  assert.equal(chip.lineWidth, 2.56);
  assert.equal(chip.crossWidth, 1.536);
  const grid = { radius: 0.0015, bar_pitch: 0.000127, bar_width: 3.7e-5, config: { film: 'none' } };
  const bars = gridBars(grid);
  close(bars.pitch, (0.000127 * 1024) / 0.003, 1e-9);
  close(bars.start, 512 % bars.pitch, 1e-9);
  assert.equal(bars.film, false);
  assert.equal(gridBars({ ...grid, config: { film: 'holey' } }).film, true);
});

test('stage bar: button texts, input texts and typed values', () => {
  const cases = [
    ['x', 0.001, '1.000 mm', '1.0000'],
    ['z', 0.03183, '31.830 mm', '31.8300'],
    ['tilt', (52 * Math.PI) / 180, '52.0°', '52.00'],
    ['rotation', -Math.PI / 2, '-90.0°', '-90.00'],
    ['y', null, '—', ''],
  ];
  for (const [axis, si, button, input] of cases) {
    assert.equal(axisText(axis, si), button, axis);
    assert.equal(axisInputText(axis, si), input, axis);
  }
  close(parseAxisInput('x', ' 1.5 '), 0.0015);
  close(parseAxisInput('tilt', '90'), Math.PI / 2);
  for (const bad of ['', '  ', 'abc', 'Infinity', '1e999']) assert.equal(parseAxisInput('x', bad), null, bad);
  assert.deepEqual(tiltLimits({ tilt_range: [-0.6632251157578452, 1.5760323145508794] }), ['-38.0', '90.3']);
  assert.equal(tiltLimits({}), null);
});

test('dial: clockwise from the top, 0..2π; the hand modulo 360', () => {
  close(dialRotation(0, -10), 0);
  close(dialRotation(10, 0), Math.PI / 2);
  close(dialRotation(0, 10), Math.PI);
  close(dialRotation(-10, 0), (3 * Math.PI) / 2);
  close(dialDegrees(-Math.PI / 2), 270, 1e-9);
  close(dialDegrees(3 * Math.PI), 180, 1e-9);
});

test('one sender merges fields, newest wins', () => {
  assert.deepEqual(mergeMove(null, { x: 1 }), { x: 1 });
  assert.deepEqual(mergeMove({ x: 1, tilt: 0.1 }, { tilt: 0.2 }), { x: 1, tilt: 0.2 });
});

test('joystick: up raises the sample, quadratic in the deflection', () => {
  close(joystickStep(1, 200), -20e-6);
  close(joystickStep(-1, 200), 20e-6);
  close(joystickStep(0.5, 2000), -50e-6);
  assert.equal(joystickStep(0, 200), null);
});

test('state parts compare equal whatever the member order', () => {
  const a = { grid1: { mesh: 200, film: 'holey', load: 'cells' }, grid2: { mesh: 400, film: 'none', load: 'empty' } };
  const b = { grid2: { film: 'none', load: 'empty', mesh: 400 }, grid1: { film: 'holey', load: 'cells', mesh: 200 } };
  assert.equal(stableJson(a), stableJson(b));
  assert.notEqual(stableJson(a), stableJson({ ...b, grid1: { ...b.grid1, mesh: 300 } }));
  assert.equal(stableJson(undefined), 'null');
});

test('the scene key ignores what the chamber does not show', () => {
  const state = {
    specimen: { x: 0, y: 0, z: 0, tilt: 0, rotation: 0, pretilt: 0 },
    electron: { horizontal_field_width: 2e-4, dwell_time: 1e-7 },
    systems: { shield_in: true, shield_temperature: -188.9, vacuum: 'pumped', chamber_pressure: 2e-4 },
    gis: [{ inserted: false }],
    manipulator: { tip: [0.01, 0.006, 0.008] },
  };
  const key = sceneKey(state);
  const same = [
    { electron: { horizontal_field_width: 2e-4, dwell_time: 3e-7 } },
    { systems: { ...state.systems, shield_temperature: -188.8, chamber_pressure: 3e-4 } },
  ];
  for (const change of same) assert.equal(sceneKey({ ...state, ...change }), key, JSON.stringify(change));
  const differs = [
    { specimen: { ...state.specimen, x: 1e-6 } },
    { electron: { horizontal_field_width: 1e-4 } },
    { systems: { ...state.systems, vacuum: 'venting' } },
    { systems: { ...state.systems, shield_temperature: 20 } },
    { gis: [{ inserted: true }] },
    { manipulator: { tip: [0.01, 0.006, 0.007] } },
  ];
  for (const change of differs) assert.notEqual(sceneKey({ ...state, ...change }), key, JSON.stringify(change));
});
