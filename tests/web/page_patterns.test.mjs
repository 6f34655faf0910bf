// Patterns in a real browser against the real core: each shape drawn on the FIB view and sent on
// the wire, the estimate shown, selecting, moving, resizing and deleting, the lamella template,
// milling started and stopped with its texts, the FIB view painting only the pattern areas while
// milling and one preview after it, and saved pattern groups kept in the library file.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { openSession, readJsonWhen, routeSmallFrames, saveScreenshot } from './harness.mjs';

const WAIT = { timeout: 120000 };
const VIEWPORT = { width: 1400, height: 1100 };
const SMALL = 96; // widest frame asked for
// Seconds a run to be stopped or skipped has left at its start, at least: far longer than this
// file may run (ctest stops it after 300 s), so that it can never end by itself first.
const OUTLASTS = 1800;

let session;
let page;
const errors = [];
const wire = []; // [command, args] of every command the page sends
let estimating = 0; // estimate requests on the wire
let grabbing = 0; // frame requests on the wire

const libraryFile = (list) => path.join(session.home, 'Library/Application Support/Korvel', `${list}.json`);

const GOOD = { shape: 'rectangle', centre: [1e-6, -2e-6], size: [4e-6, 2e-6], rotation: 0, application: 'si', depth: 1e-6, dwell_time: null, overlap: null, refresh_time: 0 };

before(async () => {
  session = await openSession({ viewport: VIEWPORT, webgl: false });
  // A pattern-groups file written by hand: bad patterns are dropped, a group with none left too.
  mkdirSync(path.dirname(libraryFile('pattern-sets')), { recursive: true });
  writeFileSync(libraryFile('pattern-sets'), JSON.stringify([
    { name: '<i>手写</i>', data: [GOOD, { ...GOOD, size: [4e-6, 0] }, { ...GOOD, shape: 'star' }, 'junk'] },
    { name: 'all bad', data: [{ ...GOOD, depth: -1 }] },
    { name: 'not a list', data: { shape: 'line' } },
  ]));
  page = await session.context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('request', (request) => {
    const match = /\/cmd\/([a-z_]+)$/.exec(request.url());
    if (match) wire.push([match[1], JSON.parse(request.postData() || '{}')]);
    if (match?.[1] === 'estimate_patterns') estimating += 1;
    if (match?.[1] === 'grab_image' || match?.[1] === 'grab_preview') grabbing += 1;
  });
  const done = (request) => {
    if (request.url().endsWith('/cmd/estimate_patterns')) estimating -= 1;
    if (/\/cmd\/grab_(image|preview)$/.test(request.url())) grabbing -= 1;
  };
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  await routeSmallFrames(page, SMALL);
  await page.goto(session.url('index.html'));
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
  await page.click('#controls [data-tab=patterning]');
});

after(async () => {
  await page?.unrouteAll({ behavior: 'ignoreErrors' });
  await session?.close();
});

// ---- Helpers ----

const patterns = () => page.evaluate(() => window.korvel.patterns.get().patterns);
const sentSince = (from, name) => wire.slice(from).filter(([n]) => n === name).map(([, args]) => args);
const opsSince = (from, kind) => sentSince(from, 'operate').map((a) => a.op).filter((op) => op.op === kind);
const near = (a, b, what, tol = 1e-3) => assert.ok(Math.abs(a - b) <= tol * Math.max(Math.abs(b), 1e-9), `${what}: ${a} != ${b}`);

// The FIB view's box on the page and its metres per CSS pixel.
async function fibView() {
  const box = await page.locator('#fib').boundingBox();
  const { hfw, width, height } = await page.evaluate(() => {
    const view = document.getElementById('fib');
    return { hfw: window.korvel.store.get().ion.horizontal_field_width, width: view.clientWidth, height: view.clientHeight };
  });
  // clientWidth excludes the border; the box includes it.
  const left = box.x + (box.width - width) / 2;
  const top = box.y + (box.height - height) / 2;
  const scale = hfw / width;
  return {
    scale,
    toPage: ([x, y]) => [left + x / scale + width / 2, top + height / 2 - y / scale],
    toField: ([px, py]) => [(px - left - width / 2) * scale, (top + height / 2 - py) * scale],
  };
}

async function drag(from, to) {
  await page.mouse.move(...from);
  await page.mouse.down();
  await page.mouse.move(...to, { steps: 6 });
  await page.mouse.up();
}

// Waits past the estimate's pause until no estimate is on the wire and the last reply is in.
// Given the wire's length before an edit that asks for an estimate, first waits for that
// request to go out: on a busy machine the page's timer can fire well after its pause. Then
// waits until the wire has stayed quiet for longer than the pause.
// Polls the test's own record of the wire until `ok` holds or the wait runs out.
async function waitUntil(ok) {
  const end = Date.now() + WAIT.timeout;
  while (!ok() && Date.now() < end) await page.waitForTimeout(20);
}

async function estimateSettled(from = null) {
  const end = Date.now() + WAIT.timeout;
  const count = () => wire.filter(([n]) => n === 'estimate_patterns').length;
  if (from !== null) {
    while (sentSince(from, 'estimate_patterns').length === 0 && Date.now() < end) await page.waitForTimeout(20);
  }
  for (;;) {
    const seen = count();
    await page.waitForTimeout(300);
    while (estimating > 0 && Date.now() < end) await page.waitForTimeout(20);
    if (count() === seen || Date.now() > end) break;
  }
  await page.waitForTimeout(50);
}

// A handle's box on the page. The layer is drawn afresh on every state, so an element found
// may be gone when it is measured: look again.
async function handleBox(name) {
  const end = Date.now() + WAIT.timeout;
  for (;;) {
    const box = await page.locator(`#fib [data-handle="${name}"]`).boundingBox().catch(() => null);
    if (box || Date.now() > end) return box;
    await page.waitForTimeout(20);
  }
}

// Seconds the running job has left at `speed` (beam seconds per second), by the page's state.
async function secondsLeft(speed) {
  const job = await page.evaluate(() => window.korvel.store.get().patterning);
  return (job.total - job.elapsed) / speed;
}

async function clearAll() {
  await page.click('[data-pp-clear]');
  await page.waitForFunction(() => window.korvel.patterns.get().patterns.length === 0);
}

// Draws `tool` on the FIB view from field point a to b (metres); answers the wire forms sent
// with the first estimate request that follows.
async function drawAndSend(tool, a, b) {
  const view = await fibView();
  const from = wire.length;
  await page.click(`#fib [data-shape=${tool}]`);
  await drag(view.toPage(a), view.toPage(b));
  await estimateSettled(from);
  const sent = sentSince(from, 'estimate_patterns');
  return { view, sent: sent.at(-1)?.patterns ?? null };
}

// ---- Tests ----

test('each shape drawn on the FIB view goes on the wire with its size, and a flat drag adds nothing', async () => {
  await clearAll();
  const u = 1e-6;
  const cases = [
    ['rectangle', [-4 * u, 3 * u], [6 * u, -2 * u], { size: [10 * u, 5 * u], rotation: 0, centre: [u, 0.5 * u] }],
    ['regular_cross_section', [-4 * u, -3 * u], [4 * u, 3 * u], { size: [8 * u, 6 * u], rotation: Math.PI, centre: [0, 0] }],
    ['cleaning_cross_section', [-4 * u, 3 * u], [4 * u, -3 * u], { size: [8 * u, 6 * u], rotation: 0, centre: [0, 0] }],
    ['line', [0, 0], [6 * u, 8 * u], { size: [10 * u, 0], rotation: Math.atan2(8, 6), centre: [3 * u, 4 * u] }],
    ['circle', [u, u], [4 * u, 5 * u], { size: [10 * u, 0], rotation: 0, centre: [u, u] }],
  ];
  for (const [i, [tool, a, b, want]] of cases.entries()) {
    const { view, sent } = await drawAndSend(tool, a, b);
    assert.ok(sent, `${tool}: an estimate was asked`);
    assert.equal(sent.length, i + 1, `${tool}: the whole list is sent`);
    const p = sent[i];
    assert.deepEqual(Object.keys(p).sort(), ['application', 'centre', 'depth', 'dwell_time', 'gas', 'overlap', 'refresh_time', 'rotation', 'shape', 'size']);
    assert.equal(p.shape, tool);
    assert.equal(p.gas, null);
    assert.equal(p.dwell_time, null);
    assert.equal(p.depth, 2e-6);
    // The mouse lands on whole pixels: allow a pixel or two of the field.
    const px = 2 * view.scale;
    for (const k of [0, 1]) {
      assert.ok(Math.abs(p.size[k] - want.size[k]) <= px, `${tool} size ${k}: ${p.size[k]} vs ${want.size[k]}`);
      assert.ok(Math.abs(p.centre[k] - want.centre[k]) <= px, `${tool} centre ${k}: ${p.centre[k]} vs ${want.centre[k]}`);
    }
    near(p.rotation, want.rotation, `${tool} rotation`, 0.05);
    // Drawn patterns are selected and the tool is put down.
    const s = await page.evaluate(() => window.korvel.patterns.get());
    assert.equal(s.selected, s.patterns[i].id);
    assert.equal(s.tool, null);
  }
  // A cross-section drawn upwards has its face (red line) on its upper edge.
  const faceY = await page.$eval('#fib svg.patterns g.regular_cross_section .face', (l) => Number(l.getAttribute('y1')));
  const polyTop = await page.$eval('#fib svg.patterns g.regular_cross_section .outline', (el) =>
    Math.min(...el.getAttribute('points').split(' ').map((pt) => Number(pt.split(',')[1]))));
  assert.ok(Math.abs(faceY - polyTop) < 0.01, `face ${faceY} on the top edge ${polyTop}`);
  // Horizontal drags with the rectangle and cross-section tools have no height: nothing added.
  const count = (await patterns()).length;
  const view = await fibView();
  for (const tool of ['rectangle', 'regular_cross_section']) {
    await page.click(`#fib [data-shape=${tool}]`);
    await drag(view.toPage([-3e-6, 8e-6]), view.toPage([3e-6, 8e-6]));
  }
  assert.equal((await patterns()).length, count);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.korvel.patterns.get().tool), null);
  await saveScreenshot(page, 'patterns-shapes');
  assert.deepEqual(errors, []);
});

test('the estimate shows under the pattern, in the estimate block and in the list', async () => {
  await clearAll();
  await drawAndSend('rectangle', [-2e-6, 1e-6], [2e-6, -1e-6]);
  const s = await page.evaluate(() => window.korvel.patterns.get());
  assert.equal(s.estimateError, '');
  const seconds = s.estimates[0].seconds;
  assert.ok(seconds > 0);
  const time = await page.evaluate((t) => {
    // The page's own time format, read back through a row of the list.
    return document.querySelector('.pp-list tbody tr td:nth-child(6)').textContent;
  }, seconds);
  assert.ok(time.length > 0);
  const label = await page.textContent('#fib svg.patterns g.pattern text.size-label');
  assert.equal(label, `4 µm × 2 µm · Z 2 µm · ${time}`);
  const block = await page.textContent('[data-pp-estimate]');
  assert.match(block, new RegExp(`^#1：时间 ${time.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} · 电流密度 [0-9.]+ pA/µm² · `));
  assert.match(block, /合计 1 个图形，/);
  const row = await page.$$eval('.pp-list tbody tr td', (tds) => tds.slice(0, 5).map((td) => td.textContent));
  assert.equal(row[1], '矩形');
  assert.equal(row[3], '4.00×2.00');
  assert.equal(row[4], '2');
  // A new depth is sent with the next estimate.
  const from = wire.length;
  await page.fill('[data-pp-depth]', '0.5');
  await page.press('[data-pp-depth]', 'Enter');
  await estimateSettled(from);
  assert.equal(sentSince(from, 'estimate_patterns').at(-1).patterns[0].depth, 5e-7);
  const shallower = await page.evaluate(() => window.korvel.patterns.get().estimates[0].seconds);
  assert.ok(shallower < seconds, `${shallower} < ${seconds}`);
});

test('select, move and resize on the view; Delete deletes, but not while typing', async () => {
  await clearAll();
  const { view } = await drawAndSend('rectangle', [-2e-6, 1e-6], [2e-6, -1e-6]);
  await page.keyboard.press('Escape'); // clears the selection
  assert.equal(await page.evaluate(() => window.korvel.patterns.get().selected), null);
  // Press on the pattern and move it 3 µm right.
  const from = wire.length;
  await drag(view.toPage([0, 0]), view.toPage([3e-6, 0]));
  await estimateSettled(from);
  let [p] = await patterns();
  assert.ok(Math.abs(p.centre[0] - 3e-6) <= 2 * view.scale, `moved to ${p.centre[0]}`);
  assert.equal(await page.evaluate(() => window.korvel.patterns.get().selected), p.id);
  // One estimate for the whole drag, asked at release.
  assert.equal(sentSince(from, 'estimate_patterns').length, 1);
  // The top-right handle pulled out keeps the bottom-left corner where it was.
  const handle = await handleBox('1,1');
  const grip = [handle.x + handle.width / 2, handle.y + handle.height / 2];
  const cornerBefore = [p.centre[0] - p.size[0] / 2, p.centre[1] - p.size[1] / 2];
  await drag(grip, [grip[0] + 20, grip[1] - 10]);
  [p] = await patterns();
  near(p.centre[0] - p.size[0] / 2, cornerBefore[0], 'fixed corner x', 1e-6);
  near(p.centre[1] - p.size[1] / 2, cornerBefore[1], 'fixed corner y', 1e-6);
  assert.ok(Math.abs(p.size[0] - (4e-6 + 20 * view.scale)) <= 2 * view.scale);
  // Dragged onto the opposite corner, the size stays above zero.
  const h2 = await handleBox('1,1');
  const corner = view.toPage(cornerBefore);
  await drag([h2.x + 4, h2.y + 4], corner);
  await estimateSettled();
  [p] = await patterns();
  assert.ok(p.size[0] > 0 && p.size[1] > 0, `size ${p.size}`);
  assert.equal(await page.evaluate(() => window.korvel.patterns.get().estimateError), '');
  // Delete while typing in an input deletes nothing; on the page it deletes the selection.
  await page.focus('[data-pp-depth]');
  await page.keyboard.press('Delete');
  assert.equal((await patterns()).length, 1);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Delete');
  assert.equal((await patterns()).length, 0);
});

test('lamella template: the rough pair faces the lamella, the polish pair reaches the target', async () => {
  await clearAll();
  await page.selectOption('[data-pp-lamella=roughGap]', '0.000002');
  const view = await fibView();
  assert.equal(await page.isDisabled('[data-pp-polish]'), true);
  await page.click('#controls [data-pp-shape=lamella]');
  assert.ok(await page.$eval('#fib', (v) => v.classList.contains('drawing-mode')));
  const from = wire.length;
  const [a, b] = [view.toPage([-5e-6, 1e-6]), view.toPage([5e-6, 1e-6])];
  await drag(a, [b[0], b[1] + 15]); // only the pointer's x counts
  await estimateSettled(from);
  let list = sentSince(from, 'estimate_patterns').at(-1).patterns;
  assert.deepEqual(list.map((p) => [p.shape, p.rotation]), [['regular_cross_section', 0], ['regular_cross_section', Math.PI]]);
  // The lamella's centre line lies where the drag began (to a pixel).
  const cy = (list[0].centre[1] + list[1].centre[1]) / 2;
  assert.ok(Math.abs(cy - 1e-6) <= 1.5 * view.scale, `centre line ${cy}`);
  const width = list[0].size[0];
  assert.ok(Math.abs(width - 1e-5) <= 2 * view.scale, `width ${width}`);
  near(list[0].centre[1], cy + 1e-6 + 3e-6, 'upper box');
  near(list[1].centre[1], cy - 1e-6 - 3e-6, 'lower box');
  for (const p of list) {
    near(p.size[0], width, 'width');
    near(p.size[1], 6e-6, 'box height');
    assert.equal(p.depth, 2.5e-5, "the template's depth, not the next pattern's");
  }
  assert.equal(await page.isDisabled('[data-pp-polish]'), false);
  const polishFrom = wire.length;
  await page.click('[data-pp-polish]');
  await estimateSettled(polishFrom);
  list = sentSince(polishFrom, 'estimate_patterns').at(-1).patterns;
  // The rough pair leaves the list with the polish pair's arrival; it can be put back.
  const n = (2e-6 - 2e-7) / 2 + 3e-7;
  assert.deepEqual(list.map((p) => [p.shape, p.rotation]), [['cleaning_cross_section', 0], ['cleaning_cross_section', Math.PI]]);
  near(list[0].size[1], n, 'polish height');
  near(list[0].centre[1] - n / 2, cy + 1e-7, 'upper inner edge 100 nm above the centre line');
  near(list[1].centre[1] + n / 2, cy - 1e-7, 'lower inner edge');
  await saveScreenshot(page, 'patterns-lamella');
  assert.equal(await page.isDisabled('[data-pp-restore-rough]'), false);
  const restoreFrom = wire.length;
  await page.click('[data-pp-restore-rough]');
  await estimateSettled(restoreFrom);
  assert.deepEqual(sentSince(restoreFrom, 'estimate_patterns').at(-1).patterns.map((p) => p.shape),
    ['regular_cross_section', 'regular_cross_section', 'cleaning_cross_section', 'cleaning_cross_section']);
  assert.equal(await page.isDisabled('[data-pp-restore-rough]'), true);
  await page.selectOption('[data-pp-lamella=roughGap]', '0.000001');
});

test('the processing tab edits the selected pattern: scan direction, sizes, application, order', async () => {
  await clearAll();
  await drawAndSend('regular_cross_section', [-5e-6, 2e-6], [5e-6, 0]);
  await drawAndSend('line', [-3e-6, -4e-6], [3e-6, -4e-6]);
  await page.click('.pp-list tbody tr:nth-child(1)');
  assert.equal(await page.textContent('[data-pp-legend]'), '属性：#1 截面 RCS');
  assert.equal(await page.isVisible('[data-pp-direction]'), true);
  assert.equal(await page.isVisible('[data-pp-rotation]'), false);
  assert.equal(await page.inputValue('[data-pp-direction]'), 'top_to_bottom');
  // A quarter turn swaps width and height.
  let from = wire.length;
  const [before] = await patterns();
  await page.selectOption('[data-pp-direction]', 'left_to_right');
  await estimateSettled(from);
  let [sent] = sentSince(from, 'estimate_patterns').at(-1).patterns;
  assert.deepEqual(sent.size, [before.size[1], before.size[0]]);
  near(sent.rotation, Math.PI / 2, 'rotation');
  // A typed size and a new application (its dwell and overlap back to the file's).
  from = wire.length;
  await page.fill('[data-pp-size="0"]', '3');
  await page.press('[data-pp-size="0"]', 'Enter');
  await page.fill('[data-pp-size="1"]', '0'); // not above 0: not committed
  await page.press('[data-pp-size="1"]', 'Enter');
  const application = await page.$eval('[data-pp-application]', (s) => [...s.options].find((o) => o.value !== s.value).value);
  await page.selectOption('[data-pp-application]', application);
  // On a busy machine the size's estimate may settle before the application's has left.
  await waitUntil(() => sentSince(from, 'estimate_patterns').at(-1)?.patterns[0]?.application === application);
  await estimateSettled(from);
  [sent] = sentSince(from, 'estimate_patterns').at(-1).patterns;
  near(sent.size[0], 3e-6, 'typed width');
  assert.deepEqual([sent.size[1], sent.application, sent.dwell_time, sent.overlap], [before.size[0], application, null, null]);
  // The line has no Y size and a rotation slider; the list's buttons reorder and delete.
  await page.click('.pp-list tbody tr:nth-child(2)');
  assert.equal(await page.isDisabled('[data-pp-size="1"]'), true);
  assert.equal(await page.isVisible('[data-pp-rotation]'), true);
  await page.click('.pp-list tbody tr:nth-child(2) button[title=提前]');
  assert.deepEqual((await patterns()).map((p) => p.shape), ['line', 'regular_cross_section']);
  await page.click('.pp-list tbody tr:nth-child(1) button[title=删除]');
  assert.deepEqual((await patterns()).map((p) => p.shape), ['regular_cross_section']);
});

test('milling: an empty list shows the hint; start and stop with their texts', async () => {
  await clearAll();
  let from = wire.length;
  await page.click('#fib [data-mill]');
  const status = '#fib [data-mill-status]';
  await page.waitForFunction((s) => document.querySelector(s).textContent !== '', status);
  assert.equal(await page.textContent(status), '还没有图形：先选一个形状，在 FIB 图上拖动画出来');
  assert.ok(await page.$eval(status, (el) => el.classList.contains('error')));
  assert.equal(opsSince(from, 'start_patterning').length, 0);
  // A run that only the stop can end: a deep box at speed 1, the simulator's real time.
  await drawAndSend('rectangle', [-3e-6, 2e-6], [3e-6, -2e-6]);
  from = wire.length;
  await page.fill('[data-pp-depth]', '20');
  await page.press('[data-pp-depth]', 'Enter');
  await estimateSettled(from);
  await page.selectOption('[data-pp-speed]', '1');
  from = wire.length;
  await page.click('#fib [data-mill]');
  await page.waitForFunction(() => Boolean(window.korvel.store.get().patterning), null, WAIT);
  const [start] = opsSince(from, 'start_patterning');
  assert.equal(start.speed, 1);
  assert.equal(start.patterns.length, 1);
  assert.ok(await secondsLeft(start.speed) > OUTLASTS);
  await page.waitForFunction((s) => document.querySelector(s).textContent.startsWith('加工中 '), status, WAIT);
  assert.match(await page.textContent(status), /^加工中 \d+% · 第 1\/1 个 · 剩余 .+（模拟时间）$/);
  assert.equal(await page.textContent('#fib [data-mill]'), '停止加工');
  assert.equal(await page.isVisible('#fib [data-mill-skip]'), true);
  assert.match(await page.textContent('[data-pp-status]'), /^加工中 \d+%$/);
  assert.equal(await page.textContent('[data-pp-mill]'), '停止加工');
  // No handles while milling.
  assert.equal(await page.$$eval('#fib .handle', (hs) => hs.length), 0);
  await page.click('[data-pp-mill]');
  await page.waitForFunction(() => !window.korvel.store.get().patterning, null, WAIT);
  assert.equal(opsSince(from, 'stop_patterning').length, 1);
  assert.equal(await page.textContent('[data-pp-status]'), '已停止（已加工的部分保留）');
  assert.equal(await page.textContent(status), '已停止（已加工的部分保留）');
  assert.equal(await page.textContent('#fib [data-mill]'), '开始加工');
  assert.equal(await page.isVisible('#fib [data-mill-skip]'), false);
  // The list's result cell says the box was stopped short, and how far it got.
  const result = () => page.textContent('.pp-list tbody tr td:nth-child(8)');
  await page.waitForFunction(() => document.querySelector('.pp-list tbody tr td:nth-child(8)').textContent.startsWith('上次加工在这里被停止'), null, WAIT);
  assert.match(await result(), /^上次加工在这里被停止：只铣了(约 \d+%|不到 1%)，没到 Z（再开始加工从头铣整个列表） · \S/);
  assert.match(await page.textContent('[data-pp-estimate]'), /上次加工在这里被停止/);
  // Run again and skip to the end: the run is reported finished.
  from = wire.length;
  await page.click('#fib [data-mill]');
  await page.waitForFunction(() => Boolean(window.korvel.store.get().patterning), null, WAIT);
  await page.click('#fib [data-mill-skip]');
  await page.waitForFunction(() => !window.korvel.store.get().patterning, null, WAIT);
  assert.deepEqual(opsSince(from, 'fast_forward').map((op) => op.which), [['patterning']]);
  await page.waitForFunction((s) => document.querySelector(s).textContent.startsWith('加工完成'), status, WAIT);
  assert.equal(await page.textContent(status), '加工完成（图形保留，可删除或再加工）');
  assert.equal(await page.textContent('[data-pp-status]'), '加工完成');
  assert.equal((await patterns()).length, 1, 'the list stays after milling');
  assert.doesNotMatch(await result(), /上次加工/);
});

// Reads the FIB canvas's pixels (RGBA) and its size.
const canvasPixels = () => page.evaluate(() => {
  const canvas = document.querySelector('#fib canvas.image');
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  return { width: canvas.width, height: canvas.height, data: Array.from(data) };
});

// Pixels that differ between two images, split by whether they lie in the box [x0, x1) x [y0, y1).
function differences(a, b, [x0, y0, x1, y1]) {
  let inside = 0;
  let outside = 0;
  for (let y = 0; y < a.height; y += 1) {
    for (let x = 0; x < a.width; x += 1) {
      const i = (y * a.width + x) * 4;
      if (a.data[i] === b.data[i]) continue;
      if (x >= x0 && x < x1 && y >= y0 && y < y1) inside += 1;
      else outside += 1;
    }
  }
  return { inside, outside };
}

test('while milling a stopped FIB scan changes only in the pattern areas, and one preview follows', async () => {
  await clearAll();
  // A frame at the view's present size is shown before the scan stops.
  await page.waitForFunction((w) => {
    const { imageShown, canvas, view } = window.korvel.views.fib;
    return imageShown && canvas.width === w && canvas.height === Math.round((w * view.clientHeight) / view.clientWidth);
  }, SMALL, WAIT);
  // Stop the FIB scan: the image freezes.
  await page.click('.pane[data-pane=fib] [data-scan]');
  await page.waitForFunction(() => window.korvel.store.get().ion.blanked === true, null, WAIT);
  // A frame already under way when the scan stopped still lands (on a loaded machine it can take
  // a while): the image is frozen once no frame is on the wire and none has come for a second.
  let painted = -1;
  for (let k = 0; k < 120; k += 1) {
    const now = await page.evaluate(() => window.korvel.views.fib.frames);
    if (now === painted && grabbing === 0) break;
    painted = now;
    await page.waitForTimeout(1000);
  }
  const frozen = await canvasPixels();
  const { view } = await drawAndSend('rectangle', [-4e-6, 3e-6], [4e-6, -3e-6]);
  // Deep enough that even at ten times the real time only the skip ends the run.
  let from = wire.length;
  await page.fill('[data-pp-depth]', '20');
  await page.press('[data-pp-depth]', 'Enter');
  await estimateSettled(from);
  await page.selectOption('[data-pp-speed]', '10');
  from = wire.length;
  await page.click('#fib [data-mill]');
  await page.waitForFunction(() => Boolean(window.korvel.store.get().patterning), null, WAIT);
  assert.ok(await secondsLeft(10) > OUTLASTS);
  assert.equal(await page.textContent('#fib [data-info]'), '加工中：只扫图形区域');
  // Frames keep coming while milling; give a few of them time to be painted.
  await page.waitForFunction((n) => window.korvel.views.fib.frames > n, await page.evaluate(() => window.korvel.views.fib.frames) + 3, WAIT);
  const milling = await canvasPixels();
  // The pattern's box in canvas pixels, with a pixel of margin for the clip's edge.
  const k = milling.width / (await page.evaluate(() => document.getElementById('fib').clientWidth));
  const [left, top] = (await page.evaluate(() => [document.getElementById('fib').clientWidth, document.getElementById('fib').clientHeight]))
    .map((v) => v / 2);
  const half = [4e-6 / view.scale, 3e-6 / view.scale];
  const box = [(left - half[0]) * k - 2, (top - half[1]) * k - 2, (left + half[0]) * k + 2, (top + half[1]) * k + 2];
  assert.deepEqual([milling.width, milling.height], [frozen.width, frozen.height]);
  const during = differences(frozen, milling, box);
  assert.equal(during.outside, 0, 'nothing outside the pattern changes');
  assert.ok(during.inside > 0, 'the pattern area is painted from new frames');
  await saveScreenshot(page, 'patterns-milling');
  // Finish the run: exactly one preview is grabbed, and again only the pattern area changes.
  await page.click('#fib [data-mill-skip]');
  await page.waitForFunction(() => !window.korvel.store.get().patterning, null, WAIT);
  const end = Date.now() + WAIT.timeout;
  while (sentSince(from, 'grab_preview').length === 0 && Date.now() < end) await page.waitForTimeout(50);
  await page.waitForTimeout(1500);
  const previews = sentSince(from, 'grab_preview');
  assert.equal(previews.length, 1);
  assert.equal(previews[0].request.dwell_time, null);
  const after = await canvasPixels();
  assert.equal(differences(frozen, after, box).outside, 0);
  assert.equal(await page.textContent('#fib [data-info]'), '已停止扫描（画面定格）');
  // Nothing more is grabbed while the scan stays stopped.
  const ionGrabs = () => [...sentSince(from, 'grab_image'), ...sentSince(from, 'grab_preview')].filter((a) => a.request.beam === 'ion').length;
  const grabs = ionGrabs();
  await page.waitForTimeout(1200);
  assert.equal(ionGrabs(), grabs);
  await page.click('.pane[data-pane=fib] [data-scan]');
  await page.waitForFunction(() => window.korvel.store.get().ion.blanked === false, null, WAIT);
});

test('pattern groups: a hand-written file keeps only well-formed patterns; a saved group reloads', async () => {
  await page.waitForFunction(() => document.querySelectorAll('[data-list="pattern-sets"] .saved-item').length > 0, null, WAIT);
  const items = await page.$$eval('[data-list="pattern-sets"] .saved-item', (rows) => rows.map((r) => [r.querySelector('b').textContent, r.querySelector('.describe').textContent]));
  assert.deepEqual(items, [['<i>手写</i>', '1 个图形']]);
  await clearAll();
  await drawAndSend('circle', [0, 0], [3e-6, 0]);
  await drawAndSend('line', [-3e-6, -5e-6], [3e-6, -5e-6]);
  await page.fill('[data-list="pattern-sets"] [data-saved-name]', '两个');
  await page.click('[data-list="pattern-sets"] [data-saved-add]');
  await page.waitForFunction(() => document.querySelectorAll('[data-list="pattern-sets"] .saved-item').length === 2);
  const saved = await patterns();
  // On disk: the patterns without ids, with every pattern key.
  const file = await readJsonWhen(libraryFile('pattern-sets'), (list) => list.some((g) => g.name === '两个'));
  const group = file.find((g) => g.name === '两个');
  assert.equal(group.data.length, 2);
  assert.deepEqual(Object.keys(group.data[0]).sort(), ['application', 'centre', 'depth', 'dwell_time', 'overlap', 'refresh_time', 'rotation', 'shape', 'size']);
  assert.equal(file.length, 2, 'the dropped groups are not written back');
  await clearAll();
  const from = wire.length;
  await page.click('[data-list="pattern-sets"] .saved-item:nth-child(2) button');
  await estimateSettled(from);
  const loaded = await patterns();
  assert.deepEqual(loaded.map((p) => [p.shape, p.centre, p.size]), saved.map((p) => [p.shape, p.centre, p.size]));
  assert.ok(loaded.every((p, i) => p.id > saved[i].id), 'fresh ids');
  assert.deepEqual(sentSince(from, 'estimate_patterns').at(-1).patterns.map((p) => p.shape), ['circle', 'line']);
  // The hand-written group loads its one good pattern.
  await page.click('[data-list="pattern-sets"] .saved-item:nth-child(1) button');
  const [one] = await patterns();
  assert.deepEqual([one.shape, one.centre, one.size, one.depth], [GOOD.shape, GOOD.centre, GOOD.size, GOOD.depth]);
  assert.equal(await page.evaluate(() => window.korvel.patterns.get().selected), null);
  assert.deepEqual(errors, []);
});

test('a scenario start or restore (korvel-reset) clears the list and the status', async () => {
  assert.ok((await patterns()).length > 0);
  await page.evaluate(() => window.dispatchEvent(new Event('korvel-reset')));
  assert.equal((await patterns()).length, 0);
  assert.equal(await page.isVisible('#fib [data-mill-status]'), false);
});
