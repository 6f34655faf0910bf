// Pattern logic without a browser: outlines and faces, drawing and resizing, the lamella
// template, the wire and saved forms, clip polygons, time and size texts, the estimate's colours
// and warnings, and the pattern store's estimates, suggestions and milling.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEEPER_TEXT, NOT_MILLED_TEXT, SHALLOWER_TEXT, THROUGH_TEXT,
  cleanGroup, clipPolygons, cycledSelection, densityCell, keyChange, keyDraft, directionChange, drawnPattern, drawnSizeValid, estimatePieces, face, handles,
  listSizeText, nearestDirection, outline, polishPair, resized, resultCell, roughPair, sizeLabel, sizeText, stoppedPieces,
  stoppedText, timeText,
  totalText, wellFormedPattern, wireForm,
} from '../../app/web/src/patterns/patterns.js';
import { EMPTY_TEXT, POLISH_REFUSED, STOP_TEXT, createPatternStore } from '../../app/web/src/patterns/patternstore.js';

const near = (a, b, what, tol = 1e-12) => assert.ok(Math.abs(a - b) <= tol, `${what}: ${a} != ${b}`);
const nearPoint = (p, q, what) => {
  near(p[0], q[0], `${what} x`);
  near(p[1], q[1], `${what} y`);
};

test('outline corners in order; a cross-section drawn upwards faces up', () => {
  const p = { shape: 'rectangle', centre: [1e-6, 2e-6], size: [4e-6, 2e-6], rotation: 0 };
  assert.deepEqual(outline(p), [[-1e-6, 1e-6], [3e-6, 1e-6], [3e-6, 3e-6], [-1e-6, 3e-6]]);
  const down = drawnPattern('regular_cross_section', [0, 0], [4e-6, -2e-6]);
  assert.equal(down.rotation, 0);
  near(Math.max(...face(down).map(([, y]) => y)), -2e-6, 'downward face');
  const up = drawnPattern('regular_cross_section', [0, 0], [4e-6, 2e-6]);
  assert.equal(up.rotation, Math.PI);
  assert.deepEqual(up.size, [4e-6, 2e-6]);
  for (const [x, y] of face(up)) near(y, 2e-6, 'upward face on the upper edge', 1e-18);
  // A rectangle drawn upwards keeps rotation 0.
  assert.equal(drawnPattern('rectangle', [0, 0], [4e-6, 2e-6]).rotation, 0);
});

test('drawn shapes: line, circle, and zero sizes never added', () => {
  const line = drawnPattern('line', [0, 0], [3e-6, 4e-6]);
  assert.deepEqual(line.centre, [1.5e-6, 2e-6]);
  near(line.size[0], 5e-6, 'length');
  near(line.rotation, Math.atan2(4, 3), 'angle');
  const circle = drawnPattern('circle', [1e-6, 1e-6], [4e-6, 5e-6]);
  assert.deepEqual(circle.centre, [1e-6, 1e-6]);
  near(circle.size[0], 10e-6, 'diameter');
  for (const [tool, to, ok] of [
    ['rectangle', [5e-6, 0], false], // a horizontal drag has no height
    ['cleaning_cross_section', [5e-6, 0], false],
    ['rectangle', [0, 5e-6], false],
    ['rectangle', [5e-6, 1e-9], true],
    ['line', [0, 0], false],
    ['line', [5e-6, 0], true],
    ['circle', [0, 0], false],
  ]) {
    assert.equal(drawnSizeValid(drawnPattern(tool, [0, 0], to)), ok, `${tool} to ${to}`);
  }
});

test('handles resize about the opposite corner and never to a zero size', () => {
  const start = { shape: 'rectangle', centre: [0, 0], size: [4e-6, 2e-6], rotation: Math.PI / 2 };
  // Rotated a quarter: the pattern's x runs up the screen. Corner "1,1" is at field (-1e-6, 2e-6).
  const corners = Object.fromEntries(handles(start));
  nearPoint(corners['1,1'], [-1e-6, 2e-6], 'corner');
  const fixed = corners['-1,-1'];
  const changed = resized(start, '1,1', [-3e-6, 4e-6], 1e-8);
  near(changed.size[0], 6e-6, 'width');
  near(changed.size[1], 4e-6, 'height');
  nearPoint(changed.centre, [(fixed[0] - 3e-6) / 2, (fixed[1] + 4e-6) / 2], 'centre midway');
  // An edge handle of a line changes only the length.
  const line = { shape: 'line', centre: [0, 0], size: [4e-6, 0], rotation: 0 };
  const longer = resized(line, '1,0', [6e-6, 3e-6], 1e-8);
  near(longer.size[0], 8e-6, 'line length');
  assert.equal(longer.size[1], 0);
  nearPoint(longer.centre, [2e-6, 0], 'line centre');
  // Dragged onto the fixed corner: the smallest size, not zero.
  const collapsed = resized(start, '1,1', fixed, 1e-8);
  assert.deepEqual(collapsed.size, [1e-8, 1e-8]);
  const circle = { shape: 'circle', centre: [0, 0], size: [4e-6, 0], rotation: 0 };
  near(resized(circle, 'r', [3e-6, 4e-6], 1e-8).size[0], 10e-6, 'rim');
  assert.deepEqual(resized(circle, 'r', [0, 0], 1e-8).size, [1e-8, 0]);
});

test('lamella template: rough faces look at the lamella; polish boxes reach the target', () => {
  const settings = { target: 2e-7, roughGap: 1e-6, boxHeight: 6e-6 };
  const [upper, lower] = roughPair({ centre: [1e-6, 2e-6], width: 1e-5 }, settings);
  assert.equal(upper.shape, 'regular_cross_section');
  near(upper.centre[1], 2e-6 + 0.5e-6 + 3e-6, 'upper centre');
  near(lower.centre[1], 2e-6 - 0.5e-6 - 3e-6, 'lower centre');
  assert.deepEqual([upper.rotation, lower.rotation], [0, Math.PI]);
  // Each face lies on the gap's edge.
  for (const [y] of face(upper).map(([, fy]) => [fy])) near(y, 2e-6 + 0.5e-6, 'upper face', 1e-18);
  for (const [y] of face(lower).map(([, fy]) => [fy])) near(y, 2e-6 - 0.5e-6, 'lower face', 1e-18);
  const polish = polishPair({ centre: [0, 0], width: 1e-5 }, settings);
  for (const p of polish) {
    assert.equal(p.shape, 'cleaning_cross_section');
    near(p.size[1], 7e-7, 'polish height');
  }
  // Inner edges 100 nm from the centre line.
  near(Math.min(...outline(polish[0]).map(([, y]) => y)), 1e-7, 'upper inner edge', 1e-18);
  near(Math.max(...outline(polish[1]).map(([, y]) => y)), -1e-7, 'lower inner edge', 1e-18);
  assert.equal(polishPair({ centre: [0, 0], width: 1e-5 }, { roughGap: 2e-7, target: 1e-6 }), null);
});

test('wire form carries gas null and nulls for unset values; saved groups keep only well-formed patterns', () => {
  const p = { id: 4, shape: 'line', centre: [0, 1e-6], size: [5e-6, 0], rotation: 0.5, application: 'si', depth: 1e-6, refresh_time: 0 };
  assert.deepEqual(wireForm(p), {
    shape: 'line', centre: [0, 1e-6], size: [5e-6, 0], rotation: 0.5, application: 'si', depth: 1e-6, gas: null,
    dwell_time: null, overlap: null, refresh_time: 0,
  });
  const good = { shape: 'rectangle', centre: [0, 0], size: [1e-5, 2e-6], rotation: 0, application: 'si', depth: 2e-6, dwell_time: null, overlap: 0.5, refresh_time: 0, extra: '<script>' };
  const bad = [
    { ...good, shape: 'hexagon' },
    { ...good, size: [1e-5, 0] },
    { ...good, size: [1e-5] },
    { ...good, centre: [0, 'a'] },
    { ...good, depth: 0 },
    { ...good, dwell_time: -1 },
    { ...good, refresh_time: null },
    { ...good, application: 3 },
    null,
    'junk',
  ];
  assert.ok(wellFormedPattern(good));
  for (const b of bad) assert.equal(wellFormedPattern(b), false, JSON.stringify(b));
  const kept = cleanGroup([good, ...bad]);
  assert.equal(kept.length, 1);
  assert.equal('extra' in kept[0], false);
  assert.equal(cleanGroup(bad), null);
  assert.equal(cleanGroup({ length: 1 }), null);
});

test('clip polygons in view pixels: 24 rim points, a widened line, four corners', () => {
  const view = { width: 200, height: 100, scale: 1e-7 };
  const [circle, line, box] = clipPolygons([
    { shape: 'circle', centre: [0, 0], size: [2e-6, 0], rotation: 0 },
    { shape: 'line', centre: [0, 0], size: [2e-6, 0], rotation: 0 },
    { shape: 'rectangle', centre: [0, 0], size: [2e-6, 1e-6], rotation: 0 },
  ], view);
  assert.equal(circle.length, 24);
  nearPoint(circle[0], [110, 50], 'rim at 0°');
  nearPoint(circle[6], [100, 40], 'rim at 90°');
  assert.deepEqual(line, [[90, 48.5], [110, 48.5], [110, 51.5], [90, 51.5]]);
  assert.deepEqual(box, [[90, 55], [110, 55], [110, 45], [90, 45]]);
  // At a coarse scale the line is widened by 1e-9 m instead.
  const fine = clipPolygons([{ shape: 'line', centre: [0, 0], size: [2e-6, 0], rotation: 0 }], { ...view, scale: 1e-10 })[0];
  near(fine[2][1] - fine[1][1], 20, 'widened by 10 px each way', 1e-9);
});

test('time, size and list texts', () => {
  for (const [s, text] of [
    [7200, '2.0 h'], [3600, '1.0 h'], [125.4, '2 min 5 s'], [60, '1 min 0 s'], [59.96, '60.0 s'], [3.25, '3.3 s'],
    [1, '1.0 s'], [0.0125, '12.5 ms'], [0.001, '1.0 ms'], [4e-5, '40 µs'], [null, '—'],
  ]) {
    assert.equal(timeText(s), text, String(s));
  }
  for (const [m, text] of [[1.25e-5, '12.5 µm'], [1e-5, '10 µm'], [2.256e-6, '2.26 µm'], [1e-6, '1 µm'], [7e-7, '700 nm']]) {
    assert.equal(sizeText(m), text, String(m));
  }
  const rect = { shape: 'rectangle', size: [1e-5, 7e-7], depth: 2e-6 };
  assert.equal(sizeLabel(rect, null), '10 µm × 700 nm · Z 2 µm');
  assert.equal(sizeLabel({ shape: 'circle', size: [5e-6, 0], depth: 1e-6 }, { seconds: 90 }), '⌀ 5 µm · Z 1 µm · 1 min 30 s');
  assert.equal(listSizeText({ shape: 'circle', size: [5e-6, 0] }), '⌀5.00');
  assert.equal(listSizeText({ shape: 'rectangle', size: [1e-5, 2e-6] }), '10.00×2.00');
  assert.equal(totalText(2, [{ seconds: 30 }, { seconds: 45 }]), '合计 2 个图形，1 min 15 s（串行）');
});

test('current-density colours of deposition estimates; milling is plain', () => {
  const file = { current_density: [2, 10] };
  const deposit = (d) => densityCell({ current_density: d, deposition_efficiency: 0.8 }, file);
  assert.deepEqual(deposit(25), { text: '25.0 pA/µm²', colour: 'red' });
  assert.deepEqual(deposit(12), { text: '12.0 pA/µm²', colour: 'amber' });
  assert.deepEqual(deposit(0.4), { text: '0.4 pA/µm²', colour: 'amber' });
  assert.deepEqual(deposit(5), { text: '5.0 pA/µm²', colour: 'green' });
  assert.deepEqual(deposit(0.05), { text: '0.050 pA/µm²', colour: 'amber' });
  // A zero-area pattern's infinite density arrives as null.
  assert.deepEqual(deposit(null), { text: '— pA/µm²', colour: 'red' });
  assert.equal(densityCell({ current_density: 25, deposition_efficiency: null }, null).colour, '');
  // Without a file range the default 2–10 holds.
  assert.equal(densityCell({ current_density: 15, deposition_efficiency: 0.5 }, { current_density: null }).colour, 'amber');
});

test('depth and grazing warnings, deposition results, the estimate line', () => {
  const file = { name: 'Si', volume_per_dose: 0.35 };
  const pattern = { depth: 2e-6 };
  const [deep] = resultCell({ result_depth: 3.2e-6, deposition_efficiency: null }, pattern, file, Math.PI / 2);
  assert.deepEqual(deep, { text: '深 3.20 µm', colour: 'amber' });
  assert.equal(resultCell({ result_depth: 3.2e-6 }, pattern, null, Math.PI / 2)[0].colour, '', 'no file, no warning');
  assert.equal(resultCell({ result_depth: 2e-6 }, pattern, file, Math.PI / 2)[0].colour, '');
  const grazing = resultCell({ result_depth: 3e-6 }, { depth: 3e-6 }, file, 0.5);
  assert.deepEqual(grazing[1], { text: '（垂直约 1.44 µm）', colour: 'amber' });
  assert.equal(resultCell({ result_depth: 3e-6 }, { depth: 3e-6 }, file, 0.7)[1].colour, 'muted');
  assert.deepEqual(resultCell({ result_depth: -5e-8, deposition_efficiency: 0 }, pattern, file, 1), [{ text: '会铣掉 50 nm', colour: 'red' }]);
  assert.deepEqual(resultCell({ result_depth: 4e-7, deposition_efficiency: 0.2 }, pattern, file, 1), [{ text: '长 400 nm', colour: '' }]);
  assert.deepEqual(resultCell(null, pattern, file, 1), []);
  // A dose not used up at the planner's limit reads as a cut through, never as a depth; a depth
  // well past Z says why.
  assert.deepEqual(resultCell({ result_depth: 2e-4 }, { depth: 2.8e-5 }, file, 0.26), [{ text: THROUGH_TEXT, colour: 'amber' }]);
  const past = resultCell({ result_depth: 6.458e-5 }, { depth: 2.8e-5 }, file, 0.26);
  assert.deepEqual(past.map((p) => p.colour), ['amber', 'muted', 'muted']);
  assert.equal(past[2].text, ` ${DEEPER_TEXT}`);
  // Short of Z (ice's dose on a harder material) says why as well.
  const short = resultCell({ result_depth: 4.46e-7 }, { depth: 1.98e-5 }, file, 1);
  assert.deepEqual(short.map((p) => p.colour), ['amber', 'muted', 'muted']);
  assert.equal(short[2].text, ` ${SHALLOWER_TEXT}`);
  const line = estimatePieces(0, { seconds: 90, current_density: 1.5, passes: 0.4, loop_time: 0.002, result_depth: 2e-6, deposition_efficiency: null }, pattern, file, Math.PI / 2)
    .map((p) => p.text).join('');
  assert.equal(line, '#1：时间 1 min 30 s · 电流密度 1.5 pA/µm² · 不足 1 遍（每遍 2.0 ms）· 深 2.00 µm（垂直约 2.00 µm） · 按 Si 的 0.35 µm³/nC 定剂量，实际深度看样品材料');
  const dep = estimatePieces(1, { seconds: 10, current_density: 5, passes: 12.4, loop_time: 0.5, result_depth: 1e-7, deposition_efficiency: 0.42 }, pattern, { name: 'Pt dep', current_density: [2, 10] }, 1)
    .map((p) => p.text).join('');
  assert.match(dep, /^#2：时间 10\.0 s · 电流密度 5\.0 pA\/µm² · 12 遍（每遍 500\.0 ms）· 长 100 nm · 沉积效率 42%（Pt dep 宜 2–10 pA\/µm²；/);
});

test('scan direction: nearest angle, first wins a tie; a quarter turn swaps the sizes', () => {
  assert.equal(nearestDirection(0.1), 'top_to_bottom');
  assert.equal(nearestDirection(-Math.PI + 0.1), 'bottom_to_top');
  assert.equal(nearestDirection(Math.PI / 4), 'top_to_bottom');
  assert.equal(nearestDirection(-1.5), 'right_to_left');
  const cs = { shape: 'regular_cross_section', size: [1e-5, 2e-6], rotation: 0 };
  assert.deepEqual(directionChange(cs, 'left_to_right'), { rotation: Math.PI / 2, size: [2e-6, 1e-5] });
  assert.deepEqual(directionChange(cs, 'bottom_to_top'), { rotation: Math.PI, size: [1e-5, 2e-6] });
});

// ---- The store ----

function fakeApi() {
  const calls = [];
  const api = {
    calls,
    estimateReplies: [],
    estimate(patterns, current) {
      return new Promise((resolve, reject) => calls.push({ patterns, current, resolve, reject }));
    },
    applicationFiles: async () => [{ id: 'si', name: 'Si', gas: null }],
    operate: async (op) => {
      calls.push({ op });
      if (op.op === 'start_patterning') return { patterning: { current: 0, count: op.patterns.length } };
      return { patterning: null };
    },
  };
  return api;
}

function fakeState(initial = null) {
  let value = initial;
  return { get: () => value, set: (v) => { value = v; } };
}

const tick = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('estimates: debounced, numbered, and a stale reply never lands on the edited list', async () => {
  const api = fakeApi();
  const store = createPatternStore({ api, state: fakeState({}) });
  store.add('rectangle', [0, 0], [1e-5, 2e-6], 0);
  store.add('line', [0, 0], [5e-6, 0], 0);
  assert.equal(api.calls.length, 0, 'nothing before the pause');
  await tick(200);
  assert.equal(api.calls.length, 1, 'one request for both edits');
  assert.equal(api.calls[0].patterns.length, 2);
  // The list changes while that request is on the way; its reply must not be used.
  store.delete(store.get().patterns[0].id);
  api.calls[0].resolve([{ seconds: 1 }, { seconds: 2 }]);
  await tick(0);
  assert.deepEqual(store.get().estimates, []);
  await tick(200);
  api.calls[1].resolve([{ seconds: 5 }]);
  await tick(0);
  assert.deepEqual(store.get().estimates, [{ seconds: 5 }]);
  // A failure empties the estimates and keeps its text; an empty list asks nothing.
  const now = store.estimateNow();
  api.calls[2].reject('有图形不在样品上（束打不到样品）');
  await now;
  assert.deepEqual(store.get().estimates, []);
  assert.equal(store.get().estimateError, '有图形不在样品上（束打不到样品）');
  store.clearAll();
  await tick(200);
  assert.equal(api.calls.length, 3);
  assert.equal(store.get().estimateError, '');
});

test('estimates at the milling current once one is chosen, asked again when it changes', async () => {
  const api = fakeApi();
  const store = createPatternStore({ api, state: fakeState({}) });
  store.add('rectangle', [0, 0], [1e-5, 2e-6], 0);
  await tick(200);
  assert.equal(api.calls[0].current, undefined, 'the column\'s present current until one is chosen');
  store.setMillingCurrent(3e-11);
  await tick(200);
  assert.equal(api.calls.length, 2);
  assert.equal(api.calls[1].current, 3e-11);
  store.setMillingCurrent(3e-11);
  await tick(200);
  assert.equal(api.calls.length, 2, 'the same current asks nothing');
});

test('suggestions set the default until the trainee chooses an application', () => {
  const store = createPatternStore({ api: fakeApi(), state: fakeState() });
  store.editProperties({ dwell_time: 1e-6 });
  store.followSuggestion({ suggested_application: 'ice' });
  assert.deepEqual(store.get().defaults, { application: 'ice', depth: 2e-6, dwell_time: null, overlap: null, refresh_time: 0 });
  store.add('rectangle', [0, 0], [1e-5, 2e-6], 0);
  assert.equal(store.get().patterns[0].application, 'ice');
  store.select(null);
  store.editProperties({ application: 'si', dwell_time: null, overlap: null });
  store.followSuggestion({ suggested_application: 'cu' });
  assert.equal(store.get().defaults.application, 'si');
  store.add('line', [0, 0], [5e-6, 0], 0);
  assert.equal(store.get().patterns[1].application, 'si');
});

test('a suggestion sets the default once per specimen; later ones are only offered', () => {
  const store = createPatternStore({ api: fakeApi(), state: fakeState() });
  store.followSuggestion({ suggested_application: 'ice' });
  assert.equal(store.get().defaults.application, 'ice');
  assert.equal(store.get().suggestion, null);
  // A mill reaches the holder: the cross now sits over aluminium. Nothing changes but the offer.
  store.followSuggestion({ suggested_application: 'al' });
  assert.equal(store.get().defaults.application, 'ice');
  assert.equal(store.get().suggestion, 'al');
  store.add('rectangle', [0, 0], [1e-5, 2e-6], 0);
  assert.equal(store.get().patterns[0].application, 'ice');
  // Back over the ice the offer goes away.
  store.followSuggestion({ suggested_application: 'ice' });
  assert.equal(store.get().suggestion, null);
  // A scenario start or new samples: the next suggestion sets the default again, even over a
  // choice the trainee made for the old specimen.
  store.select(null);
  store.editProperties({ application: 'si', dwell_time: null, overlap: null });
  store.rearmSuggestion();
  store.followSuggestion({ suggested_application: 'cu' });
  assert.equal(store.get().defaults.application, 'cu');
  store.followSuggestion({ suggested_application: 'al' });
  assert.equal(store.get().defaults.application, 'cu');
});

// The ion current on the fake column, with the ops sent; `finish` ends the running job.
function millingRig(imaging, refusal = null) {
  const sent = [];
  let column = { current: imaging };
  let job = null;
  const api = {
    ...fakeApi(),
    operate: async (op) => {
      sent.push(op);
      if (op.op === 'set_beam') column = { ...column, ...op.update };
      if (op.op === 'start_patterning' && refusal) throw refusal;
      if (op.op === 'start_patterning') job = { progress: 0 };
      if (op.op === 'stop_patterning') job = null;
      return { ion: column, patterning: job };
    },
  };
  const state = fakeState({ ion: column, patterning: null });
  const store = createPatternStore({ api, state });
  store.add('rectangle', [0, 0], [1e-5, 2e-6], 0);
  return {
    sent, store, state,
    finish() {
      job = null;
      return { ion: column, patterning: null };
    },
  };
}

test('milling runs at its own current and the first state after the job goes back to imaging', async () => {
  for (const ending of ['finished', 'stopped']) {
    const rig = millingRig(1e-11);
    rig.store.setMillingCurrent(1e-9);
    assert.deepEqual(await rig.store.mill(10), { text: '', error: false });
    assert.deepEqual(rig.sent.map((op) => op.op), ['set_beam', 'start_patterning'], ending);
    assert.deepEqual(rig.sent[0], { op: 'set_beam', beam: 'ion', update: { current: 1e-9 } });
    // States while the job runs leave the current alone.
    assert.equal(rig.store.restoreImagingCurrent(rig.state.get()), null, ending);
    const after = ending === 'stopped' ? (await rig.store.mill(10), rig.state.get()) : rig.finish();
    assert.deepEqual(rig.store.restoreImagingCurrent(after), { op: 'set_beam', beam: 'ion', update: { current: 1e-11 } }, ending);
    // Once only.
    assert.equal(rig.store.restoreImagingCurrent(after), null, ending);
    await tick(0);
    assert.equal(rig.state.get().ion.current, 1e-11, ending);
  }
  // A run at the imaging current switches nothing, before or after.
  const same = millingRig(1e-10);
  same.store.setMillingCurrent(1e-10);
  await same.store.mill(10);
  assert.deepEqual(same.sent.map((op) => op.op), ['start_patterning']);
  assert.equal(same.store.restoreImagingCurrent(same.finish()), null);
  // A refused start goes back to imaging at once.
  const refused = millingRig(1e-11, '图形不在样品上');
  refused.store.setMillingCurrent(3e-9);
  assert.deepEqual(await refused.store.mill(10), { text: '图形不在样品上', error: true });
  await tick(0);
  assert.deepEqual(refused.sent.map((op) => [op.op, op.update?.current]), [['set_beam', 3e-9], ['start_patterning', undefined], ['set_beam', 1e-11]]);
  assert.equal(refused.state.get().ion.current, 1e-11);
});

test("lamella pairs at the template's depth; a polish pair retires the rough pair, which can be put back", () => {
  const store = createPatternStore({ api: fakeApi(), state: fakeState() });
  const list = () => store.get().patterns.map((p) => [p.shape, p.depth]);
  assert.equal(store.polishPair(), false);
  store.add('rectangle', [0, 5e-6], [1e-5, 2e-6], 0); // the trainee's own box stays throughout
  store.roughPair([0, 0], 1e-5);
  assert.deepEqual(list(), [['rectangle', 2e-6], ['regular_cross_section', 2.5e-5], ['regular_cross_section', 2.5e-5]]);
  store.setLamella({ depth: 3e-5 });
  assert.equal(store.polishPair(), true);
  assert.deepEqual(list(), [['rectangle', 2e-6], ['cleaning_cross_section', 3e-5], ['cleaning_cross_section', 3e-5]]);
  // A second polish pair retires nothing more.
  assert.equal(store.polishPair(), true);
  assert.equal(store.get().patterns.length, 5);
  store.restoreRough();
  assert.deepEqual(list().map(([shape]) => shape), ['rectangle', 'regular_cross_section', 'regular_cross_section',
    'cleaning_cross_section', 'cleaning_cross_section', 'cleaning_cross_section', 'cleaning_cross_section']);
  assert.equal(store.get().lamella.retired.length, 0);
  store.setLamella({ roughGap: 1e-7, target: 1e-6 });
  assert.equal(store.polishPair(), POLISH_REFUSED);
  assert.equal(store.get().patterns.length, 7);
});

test('milling: an empty list sends nothing; start sends the wire forms; stop reports its text', async () => {
  const api = fakeApi();
  const state = fakeState({ patterning: null });
  const store = createPatternStore({ api, state });
  assert.deepEqual(await store.mill(10), { text: EMPTY_TEXT, error: true });
  assert.equal(api.calls.length, 0);
  store.add('rectangle', [0, 0], [1e-5, 2e-6], 0);
  assert.deepEqual(await store.mill('100'), { text: '', error: false });
  const start = api.calls.find((c) => c.op)?.op;
  assert.equal(start.op, 'start_patterning');
  assert.equal(start.speed, 100);
  assert.equal(start.patterns[0].gas, null);
  assert.equal('id' in start.patterns[0], false);
  assert.ok(state.get().patterning);
  assert.deepEqual(await store.mill(10), { text: STOP_TEXT, error: false });
  assert.equal(store.get().stoppedByTrainee, true);
  api.operate = async () => {
    throw '还没有画图形';
  };
  assert.deepEqual(await store.mill(10), { text: '还没有画图形', error: true });
});

test('a stopped job says which patterns it left short and how far; a finished one, an edit or a new start says nothing', async () => {
  const api = fakeApi();
  const state = fakeState({ patterning: null });
  const store = createPatternStore({ api, state });
  for (const x of [0, 1e-5, 2e-5]) store.add('rectangle', [x, 0], [1e-5, 2e-6], 0);
  const [a, b, c] = store.get().patterns.map((p) => p.id);
  const shares = () => [a, b, c].map((id) => store.stoppedShare(id));
  await store.mill(10);
  // The list may change while the job runs: what was started is what counts.
  store.add('line', [0, 5e-6], [5e-6, 0], 0);
  const added = store.get().selected;
  state.set({ patterning: { current: 1, count: 3, current_progress: 0.426, progress: 0.47 } });
  await store.mill(10);
  assert.deepEqual(shares(), [null, 0.426, 0]);
  assert.equal(store.stoppedShare(added), null);
  const [head, gap] = stoppedPieces(store.stoppedShare(b));
  assert.deepEqual([head.text, head.colour, gap.text], [stoppedText(0.426), 'amber', ' · ']);
  assert.match(head.text, /只铣了约 42%，/);
  assert.match(stoppedText(0.004), /只铣了不到 1%，/);
  assert.equal(stoppedPieces(store.stoppedShare(c))[0].text, NOT_MILLED_TEXT);
  assert.deepEqual(stoppedPieces(store.stoppedShare(a)), []);
  // Edited since the run: its figures are no longer that run's.
  store.update(c, { depth: 4e-6 });
  assert.deepEqual(shares(), [null, 0.426, null]);
  store.update(c, { depth: 2e-6 });
  assert.deepEqual(shares(), [null, 0.426, 0], 'the same pattern again');
  // A job stopped as its last pattern ends leaves nothing short; a new start clears the old stop.
  await store.mill(10);
  assert.deepEqual(shares(), [null, null, null]);
  state.set({ patterning: { current: 3, count: 4, current_progress: 1, progress: 1 } });
  await store.mill(10);
  assert.deepEqual([...shares(), store.stoppedShare(added)], [null, null, null, null]);
  // Stopped before any progress was seen: everything from the first pattern on.
  await store.mill(10);
  state.set({ patterning: {} });
  await store.mill(10);
  assert.deepEqual([...shares(), store.stoppedShare(added)], [0, 0, 0, 0]);
});

test('keyboard: a draft at the centre, moves and resizes by a step, never below the least size; [ ] cycle', () => {
  assert.deepEqual(keyDraft('rectangle', 1e-4), { shape: 'rectangle', centre: [0, 0], size: [2e-5, 1e-5], rotation: 0 });
  assert.deepEqual(keyDraft('lamella', 1e-4), { shape: 'line', centre: [0, 0], size: [2e-5, 0], rotation: 0 });
  assert.deepEqual(keyDraft('circle', 1e-4).size, [2e-5, 0]);
  // Binary fractions of a metre keep the sums exact.
  const box = { shape: 'rectangle', centre: [2 ** -20, 2 ** -20], size: [2 ** -18, 2 ** -19], rotation: 0 };
  const step = 2 ** -20;
  const cases = [
    ['ArrowUp', false, { centre: [2 ** -20, 2 ** -19] }],
    ['ArrowLeft', false, { centre: [0, 2 ** -20] }],
    ['ArrowRight', true, { size: [5 * 2 ** -20, 2 ** -19] }],
    ['ArrowDown', true, { size: [2 ** -18, 2 ** -20] }],
    ['Enter', false, null],
  ];
  for (const [key, resize, change] of cases) assert.deepEqual(keyChange(box, key, resize, step, 1e-7), change, key);
  const thin = keyChange({ ...box, size: [2 ** -18, 2 ** -22] }, 'ArrowDown', true, step, 1e-7);
  assert.deepEqual(thin.size, [2 ** -18, 1e-7]);
  const line = { shape: 'line', centre: [0, 0], size: [3 * 2 ** -20, 0], rotation: 0 };
  assert.deepEqual(keyChange(line, 'ArrowLeft', true, step, 1e-7), { size: [2 ** -19, 0] });
  assert.equal(keyChange(line, 'ArrowUp', true, step, 1e-7), null);

  const list = [{ id: 4 }, { id: 7 }, { id: 9 }];
  assert.deepEqual([cycledSelection(list, null, 1), cycledSelection(list, null, -1), cycledSelection(list, 9, 1), cycledSelection(list, 4, -1), cycledSelection([], null, 1)],
    [4, 9, 4, 9, null]);
});
