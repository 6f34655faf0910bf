// What an image view computes: request size and dwell, keys, the filter's averaging and
// integration, the scale bar, the toolbar and information-line texts, and whether its image is
// current.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FRAME_SETTINGS, ImageFilter, STEERING_SETTINGS, chipTexts, columnKey, frameKey, frameTime, integrationText,
  menuItems, requestSize, revealStep, scaleBar, scanButton, scanUpdate, stateInfoText,
} from '../../app/web/src/views/imaging.js';
import { freshnessText, lateAfter, viewsChangedBy } from '../../app/web/src/views/freshness.js';

const column = (over = {}) => ({
  beam: 'electron', voltage: 5000, current: 5e-11, working_distance: 0.004, horizontal_field_width: 2e-4,
  stigmator: [0, 0], beam_shift: [0, 0], scan_rotation: 0, on: true, blanked: false, dwell_time: 1e-7,
  line_integration: 1, resolution: [1536, 1024], brightness: 0.5, contrast: 0.5, species: null,
  detector: 'etd', mode: 'se', active: true, switching: false, ...over,
});
const state = (over = {}, electron = {}) => ({
  stage: { x: 0, y: 0, z: 0, tilt: 0, rotation: 0 }, moving: false, patterning: null,
  electron: column(electron), ion: column({ beam: 'ion', species: 'xe' }), ...over,
});

test('request size: pane-sized, capped at 1024 device pixels and the scan width, at least 16', () => {
  const c = column();
  const cases = [
    // css width, css height, dpr, column -> width, height, dwell
    [[800, 600, 1, c], { width: 800, height: 600, dwell_time: 1e-7 * (1536 / 800) ** 2 }],
    [[800, 600, 2, c], { width: 1024, height: 768, dwell_time: 1e-7 * (1536 / 1024) ** 2 }],
    [[800, 600, undefined, c], { width: 800, height: 600, dwell_time: 1e-7 * (1536 / 800) ** 2 }],
    [[800, 400, 1, column({ resolution: [512, 442] })], { width: 512, height: 256, dwell_time: 1e-7 }],
    [[10, 20, 1, c], { width: 16, height: 32, dwell_time: 1e-7 * (1536 / 16) ** 2 }],
    [[2000, 1000, 1, c], { width: 1024, height: 512, dwell_time: 1e-7 * (1536 / 1024) ** 2 }],
    [[640, 480, 1, column({ line_integration: 4 })], { width: 640, height: 480, dwell_time: 4e-7 * (1536 / 640) ** 2 }],
    [[300, 200, 1, null], { width: 300, height: 200, dwell_time: null }],
  ];
  for (const [args, expected] of cases) {
    const got = requestSize(...args);
    assert.equal(got.width, expected.width, JSON.stringify(args.slice(0, 3)));
    assert.equal(got.height, expected.height, JSON.stringify(args.slice(0, 3)));
    if (expected.dwell_time === null) assert.equal(got.dwell_time, null);
    else assert.ok(Math.abs(got.dwell_time - expected.dwell_time) <= 1e-15 * expected.dwell_time, `${got.dwell_time}`);
  }
});

test('the requested dwell stays inside the simulator range [1e-8, 1e-3] s', () => {
  // 30 µs at 6144 px into a 1024-pixel view would be 1.08 ms; LI 32 at 1 µs from 3072 into 512.
  assert.equal(requestSize(1024, 512, 1, column({ dwell_time: 3e-5, resolution: [6144, 4096] })).dwell_time, 1e-3);
  assert.equal(requestSize(512, 512, 1, column({ dwell_time: 1e-6, line_integration: 32, resolution: [3072, 2048] })).dwell_time, 1e-3);
  assert.equal(requestSize(512, 512, 1, column({ dwell_time: 1e-9, resolution: [512, 512] })).dwell_time, 1e-8);
  assert.equal(requestSize(512, 512, 1, column({ dwell_time: null })).dwell_time, null);
});

test('frame time is dwell x line integration x scan pixels', () => {
  assert.ok(Math.abs(frameTime(column()) - 0.1572864) < 1e-12);
  assert.ok(Math.abs(frameTime(column({ line_integration: 2, resolution: [768, 512] })) - 0.0786432) < 1e-12);
  assert.equal(frameTime(null), null);
  assert.equal(frameTime(column({ dwell_time: null })), null);
});

test('keys: the frame key follows stage, focus and size; the column key only the column', () => {
  const base = state();
  const key = frameKey(base, 'electron', 100, 80);
  // The image reply writes the stage's members in another order: same key.
  const sorted = { ...base, stage: { rotation: 0, tilt: 0, x: 0, y: 0, z: 0 } };
  assert.equal(frameKey(sorted, 'electron', 100, 80), key);
  assert.notEqual(frameKey(state({ stage: { ...base.stage, x: 1e-6 } }), 'electron', 100, 80), key);
  assert.notEqual(frameKey(state({}, { working_distance: 0.0041 }), 'electron', 100, 80), key);
  assert.notEqual(frameKey(state({}, { stigmator: [0.1, 0] }), 'electron', 100, 80), key);
  assert.notEqual(frameKey(base, 'electron', 101, 80), key);
  assert.equal(frameKey(state({}, { probe_diameter: 3e-9 }), 'electron', 100, 80), key);
  assert.equal(frameKey(state({ ion: column({ beam: 'ion', voltage: 2000 }) }), 'electron', 100, 80), key);
  assert.equal(columnKey(column({ working_distance: 0.007, beam_shift: [1e-6, 0] })), columnKey(column()));
  assert.notEqual(columnKey(column({ blanked: true })), columnKey(column()));
});

test('keys: every column setting makes a new frame; only focus, stigmator and beam shift keep the column key', () => {
  // One changed value for each of the column's seventeen settings.
  const changed = {
    voltage: 3000, current: 1e-10, working_distance: 0.005, horizontal_field_width: 1e-4, stigmator: [0, 0.1],
    beam_shift: [0, 1e-6], scan_rotation: 0.5, on: false, blanked: true, dwell_time: 3e-7, line_integration: 2,
    resolution: [768, 512], brightness: 0.4, contrast: 0.6, species: 'ar', detector: 'tld', mode: 'bse',
  };
  assert.deepEqual([...FRAME_SETTINGS].sort(), Object.keys(changed).sort());
  const key = frameKey(state(), 'electron', 100, 80);
  for (const [name, value] of Object.entries(changed)) {
    assert.notEqual(frameKey(state({}, { [name]: value }), 'electron', 100, 80), key, name);
    const steers = STEERING_SETTINGS.includes(name);
    assert.equal(columnKey(column({ [name]: value })) === columnKey(column()), steers, name);
  }
});

// Feeds one-pixel-wide frames through a filter; returns the outputs as plain arrays.
function run(filter, frames) {
  return frames.map(({ pixels, columnKey: ck = 'c', frameKey: fk = 'f' }) => {
    const out = filter.apply(Uint8Array.from(pixels), pixels.length, ck, fk);
    return out && [...out];
  });
}

test('average: running mean, then exponential with 1/n; survives frame-key changes only', () => {
  const filter = new ImageFilter();
  filter.set('average', 2);
  assert.deepEqual(
    run(filter, [{ pixels: [10, 0] }, { pixels: [20, 255] }, { pixels: [30, 255], frameKey: 'moved' }, { pixels: [0, 0] }]),
    [[10, 0], [15, 127], [22, 191], [11, 95]],
  );
  // A changed column (voltage, brightness, ...) restarts the mean.
  assert.deepEqual(run(filter, [{ pixels: [200, 100], columnKey: 'c2' }]), [[200, 100]]);
  // So does a change of size.
  assert.deepEqual(run(filter, [{ pixels: [7, 7, 7], columnKey: 'c2' }]), [[7, 7, 7]]);
  assert.equal(filter.integration, null);
});

test('integrate: the mean of n unchanged frames, then nothing; restarts on any frame-key change', () => {
  const filter = new ImageFilter();
  filter.set('integrate', 3);
  assert.deepEqual(run(filter, [{ pixels: [1] }, { pixels: [2] }]), [[1], [1]]); // 1.5 shows as 1
  assert.deepEqual(filter.integration, { count: 2, n: 3 });
  assert.equal(integrationText(filter.integration), '累积 2/3');
  assert.deepEqual(run(filter, [{ pixels: [6] }, { pixels: [250] }]), [[3], null]);
  assert.equal(integrationText(filter.integration), '累积完成 3 帧（已暂停扫描）');
  assert.deepEqual(run(filter, [{ pixels: [90], frameKey: 'moved' }]), [[90]]);
  assert.deepEqual(filter.integration, { count: 1, n: 3 });
  filter.set('live', 1);
  assert.deepEqual(run(filter, [{ pixels: [4, 5] }]), [[4, 5]]);
  assert.equal(filter.integration, null);
});

test('a slow frame is revealed from the top over its scan time, continuing where it stopped', () => {
  // 0.2 s frame, 100 rows: half after 100 ms, the rest after 150 ms more.
  assert.deepEqual(revealStep(0, 100, 0.2, 100), { q: 0.5, from: 0, to: 50 });
  assert.deepEqual(revealStep(0.5, 150, 0.2, 100), { q: 1, from: 50, to: 100 });
  // Partial rows are copied whole; a step of no time copies nothing new.
  assert.deepEqual(revealStep(0.333, 0, 0.2, 10), { q: 0.333, from: 3, to: 4 });
  assert.deepEqual(revealStep(0, 16, 2, 512), { q: 0.008, from: 0, to: 5 });
});

test('scale bar: about a fifth of the view, nicely rounded, labelled in whole units', () => {
  const bar = scaleBar(2e-4, 579);
  assert.equal(bar.label, '20 µm');
  assert.ok(Math.abs(bar.pixels - 57.9) < 1e-9);
  const wide = scaleBar(1e-3, 500);
  assert.equal(wide.label, '200 µm');
  assert.ok(Math.abs(wide.pixels - 100) < 1e-9);
  assert.equal(scaleBar(0.002, 400).label, '200 µm');
  assert.equal(scaleBar(5e-6, 400).label, '1 µm');
  assert.equal(scaleBar(null, 400), null);
  assert.equal(scaleBar(2e-4, 0), null);
});

test('information line and scan button follow the column', () => {
  const cases = [
    // column, beam, patterning -> info, button text, scanning, click update
    [{}, 'electron', null, '', '⏸ 停止', true, { blanked: true }],
    [{ blanked: true }, 'electron', null, '已停止扫描（画面定格）', '▶ 扫描', false, { blanked: false }],
    [{ blanked: true }, 'ion', {}, '加工中：只扫图形区域', '▶ 扫描', false, { blanked: false }],
    [{ blanked: true }, 'electron', {}, '已停止扫描（画面定格）', '▶ 扫描', false, { blanked: false }],
    [{ on: false }, 'ion', null, '束流关', '▶ 开束', false, { on: true, blanked: false }],
    [{ on: false, blanked: true }, 'electron', null, '束流关', '▶ 开束', false, { on: true, blanked: false }],
    [{ switching: true, blanked: true }, 'ion', null, '切换气体中…', '▶ 扫描', false, { blanked: false }],
  ];
  for (const [over, beam, patterning, info, text, scanning, update] of cases) {
    const c = column({ beam, ...over });
    const s = { ...state({ patterning }), [beam]: c };
    assert.equal(stateInfoText(s, beam), info, JSON.stringify([over, beam]));
    assert.deepEqual(scanButton(c), { text, scanning });
    assert.deepEqual(scanUpdate(c), update);
  }
});

test('toolbar chip texts', () => {
  assert.deepEqual(chipTexts(column({ beam: 'ion', species: 'o2', voltage: 30000, current: 1.3e-6, line_integration: 4, detector: 'ice', mode: 'se' }), { mode: 'integrate', n: 8 }), {
    voltage: '30 kV', current: '1.3 µA', species: 'O₂', detector: 'ICE SE', hfw: 'HFW 200 µm', dwell: '100 ns',
    resolution: '1536×1024', li: 'LI ×4', filter: 'Int 8', frameTime: '帧 629 ms', wd: 'WD 4.0000 mm',
  });
  const texts = chipTexts(column({ working_distance: null }), { mode: 'average', n: 4 });
  assert.equal(texts.wd, 'WD —');
  assert.equal(texts.li, 'LI 关');
  assert.equal(texts.filter, 'Avg 4');
  assert.equal(chipTexts(column(), { mode: 'live', n: 1 }).filter, 'Live');
});

test('menus list the presets and mark the present setting', () => {
  const presets = {
    voltages: [2000, 5000], currents: [5e-11, 1e-10], resolutions: [[768, 512], [1536, 1024]],
    dwell_times: [1e-7, 1e-6], species: [], detectors: [['etd', 'se'], ['etd', 'bse'], ['tld', 'se']],
  };
  const marked = (items) => items.filter((i) => i.current).map((i) => i.label);
  const c = column({ detector: 'etd', mode: 'bse' });
  assert.deepEqual(menuItems('voltage', c, presets).map((i) => i.label), ['2 kV', '5 kV']);
  assert.deepEqual(marked(menuItems('voltage', c, presets)), ['5 kV']);
  assert.deepEqual(marked(menuItems('detector', c, presets)), ['ETD · BSE']);
  assert.deepEqual(menuItems('detector', c, presets)[2].update, { detector: 'tld', mode: 'se' });
  assert.deepEqual(marked(menuItems('resolution', c, presets)), ['1536×1024']);
  assert.deepEqual(menuItems('resolution', c, presets)[0].update, { resolution: [768, 512] });
  const hfw = menuItems('hfw', c, presets);
  assert.equal(hfw.length, 11);
  assert.deepEqual([hfw[0].label, hfw[10].label], ['HFW 1 µm', 'HFW 2.0 mm']);
  assert.deepEqual(marked(hfw), ['HFW 200 µm']);
  assert.deepEqual(menuItems('li', c, presets).map((i) => i.label),
    ['线积分 关', '线积分 ×2', '线积分 ×4', '线积分 ×8', '线积分 ×16', '线积分 ×32']);
  const filters = menuItems('filter', c, presets, { mode: 'average', n: 4 });
  assert.equal(filters.length, 10);
  assert.deepEqual([filters[0].label, filters[2].label, filters[9].label], ['Live', 'Average 平均 4 帧', 'Integrate 累积 32 帧']);
  assert.deepEqual(marked(filters), ['Average 平均 4 帧']);
  assert.deepEqual(filters[9].filter, { mode: 'integrate', n: 32 });
});

test('a saved image: the scan\'s own size and dwell, and a data bar from the frame\'s settings', async () => {
  const { dataBar, imageSettings, saveRequest } = await import('../../app/web/src/views/imagesave.js');
  const s = state({}, { dwell_time: 3e-6, horizontal_field_width: 2e-5 });
  // Whatever size the view shows, the frame saved is the column's scan: 1536 x 1024 at its dwell.
  assert.deepEqual(saveRequest('electron', s.electron), { beam: 'electron', width: 1536, height: 1024, dwell_time: 3e-6 });
  assert.equal(saveRequest('electron', column({ resolution: null })), null);
  // Under the view's average or integrate filter the frame saved is the mean of its n frames.
  const cases = [
    [{ mode: 'live', n: 1 }, undefined, undefined],
    [{ mode: 'average', n: 4 }, 4, 'Avg 4'],
    [{ mode: 'integrate', n: 32 }, 32, 'Int 32'],
    [null, undefined, undefined],
  ];
  for (const [filter, frames, text] of cases) {
    assert.equal(saveRequest('electron', s.electron, filter).frames, frames, JSON.stringify(filter));
    assert.equal(imageSettings({ state: s }, 'electron', 61, filter).filter, text, JSON.stringify(filter));
  }
  const frame = { width: 1536, height: 1024, pixel_size: 2e-5 / 1536, state: s };
  const bar = dataBar('electron', frame, new Date(2026, 11, 16, 1, 30));
  assert.equal(bar.rows, 61);
  assert.deepEqual(bar.scale, scaleBar(2e-5, 1536));
  assert.deepEqual(bar.items, ['SEM', 'HFW 20 µm', '5 kV', '50 pA', 'dwell 3 µs', 'ETD SE', 'WD 4.0000 mm', '2026-12-16 01:30']);
  assert.equal(dataBar('ion', { ...frame, state: state() }, new Date()).items[0], 'FIB Xe');
  // The settings written with it are the frame's, with the rows its bar takes.
  const settings = imageSettings(frame, 'electron', bar.rows);
  assert.equal(settings.dwell_time, 3e-6);
  assert.equal(settings.pixel_size, 2e-5 / 1536);
  assert.equal(settings.data_bar, 61);
});

test('freshness: the views an operation changes, and when a running scan\'s image counts as late', () => {
  const both = ['electron', 'ion'];
  for (const [name, args, views] of [
    ['operate', { op: { op: 'get_state' } }, []],
    ['operate', { op: { op: 'set_beam', beam: 'ion', update: { blanked: true } } }, ['ion']],
    ['operate', { op: { op: 'set_focus', beam: 'electron', working_distance: 0.004 } }, ['electron']],
    ['operate', { op: { op: 'move_stage', relative: true, x: 1e-6 } }, both],
    ['operate', { op: { op: 'start_patterning', patterns: [] } }, both],
    ['restore', { recording: {}, upto: 1 }, both],
    ['training_start', { id: 'eucentric' }, both],
  ]) assert.deepEqual(viewsChangedBy(name, args), views, `${name} ${JSON.stringify(args)}`);

  // 1536 x 1024 at 100 ns: a frame every 0.157 s, late after 1.31 s.
  const scanning = column();
  assert.ok(Math.abs(lateAfter(scanning) - (2 * 1e-7 * 1536 * 1024 + 1)) < 1e-12);
  assert.equal(lateAfter(column({ dwell_time: null })), 1);
  for (const [age, c, marked, text] of [
    [500, scanning, false, ''],
    [500, scanning, true, '更新中'],
    [1400, scanning, false, '图像已 1 s 未更新'],
    [12900, scanning, true, '图像已 12 s 未更新'],
    [9000, column({ blanked: true }), true, '更新中'], // a stopped scan keeps its image: never late
    [9000, column({ on: false }), false, ''],
    [9000, column({ active: false }), false, ''],
  ]) assert.equal(freshnessText(age, c, marked), text, `${age} ms ${marked}`);
});
