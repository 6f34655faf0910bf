// Pointer control of the image views in a real browser: each gesture sends its operation (read
// off the wire), measurements keep their length across a zoom, and needle dragging with its Z
// strip, whose repeat stops when the window loses the focus.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession } from './harness.mjs';

const WAIT = { timeout: 120000 };

let session;
let page;
const errors = [];
const ops = [];
const grabs = [];
// While set, every state the core sends reports an inserted needle 5.25 µm over the surface,
// so that the page side of needle dragging can be driven whatever the core allows.
let fakeInsertedNeedle = false;

function withInsertedNeedle(text) {
  const s = JSON.parse(text);
  s.manipulator = { ...s.manipulator, status: 'inserted', clearance: 5.25e-6, touch: false };
  return JSON.stringify(s);
}

before(async () => {
  session = await openSession({ viewport: { width: 1000, height: 700 }, webgl: false });
  page = await session.context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('request', (request) => {
    if (request.url().endsWith('/cmd/operate')) ops.push(JSON.parse(request.postData()).op);
    if (request.url().endsWith('/cmd/grab_image')) grabs.push(JSON.parse(request.postData()).request.beam);
  });
  await page.route('**/cmd/operate', async (route) => {
    if (!fakeInsertedNeedle) return route.continue();
    const response = await route.fetch();
    const body = await response.text();
    return route.fulfill({ response, body: response.status() === 200 ? withInsertedNeedle(body) : body });
  });
  await page.goto(session.url('index.html'));
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
  await page.waitForFunction(() => window.korvel.views.sem.frames >= 1, null, WAIT);
});

after(async () => {
  await page?.unrouteAll({ behavior: 'ignoreErrors' });
  await session?.close();
});

const viewBox = (id) => page.locator(`#${id}`).boundingBox();
const state = () => page.evaluate(() => window.korvel.store.get());
const near = (actual, expected, what, tolerance = 1e-9) =>
  assert.ok(Math.abs(actual - expected) <= tolerance * Math.max(1, Math.abs(expected)), `${what}: ${actual} != ${expected}`);

// Runs `gesture` and answers the operations sent from then until the sender went quiet.
async function sent(gesture, kinds) {
  const from = ops.length;
  await gesture();
  await page.waitForTimeout(400);
  await page.waitForFunction(() => window.korvel.inflight.count === 0, null, WAIT);
  return ops.slice(from).filter((op) => kinds.includes(op.op));
}

async function dragOn(id, dx, dy, { button = 'left', modifiers = [], at = [0.4, 0.5] } = {}) {
  const b = await viewBox(id);
  const x = b.x + b.width * at[0];
  const y = b.y + b.height * at[1];
  for (const key of modifiers) await page.keyboard.down(key);
  await page.mouse.move(x, y);
  await page.mouse.down({ button });
  for (let i = 1; i <= 4; i += 1) await page.mouse.move(x + (dx * i) / 4, y + (dy * i) / 4);
  await page.mouse.up({ button });
  for (const key of modifiers) await page.keyboard.up(key);
}

const sum = (list, key) => list.reduce((total, op) => total + (op[key] ?? 0), 0);

test('dragging the SEM image moves the stage by the travel in field units', async () => {
  const before = await state();
  const b = await viewBox('sem');
  const scale = before.electron.horizontal_field_width / (b.width - 2); // the view inside its border
  const moves = await sent(() => dragOn('sem', 80, -40), ['move_stage']);
  assert.ok(moves.length >= 1);
  for (const op of moves) assert.equal(op.relative, true);
  near(sum(moves, 'x'), 80 * scale, 'x', 1e-6);
  near(sum(moves, 'y'), (40 * scale) / Math.cos(before.stage.tilt), 'y', 1e-6);
});

test('modifier drags focus, correct astigmatism and shift the beam; the wheel zooms', async () => {
  const before = (await state()).electron;
  const focus = await sent(() => dragOn('sem', 30, 0, { button: 'right' }), ['set_focus', 'move_stage']);
  assert.ok(focus.length >= 1 && focus.every((op) => op.op === 'set_focus' && op.beam === 'electron'), JSON.stringify(focus));
  assert.ok(focus.at(-1).working_distance > before.working_distance);
  const shiftFocus = await sent(() => dragOn('sem', -30, 0, { modifiers: ['Shift'] }), ['set_focus', 'move_stage']);
  assert.ok(shiftFocus.every((op) => op.op === 'set_focus'));

  const stig = await sent(() => dragOn('sem', 20, 10, { modifiers: ['Alt', 'Control'] }), ['set_beam', 'move_stage']);
  assert.ok(stig.length >= 1 && stig.every((op) => op.op === 'set_beam' && 'stigmator' in op.update), JSON.stringify(stig));
  const stigmator = (await state()).electron.stigmator;
  near(stigmator[0], before.stigmator[0] + 20 * 2e-4, 'stigmator x', 1e-6);
  near(stigmator[1], before.stigmator[1] - 10 * 2e-4, 'stigmator y', 1e-6);

  const shift = await sent(() => dragOn('sem', 10, 0, { modifiers: ['Control'] }), ['set_beam', 'move_stage']);
  assert.ok(shift.length >= 1 && shift.every((op) => op.op === 'set_beam' && 'beam_shift' in op.update), JSON.stringify(shift));
  assert.ok((await state()).electron.beam_shift[0] < before.beam_shift[0]);

  const b = await viewBox('fib');
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  const hfw = (await state()).ion.horizontal_field_width;
  const zoom = await sent(() => page.mouse.wheel(0, 100), ['set_field_width']);
  assert.ok(zoom.length >= 1);
  assert.equal(zoom.at(-1).beam, 'ion');
  near(zoom.at(-1).horizontal_field_width, hfw * Math.exp(0.15), 'zoomed field', 1e-6);
});

test('a double click brings the clicked point to the centre with the stage', async () => {
  const b = await viewBox('fib');
  const s = await state();
  const scale = s.ion.horizontal_field_width / (b.width - 2);
  const moves = await sent(() => page.mouse.dblclick(b.x + 1 + (b.width - 2) / 2 + 50, b.y + 1 + (b.height - 2) / 2), ['move_stage']);
  assert.ok(moves.length >= 1);
  near(sum(moves, 'x'), -50 * scale, 'x', 1e-3);
  near(sum(moves, 'y'), 0, 'y', 1e-3);
});

test('a measured line keeps its length label when the field width changes', async () => {
  await page.click('#sem [data-measure=line]');
  assert.equal(await page.getAttribute('#sem [data-measure=line]', 'class'), 'active');
  const b = await viewBox('sem');
  const s = await state();
  const stages = ops.length;
  await page.mouse.move(b.x + 100, b.y + 200);
  await page.mouse.down();
  await page.mouse.move(b.x + 200, b.y + 200);
  await page.mouse.move(b.x + 300, b.y + 200);
  await page.mouse.up();
  assert.equal(ops.slice(stages).filter((op) => op.op === 'move_stage').length, 0, 'measuring moves nothing');
  const label = await page.textContent('#sem .measure-layer text');
  const width = await page.$eval('#sem', (v) => v.clientWidth);
  const metres = (200 * s.electron.horizontal_field_width) / width;
  assert.equal(label, `${(metres * 1e6).toFixed(2)} µm · 0.0°`);
  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    store.set(await api.operate({ op: 'set_field_width', beam: 'electron', horizontal_field_width: 5e-5 }));
  });
  assert.equal(await page.textContent('#sem .measure-layer text'), label);
  const line = await page.$eval('#sem .measure-layer line', (l) => Number(l.getAttribute('x2')) - Number(l.getAttribute('x1')));
  near(line, (metres / 5e-5) * width, 'drawn length', 1e-6);
  // The wheel zooms while the tool is chosen.
  const zoom = await sent(() => page.mouse.wheel(0, -100), ['set_field_width']);
  assert.ok(zoom.length >= 1 && zoom.every((op) => op.beam === 'electron'));
  await page.keyboard.press('Escape');
  assert.equal(await page.getAttribute('#sem [data-measure=line]', 'class'), '');
  assert.equal(await page.locator('#sem .measure-layer line').count(), 1);
  await page.click('#sem [data-measure-clear]');
  assert.equal(await page.locator('#sem .measure-layer *').count(), 0);
});

// Needle dragging needs an inserted needle; the frame loops are stopped and the store, and
// every state read after it, are given an inserted needle, so the page side can be driven
// whatever the core allows.
test('needle dragging: the drag and the Z strip move the needle; blur stops the Z repeat; Ctrl+J returns to the stage', async () => {
  assert.equal(await page.isVisible('#sem .needle-mode'), false);
  const voltageChip = '[data-pane=sem] [data-menu=voltage]';
  const voltage = await page.textContent(voltageChip);
  fakeInsertedNeedle = true;
  // The state poll brings the inserted needle in; every read after it reports one too.
  await page.waitForFunction(() => window.korvel.store.get().manipulator.status === 'inserted', null, WAIT);
  await page.evaluate(() => {
    const { views, store } = window.korvel;
    views.sem.stop();
    views.fib.stop();
    const s = store.get();
    store.set({ ...s, electron: { ...s.electron, voltage: 1000 }, manipulator: { ...s.manipulator, status: 'inserted', clearance: 5.25e-6, touch: false } });
  });
  // Stopped views no longer follow the store, and grab nothing once their last grab is back.
  assert.equal(await page.textContent(voltageChip), voltage);
  await page.waitForTimeout(300);
  const grabbed = grabs.length;
  assert.equal(await page.evaluate(() => window.korvel.needleDrag.get()), true);
  assert.equal(await page.isVisible('#sem .needle-mode'), true);
  assert.equal(await page.textContent('#sem .needle-badge'), 'EasyLift · 拖动移针 · 右侧 Z 区上下拖调高度 · ⌘/Ctrl+J 切换');
  assert.equal(await page.textContent('#sem [data-gap]'), '离表面 5.3 µm');
  assert.equal(await page.getAttribute('#sem [data-gap]', 'data-kind'), 'close');

  const drag = await sent(() => dragOn('fib', 40, 0), ['needle_move', 'move_stage']);
  assert.ok(drag.length >= 1 && drag.every((op) => op.op === 'needle_move' && op.relative === true), JSON.stringify(drag));
  assert.ok(drag[0].x > 0);

  // The Z strip: hold below the start point; ticks every 100 ms until the window loses focus.
  const b = await viewBox('sem');
  const from = ops.length;
  await page.mouse.move(b.x + b.width - 30, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width - 30, b.y + b.height / 2 + 30);
  // A tick goes out once the previous one is answered, so a slow machine may need longer than 200 ms.
  const zTicks = () => ops.slice(from).filter((op) => op.op === 'needle_move');
  for (const end = Date.now() + 30000; zTicks().length < 2 && Date.now() < end;) await page.waitForTimeout(50);
  await page.waitForTimeout(300);
  const ticks = zTicks();
  assert.ok(ticks.length >= 2, `ticks: ${ticks.length}`);
  for (const op of ticks) assert.ok(op.z < 0 && op.x === undefined, JSON.stringify(op));
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  // What the sender had gathered before the blur may still go out; after that, nothing.
  await page.waitForTimeout(150);
  await page.waitForFunction(() => window.korvel.inflight.count === 0, null, WAIT);
  await page.waitForTimeout(100);
  const needleMoves = () => ops.filter((op) => op.op === 'needle_move').length;
  const stopped = needleMoves();
  await page.waitForTimeout(400);
  assert.equal(needleMoves(), stopped, 'no tick after blur');
  await page.mouse.up();

  assert.equal(grabs.length, grabbed, 'grabs after stop');
  await page.keyboard.press('Control+j');
  assert.equal(await page.evaluate(() => window.korvel.needleDrag.get()), false);
  assert.equal(await page.isVisible('#sem .needle-mode'), false);
  const stage = await sent(() => dragOn('fib', 40, 0), ['needle_move', 'move_stage']);
  assert.ok(stage.length >= 1 && stage.every((op) => op.op === 'move_stage'), JSON.stringify(stage));
  assert.deepEqual(errors, []);
});
