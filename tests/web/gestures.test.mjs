// Pointer gestures and the keyboard on the image views without a browser: which gesture a press starts, the
// operations a batch of deltas sends, the needle's gap readout and the measuring labels.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  addDeltas, addDrag, centringDeltas, emptyDeltas, fieldToScreen, gapReadout, gestureMode, hasDeltas, keyReadout, measureLabel,
  planSends, screenToField, tiltFactor, viewKeyAction, wheelFactor, zRepeatStep,
} from '../../app/web/src/views/gestures.js';
import { createThrottle } from '../../app/web/src/announce.js';

test('a press picks its gesture: Alt > Ctrl/⌘ > Z strip > Shift or right button > pan', () => {
  const base = { altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, button: 0, x: 100, viewWidth: 500, needleActive: true };
  const cases = [
    [{}, 'pan'],
    [{ button: 2 }, 'focus'],
    [{ shiftKey: true }, 'focus'],
    [{ altKey: true, ctrlKey: true, shiftKey: true }, 'stig'],
    [{ ctrlKey: true, x: 480, shiftKey: true }, 'shift'],
    [{ metaKey: true }, 'shift'],
    [{ x: 428, shiftKey: true }, 'needleZ'],
    [{ x: 427 }, 'pan'],
    [{ x: 480, needleActive: false }, 'pan'],
    [{ x: 480, button: 2 }, 'focus'],
  ];
  for (const [change, mode] of cases) assert.equal(gestureMode({ ...base, ...change }), mode, JSON.stringify(change));
});

const DEG = Math.PI / 180;
const state = {
  stage: { x: 0, y: 0, z: 0.03, tilt: 20 * DEG, rotation: 0 },
  machine: { column_angle: 52 * DEG },
  electron: { horizontal_field_width: 1e-4, working_distance: 0.004, stigmator: [0.1, -0.2], beam_shift: [1e-6, 2e-6] },
  ion: { horizontal_field_width: 2e-4, working_distance: 0.0165, stigmator: [0, 0], beam_shift: [0, 0] },
};
const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 1e-12 * Math.max(1, Math.abs(b)), `${what}: ${a} != ${b}`);

test('one batch sends stigmator, shift, needle Z, travel, focus and field width in that order', () => {
  const d = emptyDeltas();
  addDrag(d, 'stig', 10, 5);
  addDrag(d, 'shift', 4, -2);
  addDrag(d, 'focus', 20, 99);
  addDrag(d, 'pan', 30, 40);
  d.dz = 8;
  d.factor = wheelFactor(1, 100);
  assert.ok(hasDeltas(d));
  const steps = planSends(state, 'electron', d, { cssWidth: 500, canvasWidth: 1000, needleActive: true });
  const scale = 1e-4 / 500;
  assert.deepEqual(steps.map((s) => [s.op.op, s.tolerant]), [
    ['set_beam', false], ['set_beam', false], ['needle_move', true], ['needle_move', false], ['set_focus', false], ['set_field_width', false],
  ]);
  const [stig, shift, z, travel, focus, field] = steps.map((s) => s.op);
  near(stig.update.stigmator[0], 0.1 + 10 * 2e-4, 'stig x');
  near(stig.update.stigmator[1], -0.2 - 5 * 2e-4, 'stig y');
  near(shift.update.beam_shift[0], 1e-6 - 4 * scale, 'shift x');
  near(shift.update.beam_shift[1], 2e-6 - 2 * scale, 'shift y');
  assert.deepEqual(z, { op: 'needle_move', relative: true, z: -8 * scale });
  // On the SEM view a vertical drag moves the needle along chamber y only.
  assert.deepEqual(travel, { op: 'needle_move', relative: true, x: 30 * scale, y: -40 * scale, z: -0 });
  near(focus.working_distance, 0.004 + 20 * scale * 0.5 * 3, 'focus');
  near(field.horizontal_field_width, 1e-4 * Math.exp(0.15), 'field width');
  assert.deepEqual(planSends(state, 'electron', emptyDeltas(), { cssWidth: 500, canvasWidth: 500 }), []);
});

test('a vertical drag moves the stage by the travel over the foreshortening of each view', () => {
  const d = { ...emptyDeltas(), dy: 100 };
  const sem = planSends(state, 'electron', d, { cssWidth: 500, canvasWidth: 500, needleActive: false })[0].op;
  near(sem.y, (-100 * (1e-4 / 500)) / Math.cos(20 * DEG), 'SEM y');
  assert.equal(sem.op, 'move_stage');
  assert.equal(sem.relative, true);
  const fib = planSends(state, 'ion', d, { cssWidth: 500, canvasWidth: 500, needleActive: false })[0].op;
  near(fib.y, (-100 * (2e-4 / 500)) / Math.cos(32 * DEG), 'FIB y');
  // Without needle dragging the needle's height step is dropped.
  assert.deepEqual(planSends(state, 'ion', { ...emptyDeltas(), dz: 5 }, { cssWidth: 500, canvasWidth: 500, needleActive: false }), []);
  // The needle on the FIB view follows the column's axes.
  const needle = planSends(state, 'ion', d, { cssWidth: 500, canvasWidth: 500, needleActive: true })[0].op;
  near(needle.y, -100 * (2e-4 / 500) * Math.cos(52 * DEG), 'needle y');
  near(needle.z, -100 * (2e-4 / 500) * Math.sin(52 * DEG), 'needle z');
});

test('zooming keeps the field width within 1e-7 m and 3 mm', () => {
  const plan = (factor, hfw) => planSends({ ...state, ion: { ...state.ion, horizontal_field_width: hfw } }, 'ion',
    { ...emptyDeltas(), factor }, { cssWidth: 500, canvasWidth: 500 })[0].op.horizontal_field_width;
  assert.equal(plan(wheelFactor(1, -5000), 2e-7), 1e-7);
  assert.equal(plan(wheelFactor(1, 5000), 1e-3), 0.003);
  near(plan(0.5, 1e-4), 5e-5, 'half');
});

test('double click centring, and the Z repeat growing with the square of the offset', () => {
  assert.deepEqual(centringDeltas(100, 50, 400, 300), [100, 100]);
  assert.equal(zRepeatStep(0), 0);
  near(zRepeatStep(20), 4, 'down');
  near(zRepeatStep(-40), -16, 'up');
});

test('the gap readout writes the clearance and its kind', () => {
  const cases = [
    [{ clearance: null, touch: false }, '下方 2 mm 内无样品', 'plain'],
    [{ clearance: null, touch: true }, '接触！Touch Alarm', 'touch'],
    [{ clearance: 2.5e-4, touch: false }, '离表面 250 µm', 'plain'],
    [{ clearance: 5.25e-6, touch: false }, '离表面 5.3 µm', 'close'],
    [{ clearance: 1.2e-5, touch: false }, '离表面 12.0 µm', 'plain'],
    [{ clearance: 4e-7, touch: false }, '离表面 400 nm', 'near'],
    [{ clearance: 0, touch: true }, '接触！Touch Alarm · 离表面 0 nm', 'touch'],
  ];
  for (const [m, text, kind] of cases) assert.deepEqual(gapReadout(m), { text, kind }, JSON.stringify(m));
  assert.deepEqual(gapReadout(undefined), { text: '下方 2 mm 内无样品', kind: 'plain' });
});

test('measurements keep their field length when the field width changes', () => {
  const scale1 = 1e-6;
  const a = screenToField(100, 100, 400, 200, scale1);
  const b = screenToField(300, 100, 400, 200, scale1);
  near(a.x, -100e-6, 'a.x');
  assert.equal(a.y, 0);
  const line = { kind: 'line', a, b };
  assert.equal(measureLabel(line, 1), '200.00 µm · 0.0°');
  // Zoomed in twice: the same points are twice as far apart on screen, the label is unchanged.
  const sa = fieldToScreen(a, 400, 200, scale1 / 2);
  const sb = fieldToScreen(b, 400, 200, scale1 / 2);
  near(sb.x - sa.x, 400, 'zoomed distance');
  assert.equal(measureLabel(line, 1), '200.00 µm · 0.0°');
  const box = { kind: 'box', a: { x: 0, y: 0 }, b: { x: 2e-6, y: -3e-6 } };
  assert.equal(measureLabel(box, 1), '2.00 µm × 3.00 µm · 6.00 µm²');
  assert.equal(measureLabel({ kind: 'box', a: { x: 0, y: 0 }, b: { x: 5e-7, y: 2e-7 } }, 1), '500 nm × 200 nm · 100000 nm²');
  assert.equal(measureLabel({ kind: 'line', a: { x: 0, y: 0 }, b: { x: 0, y: 2e-3 } }, 1), '2.000 mm · 90.0°');
  // Tilt correction divides Y by sin(surface angle), never by less than 0.05.
  assert.equal(tiltFactor(false, { surface_angle: 0.3 }), 1);
  near(tiltFactor(true, { surface_angle: Math.PI / 6 }), 2, '30°');
  assert.equal(tiltFactor(true, { surface_angle: 0 }), 20);
  assert.equal(tiltFactor(true, {}), 1);
  assert.equal(measureLabel({ kind: 'line', a: { x: 0, y: 0 }, b: { x: 0, y: 1e-6 } }, 2), '2.00 µm · 90.0°');
});

// The ops one key sends on a 500-pixel SEM view of the state above.
function keyOps(key, mods = {}, options = {}) {
  const action = viewKeyAction({ key, ...mods }, 500, options);
  if (action?.kind !== 'deltas') return action;
  const d = emptyDeltas();
  addDeltas(d, action.deltas);
  return { readout: action.readout, ops: planSends(state, 'electron', d, { cssWidth: 500, canvasWidth: 500, needleActive: options.needleActive }).map((s) => s.op) };
}

test('keys on a view send what the same modifier drags send; the arrows move the field their way', () => {
  const scale = 1e-4 / 500;
  const stage = keyOps('ArrowRight');
  assert.equal(stage.readout, 'stage');
  // The field moves right: the image slides left, as a drag to the left by a tenth of the width.
  near(stage.ops[0].x, -50 * scale, 'stage x');
  assert.deepEqual(stage.ops.map((op) => op.op), ['move_stage']);
  const upwardDrag = emptyDeltas();
  addDrag(upwardDrag, 'pan', 0, -50);
  assert.deepEqual(keyOps('ArrowDown').ops, planSends(state, 'electron', upwardDrag, { cssWidth: 500, canvasWidth: 500 }).map((s) => s.op));

  near(keyOps('ArrowLeft', { shiftKey: true }).ops[0].working_distance, 0.004 - 10 * scale * 3, 'focus');
  assert.equal(keyOps('ArrowUp', { shiftKey: true }), null);
  near(keyOps('ArrowUp', { altKey: true }).ops[0].update.stigmator[1], -0.2 + 10 * 2e-4, 'stigmator y');
  near(keyOps('ArrowRight', { ctrlKey: true }).ops[0].update.beam_shift[0], 1e-6 - 10 * scale, 'beam shift x');
  near(keyOps('+').ops[0].horizontal_field_width, 1e-4 / 1.25, 'zoom in');
  near(keyOps('-').ops[0].horizontal_field_width, 1e-4 * 1.25, 'zoom out');
  assert.equal(keyOps('PageUp'), null);
  assert.deepEqual(keyOps('PageUp', {}, { needleActive: true }).ops, [{ op: 'needle_move', relative: true, z: 10 * scale }]);
  assert.equal(keyOps('ArrowLeft', {}, { needleActive: true }).ops[0].op, 'needle_move');
  assert.equal(keyOps('a'), null);
  assert.equal(keyOps('+', { ctrlKey: true }), null);
});

test('the marker: shown and hidden by ".", moved by the arrows while shown, centred by Enter', () => {
  assert.deepEqual(viewKeyAction({ key: '.' }, 500), { kind: 'mark' });
  assert.equal(viewKeyAction({ key: 'Enter' }, 500), null);
  assert.equal(viewKeyAction({ key: 'Escape' }, 500), null);
  const marking = { marking: true };
  assert.deepEqual(viewKeyAction({ key: 'ArrowLeft' }, 500, marking), { kind: 'marker', step: [-25, 0] });
  assert.equal(viewKeyAction({ key: 'ArrowLeft', shiftKey: true }, 500, marking).readout, 'focus');
  assert.deepEqual(viewKeyAction({ key: 'Enter' }, 500, marking), { kind: 'centre' });
  assert.deepEqual(viewKeyAction({ key: 'Escape' }, 500, marking), { kind: 'mark' });
});

test('the readouts a key announces', () => {
  assert.equal(keyReadout('focus', state, 'electron'), '工作距离 4.0000 mm');
  assert.equal(keyReadout('field', state, 'ion'), '视场宽度 200.0 µm');
  assert.equal(keyReadout('stigmator', state, 'electron'), '消像散 X 0.1000，Y -0.2000');
  assert.equal(keyReadout('stage', { stage: { x: 1e-3, y: -2e-5 } }, 'ion'), '载台 X 1.0000 mm，Y -20.000 µm');
  assert.equal(keyReadout('needle', {}, 'ion'), '针尖 X —，Y —，Z —');
});

test('announcements: at most one a gap, the newest waiting text wins, empty texts are not said', () => {
  let now = 0;
  const timers = [];
  const said = [];
  const say = createThrottle((text) => said.push([now, text]), { gap: 1000, now: () => now, later: (fn, ms) => timers.push([now + ms, fn]) });
  say('a');
  now = 200;
  say('b');
  say('');
  now = 300;
  say('c');
  assert.deepEqual(said, [[0, 'a']]);
  assert.equal(timers.length, 1);
  now = timers[0][0];
  timers.shift()[1]();
  assert.deepEqual(said, [[0, 'a'], [1000, 'c']]);
  now = 2500;
  say('d');
  assert.deepEqual(said.at(-1), [2500, 'd']);
  assert.equal(timers.length, 0);
});
