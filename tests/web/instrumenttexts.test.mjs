// The texts of the gas, needle, ground-truth, replay, system and machine tabs, without a
// browser: set-points, coatings, where the needle tip lies in a view, thicknesses, log lines,
// recording names, pressures and the custom machine.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  coatingsText, customMachine, fieldText, gasTemperatureText, heatText, layerThickness, loadText, logLine, machineForm,
  pressureText, sessionName, setpointOptions, stepLog, thinnestText, tipOffsets, truthText,
} from '../../app/web/src/tabs/instrumenttexts.js';

const DEG = Math.PI / 180;

test('set-points run from 25 °C in steps of 5 to the working temperature + 25, with it marked', () => {
  const options = setpointOptions(42);
  assert.deepEqual(options.map(([v]) => v), [25, 30, 35, 40, 42, 45, 50, 55, 60, 65]);
  assert.deepEqual(options.filter(([, text]) => text.includes('（常用）')), [[42, '42 °C（常用）']]);
  assert.deepEqual(setpointOptions(40).map(([v]) => v), [25, 30, 35, 40, 45, 50, 55, 60, 65]);
  assert.deepEqual(setpointOptions(null), []);
});

test('gas rows: heat, temperature and flux', () => {
  assert.equal(heatText({ heat: 'heating', heat_progress: 0.456 }), '加热中 46%');
  assert.equal(heatText({ heat: 'warm' }), '已热');
  assert.equal(gasTemperatureText({ heat: 'cold', temperature: 22, flux: 0.3 }), '22.0 °C');
  assert.equal(gasTemperatureText({ heat: 'warm', temperature: 40.04, flux: 1 }), '40.0 °C · 出气 100%');
});

test('coatings: µm from 1 µm, nm below, and the precursor sentence', () => {
  assert.equal(coatingsText([], 0), '无');
  assert.equal(coatingsText([['platinum_sputter', 1.5e-6], ['carbon', 2.34e-8]], 0), '金属 Pt 1.50 µm，C 23.4 nm');
  assert.equal(coatingsText([['pt_precursor', 5e-7]], 0.25),
    'GIS Pt 前驱体 500.0 nm。最上层 Pt 前驱体已被束固化 25%（刚喷完发亮，成像/离子束扫描后逐渐变暗）');
});

test('needle in a view: inside, or outside naming the side and the distance past the edge', () => {
  // A 100 µm wide field: half width 50 µm.
  assert.equal(fieldText(30e-6, 0, 50e-6, 0.66), '视场内');
  assert.equal(fieldText(80e-6, 0, 50e-6, 0.66), '视场外（右 30 µm）');
  assert.equal(fieldText(-80e-6, 50e-6, 50e-6, 0.5), '视场外（左 30 µm、上 25 µm）');
  assert.equal(fieldText(0, -40e-6, 50e-6, undefined), '视场外（下 7 µm）');
  const state = {
    manipulator: { tip: [1e-5, 2e-5, 3e-5] },
    electron: { image_offset: [1e-6, 0] },
    ion: { image_offset: [0, 1e-6] },
    machine: { column_angle: 52 * DEG },
  };
  const { sem, fib } = tipOffsets(state);
  assert.deepEqual(sem, [9e-6, 2e-5]);
  assert.ok(Math.abs(fib[1] - (2e-5 * Math.cos(52 * DEG) + 3e-5 * Math.sin(52 * DEG) - 1e-6)) < 1e-15);
});

test('the lift-out load line', () => {
  const load = { mass: 1.234e-15, weight: 1.21e-14, force_capacity: 2e-6, moment_capacity: 3e-11, force: 0, moment: 0, swung: 0 };
  assert.equal(loadText(load), '块质量 1.23 pg，重 1.2e-14 N｜焊点能承受拉力 2.0e-6 N、弯矩 3.0e-11 N·m');
  assert.match(loadText({ ...load, force: 1e-7, moment: 2e-12, swung: 10 * DEG }),
    /｜上次放下受力 1\.0e-7 N、弯矩 2\.0e-12 N·m｜已绕焊点转 10\.0°（转多了焊点会裂开）$/);
  assert.equal(loadText(null), '');
});

test('ground truth: thicknesses at the end of the reading, a missing distance, the thinnest kind', () => {
  assert.equal(layerThickness(19.995e-6), '≥ 20 µm（到读数下限）');
  assert.equal(layerThickness(2.5e-6), '2.50 µm');
  assert.equal(layerThickness(2.5e-7), '250 nm');
  const column = { sample_distance: null, working_distance: 0.004, astigmatism: 1e-6, image_offset: [0, 0] };
  const text = truthText({ electron: column, ion: column, specimen: { z: -1.5e-6 }, centre_layers: [] });
  assert.match(text, /^SEM {2}样品距 — mm {2}离焦 — µm {2}像散 1\.0 µm {2}落点偏移 \(0\.00, 0\.00\) µm$/m);
  assert.match(text, /样品高度 -1\.5 µm（相对共心点）/);
  assert.match(text, /20 µm 内）：无$/);
  assert.equal(thinnestText(null), '中心十字处最薄方向厚度：十字下没有样品');
  assert.equal(thinnestText({ material: 'cytoplasm', thickness: 2e-7, tilt_from_normal: 85 * DEG }),
    '中心十字处最薄方向厚度（薄片厚度）：细胞质 200 nm（最薄方向偏离样品法向 85°，接近竖直的片）');
  assert.match(thinnestText({ material: 'ice', thickness: 19.995e-6, tilt_from_normal: 0.1 }), /冰 ≥ 20 µm（.*接近平躺的片）$/);
  assert.match(thinnestText({ material: 'x', thickness: 1e-6, tilt_from_normal: 45 * DEG }), /x 1\.00 µm（.*45°，斜的片）$/);
});

test('replay log lines and the step marks', () => {
  const ops = [
    { t: 3.4, op: { op: 'move_stage', x: 0 } },
    { t: 12, op: { op: 'start_patterning', patterns: [{}, {}] }, touch: true },
    { t: 130, op: { op: 'set_gas', gas: 'pt_dep', update: {} }, error: '<b>no</b>' },
    { t: 131, op: { op: 'auto_thing' } },
  ];
  assert.equal(logLine(ops[0]), '    3 s  移台');
  assert.equal(logLine(ops[1]), '   12 s  开始加工 ×2  ⚠ 碰撞报警');
  assert.equal(logLine(ops[2]), '  130 s  GIS pt_dep  ✗ <b>no</b>');
  assert.equal(logLine(ops[3]), '  131 s  auto_thing');
  assert.deepEqual(stepLog(ops, 2).split('\n').map((l) => l.slice(0, 5)), ['● 1. ', '● 2. ', '○ 3. ', '○ 4. ']);
  assert.equal(sessionName(new Date(Date.UTC(2026, 0, 2, 3, 4, 5))), 'session-20260102030405');
});

test('pressures, and the machine form read back as a custom machine', () => {
  assert.equal(pressureText(2.5e-4), '2.5×10^-4 Pa');
  assert.equal(pressureText(1e5), '1.0×10^+5 Pa');
  assert.equal(pressureText(null), '— Pa');
  const machine = { preset: 'x', column_angle: 52 * DEG, sem_wd: 0.004, fib_wd: 0.0165, ion_source: 'gallium', tilt_range: [-10 * DEG, 60 * DEG] };
  const form = machineForm(machine);
  assert.deepEqual(form, { angle: '52.0', sem_wd: '4.00', fib_wd: '16.50', ion_source: 'gallium', tilt_min: '-10.0', tilt_max: '60.0' });
  const back = customMachine(form);
  assert.equal(back.preset, 'custom');
  for (const key of ['column_angle', 'sem_wd', 'fib_wd']) assert.ok(Math.abs(back[key] - machine[key]) < 1e-12, key);
  assert.ok(Math.abs(back.tilt_range[1] - 60 * DEG) < 1e-12);
});
