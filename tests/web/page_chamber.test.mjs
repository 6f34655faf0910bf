// The chamber view and the stage bar in a real browser with software WebGL: the scene built
// from chamber_layout, picking and the double-click move checked on the wire, the cameras, the
// stage bar's one absolute move per input, the Z joystick; and, without WebGL, the notice in
// the pane while the rest of the page works.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, saveScreenshot } from './harness.mjs';

const WAIT = { timeout: 120000, polling: 100 };
const SOFTWARE_GL = ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'];

let session;
let page;
const errors = [];
const moves = [];

// Every move_stage the page sends, as its operation, with whether its reply has come back.
function watchMoves(p, list) {
  p.on('request', (request) => {
    if (!request.url().endsWith('/cmd/operate')) return;
    const { op } = JSON.parse(request.postData());
    if (op.op === 'move_stage') list.push({ op, request, done: false });
  });
  const settle = (request) => {
    const entry = list.find((m) => m.request === request);
    if (entry) entry.done = true;
  };
  p.on('requestfinished', settle);
  p.on('requestfailed', settle);
}

const ops = (list) => list.map((m) => m.op);
async function settled(list, count) {
  const start = Date.now();
  while ((list.length < count || list.some((m) => !m.done)) && Date.now() - start < WAIT.timeout) {
    await page.waitForTimeout(20);
  }
  assert.ok(list.length >= count, `expected ${count} moves, saw ${list.length}`);
}

async function openPage(p) {
  await p.goto(session.url('index.html'));
  await p.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
}

before(async () => {
  session = await openSession({ viewport: { width: 1440, height: 900 }, args: SOFTWARE_GL });
  page = await session.context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  watchMoves(page, moves);
  await openPage(page);
  await page.waitForFunction(() => window.korvel.chamber?.facts().picks.length === 4, null, WAIT);
});

after(async () => {
  await session?.close();
});

// Distinct colours in a screenshot of `selector`, counted in the page.
async function colours(selector) {
  const png = (await page.locator(selector).screenshot()).toString('base64');
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(image, 0, 0);
    const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    const seen = new Set();
    for (let i = 0; i < pixels.length; i += 4) seen.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    return seen.size;
  }, png);
}

const facts = () => page.evaluate(() => window.korvel.chamber.facts());
const tag = () => page.evaluate(() => {
  const el = document.querySelector('[data-pick-tag]');
  return el.hidden ? null : el.textContent;
});
const pointOf = (name) => page.evaluate((n) => window.korvel.chamber.screenPointOf(n), name);

test('the scene is built from chamber_layout and drawn', async () => {
  const f = await facts();
  assert.deepEqual(f.picks, ['测试芯片', 'Pt 靶', 'Grid 1', 'Grid 2']);
  assert.equal(f.columns, 2);
  assert.equal(f.label, '两镜筒夹角 52.0° · 共心点 SEM WD 4.0 mm / FIB WD 16.5 mm · 等离子源');
  assert.ok(f.renders > 0);
  const label = await page.$eval('[data-chamber-label]', (el) => [el.textContent, getComputedStyle(el).cursor]);
  assert.deepEqual(label, ['ⓘ 机器', 'help']);
  const canvas = await page.$eval('#chamber canvas', (c) => [c === c.parentElement.firstElementChild, c.clientWidth, c.parentElement.clientWidth]);
  assert.equal(canvas[0], true, 'the canvas is first in the pane');
  assert.equal(canvas[1], canvas[2]);
  assert.ok((await colours('#chamber canvas')) > 50, 'the chamber canvas is drawn');
  assert.equal(await page.locator('[data-chamber-notice]').count(), 0);
  await saveScreenshot(page, 'page-chamber');
});

test('a click picks the chip, a double click drives the stage there', async () => {
  const chip = await pointOf('测试芯片');
  await page.mouse.click(chip.x, chip.y);
  assert.equal(await tag(), '已选 测试芯片 · 双击移过去');
  // Empty space clears the pick.
  const box = await page.locator('#chamber canvas').boundingBox();
  await page.mouse.click(box.x + 30, box.y + box.height / 2);
  assert.equal(await tag(), null);

  const before = moves.length;
  await page.mouse.dblclick(chip.x, chip.y);
  await settled(moves, before + 1);
  assert.deepEqual(ops(moves.slice(before)), [{ op: 'move_stage', x: 0.006, y: 0 }]);
  assert.equal(await tag(), '正在移到 测试芯片');
  await page.waitForFunction(() => window.korvel.store.get().stage_target.x === 0.006, null, WAIT);
  // The holder moves with the stage: the next test picks on a standing one.
  await page.evaluate(() => window.korvel.api.fastForward([]).then((s) => window.korvel.store.set(s)));
  await page.waitForTimeout(300);
});

test('new samples rebuild the holder: a tissue grid shows its block, the pick is cleared', async () => {
  await page.mouse.click(...Object.values(await pointOf('Grid 2')));
  assert.equal((await facts()).pick, 'Grid 2');
  const layouts = [];
  const watch = (request) => request.url().endsWith('/cmd/chamber_layout') && layouts.push(request);
  page.on('request', watch);
  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    const samples = {
      grid1: { mesh: 200, film: 'holey', load: 'tissue' },
      grid2: { mesh: 200, film: 'continuous', load: 'empty' },
    };
    store.set(await api.operate({ op: 'set_samples', samples, clear_edits: false }));
  });
  await page.waitForFunction(() => window.korvel.chamber.facts().tissues.length === 1, null, WAIT);
  page.off('request', watch);
  assert.equal(layouts.length, 1, 'one chamber_layout for one change of the samples');
  const f = await facts();
  assert.equal(f.pick, null);
  assert.equal(await tag(), null);
  // The block is 0.44 x 0.32 x 0.14 mm across.
  assert.deepEqual(f.tissues[0].map((v) => Math.round(v * 2000) / 1000), [0.44, 0.32, 0.14]);
});

test('the follow camera moves with the specimen', async () => {
  const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) < 1e-6);
  await page.click('[data-camera=sample]');
  const start = await facts();
  assert.equal(start.follow, true);
  assert.ok(near(start.target, start.specimen), JSON.stringify(start));
  const offset = start.camera.map((c, i) => c - start.target[i]);
  assert.ok(near(offset, [4, -6, 4]), JSON.stringify(offset));
  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    store.set(await api.operate({ op: 'move_stage', x: 0.001 }));
    store.set(await api.operate({ op: 'fast_forward', which: [] }));
  });
  const after = await facts();
  assert.notDeepEqual(after.specimen, start.specimen);
  assert.ok(near(after.target, after.specimen), 'the target follows the specimen');
  assert.ok(near(after.camera.map((c, i) => c - after.target[i]), offset), 'the orbit is kept');

  await page.click('[data-camera=overview]');
  const overview = await facts();
  assert.ok(near(overview.camera, [95, -110, 70]) && near(overview.target, [0, 0, -4]), JSON.stringify(overview));
});

test('the stage bar sends one absolute move per input', async () => {
  const bar = '#chamber .stage-bar';
  assert.deepEqual(await page.$$eval(`${bar} .axis-label`, (els) => els.map((e) => e.textContent)), ['X', 'Y', 'Z', 'T', 'R']);
  await page.waitForFunction(() => document.querySelector('#chamber .stage-bar [data-axis=x]').textContent === '1.000 mm', null, WAIT);
  assert.equal(await page.getAttribute('#chamber .stage-bar [data-axis=x]', 'title'), '点击输入，回车移动');

  // An axis: click, type, Enter.
  let before = moves.length;
  await page.click(`${bar} button[data-axis=y]`);
  const input = `${bar} input.axis-input[data-axis=y]`;
  assert.equal(await page.inputValue(input), '0.0000');
  await page.fill(input, '-1.25');
  await page.press(input, 'Enter');
  await settled(moves, before + 1);
  assert.deepEqual(ops(moves.slice(before)), [{ op: 'move_stage', y: -0.00125 }]);
  assert.equal(await page.locator(input).count(), 0);

  // Escape cancels, and a non-number is not sent.
  before = moves.length;
  await page.click(`${bar} button[data-axis=x]`);
  await page.fill(`${bar} input.axis-input`, 'abc');
  await page.press(`${bar} input.axis-input`, 'Enter');
  await page.press(`${bar} input.axis-input`, 'Escape');
  assert.equal(await page.locator(`${bar} input.axis-input`).count(), 0);
  await page.waitForTimeout(200);
  assert.equal(moves.length, before);

  // The tilt slider: limits from the machine, one move per input.
  const slider = `${bar} [data-stage-tilt]`;
  assert.deepEqual(await page.$eval(slider, (s) => [s.min, s.max, s.step, s.title]), ['-38.0', '90.3', '0.1', 'T 倾转']);
  for (const degrees of [10, 12.5]) {
    before = moves.length;
    await page.$eval(slider, (s, v) => {
      s.value = String(v);
      s.dispatchEvent(new Event('input', { bubbles: true }));
    }, degrees);
    await settled(moves, before + 1);
    assert.equal(moves.length, before + 1);
    assert.ok(Math.abs(moves.at(-1).op.tilt - (degrees * Math.PI) / 180) < 1e-12);
    assert.deepEqual(Object.keys(moves.at(-1).op).sort(), ['op', 'tilt']);
  }

  // The rotation dial: a press to the right of its centre asks for 90°.
  before = moves.length;
  const dial = await page.locator(`${bar} [data-stage-dial]`).boundingBox();
  await page.mouse.move(dial.x + dial.width - 2, dial.y + dial.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await settled(moves, before + 1);
  assert.ok(Math.abs(moves.at(-1).op.rotation - Math.PI / 2) < 0.1, JSON.stringify(moves.at(-1).op));
  assert.equal(await page.getAttribute(`${bar} [data-stage-dial]`, 'title'), 'R：拖动转台子');
});

test('moves asked for while one is in flight merge into the next', async () => {
  const before = moves.length;
  await page.$eval('#chamber [data-stage-tilt]', (s) => {
    for (const v of [1, 2, 3, 4]) {
      s.value = String(v);
      s.dispatchEvent(new Event('input', { bubbles: true }));
    }
  });
  await settled(moves, before + 2);
  const sent = ops(moves.slice(before)).map((op) => Math.round((op.tilt * 180) / Math.PI));
  assert.deepEqual(sent, [1, 4]);
});

test('the Z joystick moves z while held, fully up at 200 µm/s = -20 µm per tick', async () => {
  const box = '#chamber .stage-z';
  assert.match(await page.getAttribute(box, 'title'), /^Z：按住往上拖样品升高/);
  assert.equal(await page.textContent(`${box} .z-speed`), '200µm/s');
  const range = await page.locator(`${box} .z-range`).boundingBox();
  const before = moves.length;
  await page.mouse.move(range.x + range.width / 2, range.y + 1);
  await page.mouse.down();
  // Held until a second tick has gone out: one at once, the next 100 ms after the first reply.
  const start = Date.now();
  while (moves.length < before + 2 && Date.now() - start < WAIT.timeout) await page.waitForTimeout(20);
  await page.mouse.up();
  await settled(moves, before + 2);
  const count = moves.length;
  const sent = ops(moves.slice(before));
  for (const op of sent) {
    assert.equal(op.relative, true);
    assert.ok(Math.abs(op.z + 20e-6) < 2e-7, `z ${op.z}`);
  }
  await page.waitForTimeout(400);
  assert.equal(moves.length, count, 'no ticks after release');
  assert.equal(await page.inputValue(`${box} .z-range`), '0');

  await page.click(`${box} .z-speed`);
  assert.equal(await page.textContent(`${box} .z-speed`), '2mm/s');
  await page.click(`${box} .z-speed`);
  assert.equal(await page.textContent(`${box} .z-speed`), '20µm/s');
  assert.deepEqual(errors, []);
});

// The other page tests run without WebGL: the parts they bring in are drawn here.
test('the gas nozzle, the needle, the cold shield and the columns follow the state', async () => {
  const seen = await page.evaluate(async () => {
    const { chamber, store, api } = window.korvel;
    const { nozzle, needle, shield } = chamber.parts;
    const look = () => ({
      nozzle: nozzle.position.length(), needle: needle.position.toArray(), shield: shield.visible,
      label: chamber.overlays.label.title, renders: chamber.renders,
    });
    const drawn = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const real = store.get();
    const before = look();
    // A state with the Pt nozzle in, the needle's tip 100 µm beside the eucentric point, the shield
    // the other way and the columns 2° further apart. Read at once: the next real state puts them back.
    const s = structuredClone(real);
    s.gis = s.gis.map((port) => (port.gas === 'pt_dep' ? { ...port, inserted: true } : port));
    s.manipulator = { ...s.manipulator, tip: [1e-4, 0, 2e-4] };
    s.systems = { ...s.systems, shield_in: !real.systems.shield_in };
    s.machine = { ...s.machine, column_angle: real.machine.column_angle + (2 * Math.PI) / 180 };
    store.set(s);
    const changed = look();
    await drawn();
    const drawnAfter = chamber.renders;
    store.set(await api.operate({ op: 'get_state' }));
    return { before, changed, drawnAfter, back: look(), shieldIn: s.systems.shield_in, angle: real.machine.column_angle };
  });
  const { before, changed, back } = seen;
  assert.ok(changed.nozzle < before.nozzle - 1, `the nozzle comes in: ${before.nozzle} -> ${changed.nozzle} mm`);
  assert.equal(changed.shield, seen.shieldIn);
  // The needle lies along its axis from the tip: 12.5 mm from [0.1, 0, 0.2] mm.
  const fromTip = changed.needle.map((v, i) => v - [0.1, 0, 0.2][i]);
  assert.ok(Math.abs(Math.hypot(...fromTip) - 12.5) < 1e-9, JSON.stringify(changed.needle));
  const degrees = (seen.angle * 180) / Math.PI;
  assert.ok(changed.label.startsWith(`两镜筒夹角 ${(degrees + 2).toFixed(1)}°`), changed.label);
  assert.ok(seen.drawnAfter > changed.renders, 'the new state is drawn');
  assert.deepEqual([back.nozzle, back.shield, back.label], [before.nozzle, before.shield, before.label]);
  assert.deepEqual(errors, []);
});

test('without WebGL the chamber pane shows a notice and the rest of the page works', async () => {
  const bare = await session.context.newPage();
  await bare.addInitScript(() => {
    const original = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function getContext(type, ...rest) {
      return /webgl/i.test(type) ? null : original.call(this, type, ...rest);
    };
  });
  const pageErrors = [];
  bare.on('pageerror', (error) => pageErrors.push(String(error)));
  const bareMoves = [];
  watchMoves(bare, bareMoves);
  await openPage(bare);
  assert.equal(await bare.textContent('[data-chamber-notice]'), '无法使用 WebGL：三维腔室不可显示（其余功能不受影响）');
  assert.equal(await bare.evaluate(() => window.korvel.chamber), null);
  await bare.waitForFunction(() => window.korvel.views.sem.frames > 0, null, WAIT);
  await bare.click('#chamber .stage-bar button[data-axis=z]');
  await bare.fill('#chamber .stage-bar input.axis-input', '30');
  await bare.press('#chamber .stage-bar input.axis-input', 'Enter');
  const start = Date.now();
  while (bareMoves.length === 0 && Date.now() - start < WAIT.timeout) await bare.waitForTimeout(20);
  assert.deepEqual(ops(bareMoves), [{ op: 'move_stage', z: 0.03 }]);
  assert.deepEqual(pageErrors, []);
  await bare.close();
});
