// Shared page services: the state store, the needle-drag flag, the hold flag, the in-flight
// accounting of tracked calls, the image-reply decoder, the status pills and the fast-forward
// button's rule.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createFlag, createHold, createStateStore } from '../../app/web/src/store.js';
import { decodeImageReply, frameStateMayApply, inflight, tracked } from '../../app/web/src/commands.js';
import { buildPills, createFastForwardRule } from '../../app/web/src/header.js';

test('the store calls subscribers in order, each on its own, and at once when it holds a state', (t) => {
  t.mock.method(console, 'error', () => {});
  const store = createStateStore();
  const calls = [];
  store.subscribe((s) => calls.push(['a', s.n]));
  store.subscribe(() => {
    throw new TypeError('a broken view');
  });
  const removeC = store.subscribe((s) => calls.push(['c', s.n]));
  assert.equal(store.get(), null);
  store.set({ n: 1 });
  assert.deepEqual(calls, [['a', 1], ['c', 1]]);
  assert.equal(console.error.mock.callCount(), 1);
  removeC();
  store.subscribe((s) => calls.push(['d', s.n]));
  assert.deepEqual(calls.at(-1), ['d', 1]);
  store.set({ n: 2 });
  assert.deepEqual(calls.slice(-2), [['a', 2], ['d', 2]]);
  assert.deepEqual(store.get(), { n: 2 });
});

test('the needle-drag flag tells its subscribers only about changes', () => {
  const flag = createFlag(false);
  const seen = [];
  flag.subscribe((v) => seen.push(v));
  flag.set(false);
  flag.set(true);
  flag.set(true);
  flag.set(false);
  assert.deepEqual(seen, [false, true, false]);
});

test('the hold flag stays true for the hold time after the last true', () => {
  let now = 0;
  const hold = createHold(800, () => now);
  assert.equal(hold('k', false), false);
  assert.equal(hold('k', true), true);
  now = 799;
  assert.equal(hold('k', false), true);
  assert.equal(hold('other', false), false);
  now = 800;
  assert.equal(hold('k', false), false);
});

// A command whose reply the test releases.
function pendingCall() {
  let release;
  let fail;
  const send = () => new Promise((resolve, reject) => {
    release = resolve;
    fail = reject;
  });
  return { send, release: (v) => release(v), fail: (e) => fail(e) };
}

test('a frame keeps its state only when no tracked call overlapped its grab', async () => {
  // Nothing in flight: the frame's state is taken.
  let g = inflight.generation;
  assert.equal(frameStateMayApply(g), true);

  // A call that started before the grab and still runs.
  const running = pendingCall();
  const first = tracked('operate', {}, running.send);
  g = inflight.generation;
  assert.equal(frameStateMayApply(g), false);
  running.release('state');
  assert.equal(await first, 'state');
  assert.equal(frameStateMayApply(g), false); // it ended during the grab

  // A call that started and failed during the grab.
  g = inflight.generation;
  const failing = pendingCall();
  const second = tracked('operate', {}, failing.send);
  failing.fail('refused');
  await assert.rejects(second, (e) => e === 'refused');
  assert.equal(inflight.count, 0);
  assert.equal(frameStateMayApply(g), false);
  assert.equal(frameStateMayApply(inflight.generation), true);
});

function imageReply(header, pixels) {
  const json = new TextEncoder().encode(JSON.stringify(header));
  const bytes = new Uint8Array(4 + json.length + pixels.length);
  new DataView(bytes.buffer).setUint32(0, json.length, true);
  bytes.set(json, 4);
  bytes.set(pixels, 4 + json.length);
  return bytes.buffer;
}

test('the image reply decodes into its header members and its pixels', () => {
  const header = { beam: 'ion', height: 2, pixel_size: null, state: { moving: false, 名: 'é' }, width: 3 };
  const frame = decodeImageReply(imageReply(header, [0, 1, 2, 253, 254, 255]));
  assert.deepEqual({ ...frame, pixels: [...frame.pixels] }, {
    beam: 'ion', width: 3, height: 2, pixel_size: null, state: { moving: false, 名: 'é' }, pixels: [0, 1, 2, 253, 254, 255],
  });
  assert.throws(() => decodeImageReply(new ArrayBuffer(3)), (e) => e === 'image reply too short');
  assert.throws(() => decodeImageReply(imageReply(header, [1, 2, 3])), (e) => e === 'image reply has the wrong number of pixels');
  const truncated = imageReply(header, []).slice(0, 20);
  assert.throws(() => decodeImageReply(truncated), (e) => e === 'image reply too short');
});

const quiet = {
  moving: false, patterning: null, touch: null, gis: [{ gas: 'pt_dep', inserted: false, open: false }],
  manipulator: { status: 'retracted', carrying: false, touch: false },
  systems: { vacuum: 'pumped', sleeping: false, stage_temperature: -185.4, devitrified: false, dewar_level: 0.8, homed: true },
};

test('pills: only the stage temperature for a quiet instrument', () => {
  assert.deepEqual(buildPills(quiet, false), [{ text: '台子 -185 °C', style: '' }]);
  assert.deepEqual(buildPills({ ...quiet, systems: { ...quiet.systems, stage_temperature: -169.6 } }, false),
    [{ text: '台子 -170 °C', style: 'warn' }]);
  assert.deepEqual(buildPills({ ...quiet, systems: { ...quiet.systems, stage_temperature: null } }, false),
    [{ text: '台子 — °C', style: '' }]);
});

test('pills: every indication in its fixed order', () => {
  const busy = {
    moving: true,
    patterning: { progress: 0.426 },
    touch: 'gis_nozzle',
    gis: [{ gas: 'pt_dep', inserted: false, open: false }, { gas: 'ins_dep', inserted: true, open: true }, { gas: 'enh_etch', inserted: true, open: false }],
    manipulator: { status: 'inserted', carrying: true, touch: true },
    systems: { vacuum: 'venting', sleeping: true, stage_temperature: 21.5, devitrified: true, dewar_level: 0.146, homed: false },
  };
  assert.deepEqual(buildPills(busy, true), [
    { text: '台子移动中', style: '' },
    { text: '加工中 43%', style: 'busy' },
    { text: 'GIS 绝缘 已插入 · 阀开', style: 'warn' },
    { text: 'GIS 增强刻蚀 已插入', style: 'warn' },
    { text: 'EasyLift 已插入 · 带着块', style: 'warn' },
    { text: 'EasyLift Touch Alarm', style: 'alarm' },
    { text: 'Touch Alarm：GIS 针', style: 'alarm' },
    { text: '放气中', style: 'alarm' },
    { text: '系统睡眠', style: 'warn' },
    { text: '台子 22 °C', style: 'warn' },
    { text: '样品已去玻璃化', style: 'alarm' },
    { text: '液氮 15%', style: 'warn' },
    { text: '台子未 Home', style: 'warn' },
  ]);
  const vented = buildPills({ ...quiet, systems: { ...quiet.systems, vacuum: 'vented' } }, false);
  assert.deepEqual(vented[0], { text: '已放气', style: 'alarm' });
  const pumping = buildPills({ ...quiet, manipulator: { status: 'inserted' }, systems: { ...quiet.systems, vacuum: 'pumping' } }, false);
  assert.deepEqual(pumping.map((p) => p.text), ['EasyLift 已插入', '抽真空中', '台子 -185 °C']);
});

test('fast forward: other work shows the button at once, a move only after 1.5 s', () => {
  let now = 0;
  const hold = createHold(800, () => now);
  const rule = createFastForwardRule(hold, () => now);
  assert.deepEqual(rule([]), { visible: false, title: '跳过模拟时间，直接完成：' });
  assert.equal(rule(['stage']).visible, false);
  now = 1500;
  assert.equal(rule(['stage']).visible, false);
  now = 1501;
  assert.deepEqual(rule(['stage', 'needle']), { visible: true, title: '跳过模拟时间，直接完成：台子移动、针移动' });
  // Between moves the held flag bridges short gaps; after the hold, the 1.5 s start again.
  now = 2000;
  assert.equal(rule([]).visible, true);
  now = 2400;
  assert.equal(rule([]).visible, false);
  assert.equal(rule(['needle']).visible, false);
  assert.deepEqual(rule(['vacuum', 'cryo']), { visible: true, title: '跳过模拟时间，直接完成：抽/放气、冷台控温' });
  assert.deepEqual(rule(['patterning', 'gis_heating']).title, '跳过模拟时间，直接完成：加工、GIS 加热');
});
