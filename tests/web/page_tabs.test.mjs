// The dock's samples, gas, EasyLift, ground-truth, system and machine tabs in a real browser
// against the real core: each control's operation on the wire and the state it brings back.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, saveScreenshot } from './harness.mjs';

const WAIT = { timeout: 120000 };

let session;
let page;
const errors = [];
const ops = [];
let unanswered = 0; // operations sent whose answer has not come back

before(async () => {
  session = await openSession({ webgl: false });
  page = await session.context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('request', (request) => {
    if (!request.url().endsWith('/cmd/operate')) return;
    ops.push(JSON.parse(request.postData()).op);
    unanswered += 1;
  });
  const answered = (request) => {
    if (request.url().endsWith('/cmd/operate')) unanswered -= 1;
  };
  page.on('requestfinished', answered);
  page.on('requestfailed', answered);
  await page.goto(session.url('index.html'));
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
});

after(async () => {
  await session?.close();
});

const state = () => page.evaluate(() => window.korvel.store.get());
const settle = () => page.waitForFunction(() => window.korvel.inflight.count === 0, null, WAIT);
const errorLine = () => page.textContent('#controls [data-error]');
const tab = (name) => page.click(`#controls [data-tab=${name}]`);
async function sent(action, kinds) {
  const from = ops.length;
  await action();
  await page.waitForTimeout(200);
  // Every operation sent so far has its answer back (on a loaded machine they can take longer
  // than the pause above), and the page has taken the answers in.
  const end = Date.now() + WAIT.timeout;
  while (unanswered > 0 && Date.now() < end) await page.waitForTimeout(20);
  await settle();
  return ops.slice(from).filter((op) => kinds.includes(op.op));
}
const textOf = (selector) => page.textContent(selector);
const until = (fn, arg) => page.waitForFunction(fn, arg, WAIT);

test('samples: the chosen grids and loads go out as set_samples; the move buttons', async () => {
  await tab('samples');
  // The tab shows the loaded samples from the first state: choices made before it came would be
  // drawn over.
  await page.waitForFunction(() => window.korvel.store.get()?.samples !== undefined, null, WAIT);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  assert.equal(await page.inputValue('[data-grid=grid1] [data-sample=load]'), 'cells');
  await page.selectOption('[data-grid=grid1] [data-sample=load]', 'tissue');
  await page.selectOption('[data-grid=grid1] [data-sample=mesh]', '300');
  await page.selectOption('[data-grid=grid2] [data-sample=film]', 'none');
  await page.check('[data-clear-edits]');
  // A state that comes in while the trainee chooses (another client loaded other samples) does
  // not draw over the choices.
  await page.evaluate(() => {
    const now = window.korvel.store.get();
    window.korvel.store.set({ ...now, samples: { ...now.samples, grid1: { ...now.samples.grid1, load: 'empty' } } });
  });
  const choices = await page.$$eval('#controls [data-grid] [data-sample]', (all) => all.map((s) => s.value));
  assert.deepEqual(choices, ['tissue', '300', 'holey', 'empty', '200', 'none']);
  const loads = await sent(() => page.click('[data-load-samples]'), ['set_samples']);
  assert.deepEqual(loads, [{
    op: 'set_samples',
    samples: { grid1: { load: 'tissue', mesh: 300, film: 'holey' }, grid2: { load: 'empty', mesh: 200, film: 'none' } },
    clear_edits: true,
  }]);
  assert.equal(await errorLine(), '');
  assert.deepEqual((await state()).samples.grid1, { mesh: 300, film: 'holey', load: 'tissue' });
  const moves = await sent(async () => {
    await page.click('button:text-is("Grid 2")');
    await page.click('button:text-is("测试芯片")');
  }, ['move_stage']);
  assert.deepEqual(moves, [{ op: 'move_stage', x: -0.006, y: 0 }, { op: 'move_stage', x: 0.006, y: 0 }]);
  await sent(() => page.click('button:text-is("Grid 1")'), ['move_stage']);
});

test('gas: heat (skipping the wait), insert and open a port; its row follows the state', async () => {
  await tab('gis');
  const row = '#controls tr[data-gas=pt_dep]';
  assert.equal(await page.$$eval('#controls tr[data-gas]', (rows) => rows.length), 5);
  assert.equal(await page.$$eval('#controls tr[data-gas=enh_etch] [data-gas-setpoint]', (s) => s.length), 0);
  const heat = await sent(() => page.click(`${row} [data-gas-action=heat]`), ['set_gas']);
  assert.deepEqual(heat, [{ op: 'set_gas', gas: 'pt_dep', update: { heat: true } }]);
  assert.match(await textOf(`${row} [data-gas-heat]`), /^加热中 \d+%$/);
  assert.equal(await page.isVisible(`${row} [data-gas-skip]`), true);
  assert.equal(await textOf(`${row} [data-gas-action=heat]`), '冷却');
  const skip = await sent(() => page.click(`${row} [data-gas-skip]`), ['fast_forward']);
  assert.deepEqual(skip, [{ op: 'fast_forward', which: ['gis_heating'] }]);
  assert.equal(await textOf(`${row} [data-gas-heat]`), '已热');
  assert.match(await textOf(`${row} [data-gas-temperature]`), /^\d+\.\d °C · 出气 \d+%$/);
  assert.equal(await page.isVisible(`${row} [data-gas-skip]`), false);
  await sent(() => page.click(`${row} [data-gas-action=insert]`), ['set_gas']);
  assert.equal(await textOf(`${row} [data-gas-action=insert]`), '退出');
  assert.ok(await page.$eval(`${row} [data-gas-action=insert]`, (b) => b.classList.contains('active')));
  const open = await sent(() => page.click(`${row} [data-gas-action=open]`), ['set_gas']);
  assert.deepEqual(open, [{ op: 'set_gas', gas: 'pt_dep', update: { open: true } }]);
  assert.equal(await errorLine(), '');
  assert.equal(await textOf(`${row} [data-gas-action=open]`), '关阀（正在喷镀）');
  const port = (await state()).gis.find((p) => p.gas === 'pt_dep');
  assert.deepEqual([port.heat, port.inserted, port.open], ['warm', true, true]);
  const setpoint = await sent(() => page.selectOption('#controls tr[data-gas=c_dep] [data-gas-setpoint]', '50'), ['set_gas']);
  assert.deepEqual(setpoint, [{ op: 'set_gas', gas: 'c_dep', update: { temperature: 50 } }]);
  await sent(async () => {
    await page.click(`${row} [data-gas-action=open]`);
    await page.click(`${row} [data-gas-action=insert]`);
  }, ['set_gas']);
  assert.equal(await textOf(`${row} [data-gas-action=insert]`), '插入');
  const coat = await sent(() => page.click('[data-coat]'), ['sputter_coat']);
  assert.deepEqual(coat, [{ op: 'sputter_coat', seconds: 15, current_ma: 30 }]);
});

test('EasyLift: insert, step, centre, rotate, adaptor, stop and retract through the buttons', async () => {
  // The needle comes in only over a focused specimen with Z linked.
  await tab('truth');
  await sent(() => page.click('[data-focus-on=electron]'), ['set_beam']);
  await tab('stage');
  await sent(() => page.click('[data-link-z]'), ['link_z']);
  await tab('needle');
  assert.equal(await textOf('[data-needle-status]'), '已退出');
  assert.equal(await textOf('[data-needle-views]'), '');
  await sent(() => page.click('[data-needle=needle_insert]'), ['needle_insert']);
  assert.equal(await errorLine(), '');
  await sent(() => page.evaluate(() => window.korvel.api.fastForward([])), []);
  await page.evaluate(async () => window.korvel.store.set(await window.korvel.api.operate({ op: 'get_state' })));
  await until(() => window.korvel.store.get().manipulator.status === 'inserted');
  assert.match(await textOf('[data-needle-status]'), /^已插入/);
  assert.equal(await page.isChecked('[data-needle-drag]'), true, 'dragging follows the insertion');
  assert.match(await textOf('[data-needle-views]'), /^SEM：(视场内|视场外（.+）)；FIB：(视场内|视场外（.+）)$/);
  await page.selectOption('[data-needle-step-size]', '5');
  const steps = await sent(async () => {
    await page.click('[data-needle-step=x][data-sign="1"]');
    await page.click('[data-needle-step=z][data-sign="-1"]');
  }, ['needle_move']);
  assert.deepEqual(steps, [{ op: 'needle_move', relative: true, x: 5e-6 }, { op: 'needle_move', relative: true, z: -5e-6 }]);
  const centre = await sent(() => page.click('[data-needle-centre]'), ['needle_move']);
  assert.deepEqual(centre, [{ op: 'needle_move', x: 0, y: 0 }]);
  const rotate = await sent(async () => {
    await page.$eval('[data-needle-rotation]', (slider) => {
      slider.value = '30';
      slider.dispatchEvent(new Event('input'));
      slider.dispatchEvent(new Event('change'));
    });
  }, ['needle_rotate']);
  assert.equal(rotate.length, 1);
  assert.ok(Math.abs(rotate[0].rotation - Math.PI / 6) < 1e-12);
  const adaptor = await sent(() => page.click('[data-needle-adaptor]'), ['needle_adaptor']);
  assert.deepEqual(adaptor, [{ op: 'needle_adaptor', on: true }]);
  assert.equal(await textOf('[data-needle-adaptor]'), '卸下铜块');
  assert.match(await textOf('[data-needle-status]'), / · 装着铜块$/);
  await sent(() => page.click('[data-needle-adaptor]'), ['needle_adaptor']);
  // Nothing is cut free here: the lift-out is refused and the refusal shows in the error line.
  await sent(() => page.click('[data-needle=lift_out]'), ['lift_out']);
  assert.notEqual(await errorLine(), '');
  const rest = await sent(async () => {
    await page.click('[data-needle=needle_stop]');
    await page.click('[data-needle=needle_retract]');
  }, ['needle_stop', 'needle_retract']);
  assert.deepEqual(rest.map((op) => op.op), ['needle_stop', 'needle_retract']);
  await page.evaluate(() => window.korvel.api.fastForward([]).then((s) => window.korvel.store.set(s)));
  await until(() => window.korvel.store.get().manipulator.status === 'retracted');
  assert.equal(await page.isChecked('[data-needle-drag]'), false);
});

test('ground truth: the columns and layers, and focusing on the sample distance', async () => {
  await tab('truth');
  const text = await textOf('[data-truth]');
  assert.match(text, /^SEM {2}样品距 \d+\.\d{4} mm {2}离焦 -?\d+\.\d µm/);
  assert.match(text, /\nFIB {2}样品距/);
  assert.match(text, /样品高度 -?\d+\.\d µm（相对共心点）/);
  const focus = await sent(() => page.click('[data-focus-on=electron]'), ['set_beam']);
  const distance = (await state()).electron.sample_distance;
  assert.deepEqual(focus, [{ op: 'set_beam', beam: 'electron', update: { working_distance: focus[0].update.working_distance } }]);
  assert.ok(Math.abs(focus[0].update.working_distance - distance) < 1e-9);
  assert.match(await textOf('[data-truth]'), /^SEM {2}样品距 [\d.]+ mm {2}离焦 -?0\.0 µm/);
  // A beam that misses the specimen has no distance: its shortcut is disabled. The state poll
  // stops meanwhile (a poll still in flight is awaited first), and the buttons are read at once
  // after the store changes, before any frame reply can bring the real distance back.
  const disabled = await page.evaluate(async () => {
    window.korvel.poller.stop();
    await window.korvel.poller.idle();
    const s = structuredClone(window.korvel.store.get());
    s.ion.sample_distance = null;
    window.korvel.store.set(s);
    const isDisabled = (beam) => document.querySelector(`[data-focus-on=${beam}]`).disabled;
    return { ion: isDisabled('ion'), electron: isDisabled('electron') };
  });
  assert.deepEqual(disabled, { ion: true, electron: false });
  await page.evaluate(() => window.korvel.poller.start());
  await page.waitForFunction(() => Number.isFinite(window.korvel.store.get().ion.sample_distance), null, WAIT);
});

test('system: cryo warm-up and its skip, vent and pump with their skip, sleep, wake and home', async () => {
  await tab('system');
  assert.equal(await textOf('[data-vacuum]'), '高真空');
  assert.equal(await textOf('[data-pressure=chamber_pressure]'), '2.0×10^-4 Pa');
  assert.equal(await page.isVisible('[data-skip=vacuum]'), false);
  // The stage is cold: the core refuses to vent.
  await sent(() => page.click('[data-system=vent]'), ['vent']);
  assert.notEqual(await errorLine(), '');
  // One at a time: each button is drawn again from the state its click brings back.
  const cryo = await sent(async () => {
    await page.click('[data-heat-exchanger]');
    await settle();
    await page.click('[data-shield]');
    await settle();
    await page.click('[data-refill]');
    await settle();
    await page.selectOption('[data-n2-common]', '50');
  }, ['set_cryo']);
  assert.deepEqual(cryo.map((op) => op.update), [{ heat_exchanger_in: false }, { shield_in: false }, { refill_dewar: true }, { n2_flow: 50 }]);
  assert.equal(await page.inputValue('[data-n2-common]'), '');
  assert.equal(await textOf('[data-heat-exchanger]'), '换热器放入液氮（降温）');
  assert.equal(await textOf('[data-shield]'), '插入冷屏');
  assert.match(await textOf('[data-contamination]'), /nm（无冷屏，约 45 nm\/h）$/);
  // The flow is the last of the four: its answer may still be on its way.
  await until(() => window.korvel.store.get().systems.n2_flow === 50);
  assert.equal((await state()).systems.n2_flow, 50, await errorLine());
  assert.equal(await textOf('[data-n2-flow-value]'), '50 mg/s');
  await until(() => window.korvel.store.get().pending.includes('cryo'));
  assert.equal(await page.isVisible('[data-skip=cryo]'), true);
  await sent(() => page.click('[data-skip=cryo]'), ['fast_forward']);
  assert.equal(await page.isVisible('[data-skip=cryo]'), false);
  assert.ok((await state()).systems.stage_temperature > 20, 'the stage warmed up');
  await sent(() => page.click('[data-system=vent]'), ['vent']);
  assert.equal(await textOf('[data-vacuum]'), '放气中');
  assert.ok(await page.$eval('[data-vacuum]', (b) => b.classList.contains('alarm')));
  assert.equal(await page.isVisible('[data-skip=vacuum]'), true);
  await sent(() => page.click('[data-skip=vacuum]'), ['fast_forward']);
  assert.equal(await textOf('[data-vacuum]'), '已放气');
  assert.equal(await textOf('[data-pressure=chamber_pressure]'), '1.0×10^+5 Pa');
  await sent(() => page.click('[data-system=pump]'), ['pump']);
  assert.equal(await textOf('[data-vacuum]'), '抽真空中');
  await sent(() => page.click('[data-skip=vacuum]'), ['fast_forward']);
  assert.equal(await textOf('[data-vacuum]'), '高真空');
  await sent(() => page.click('[data-system=sleep]'), ['sleep']);
  assert.equal(await textOf('[data-sleeping]'), '睡眠中（束 HV 关、GIS 加热关）');
  await sent(() => page.click('[data-system=wake_up]'), ['wake_up']);
  assert.equal(await textOf('[data-sleeping]'), '工作中');
  assert.equal(await textOf('[data-homed]'), '台子还没 Home');
  await sent(() => page.click('[data-system=home_stage]'), ['home_stage']);
  await page.evaluate(() => window.korvel.api.fastForward([]).then((s) => window.korvel.store.set(s)));
  assert.equal(await textOf('[data-homed]'), '台子已 Home');
  assert.equal(await errorLine(), '');
});

test('machine: a preset, a custom geometry kept while typed, refused, then applied', async () => {
  await tab('machine');
  const presets = await page.evaluate(() => window.korvel.api.machinePresets());
  assert.equal(await page.inputValue('[data-machine-preset]'), presets[0].id);
  assert.equal(await textOf('[data-machine-source]'), `数据来源：${presets[0].source}`);
  const none = await sent(() => page.selectOption('[data-machine-preset]', 'custom'), ['set_machine']);
  assert.deepEqual(none, []);
  const other = presets[1];
  const chosen = await sent(() => page.selectOption('[data-machine-preset]', other.id), ['set_machine']);
  assert.deepEqual(chosen, [{ op: 'set_machine', machine: other.machine }]);
  assert.equal(await textOf('[data-machine-source]'), `数据来源：${other.source}`);
  assert.equal(await page.inputValue('[data-machine-field=sem_wd]'), (other.machine.sem_wd * 1000).toFixed(2));
  // Typed and not applied: new states leave the form alone.
  await page.fill('[data-machine-field=sem_wd]', '5.5');
  await page.fill('[data-machine-field=angle]', '150');
  await page.evaluate(async () => window.korvel.store.set(await window.korvel.api.operate({ op: 'get_state' })));
  assert.equal(await page.inputValue('[data-machine-field=sem_wd]'), '5.5');
  await sent(() => page.click('[data-machine-apply]'), ['set_machine']);
  assert.notEqual(await errorLine(), '', 'an angle of 150° is refused');
  assert.equal(await page.inputValue('[data-machine-field=angle]'), '150');
  await page.fill('[data-machine-field=angle]', '54');
  const applied = await sent(() => page.click('[data-machine-apply]'), ['set_machine']);
  assert.equal(applied[0].machine.preset, 'custom');
  assert.ok(Math.abs(applied[0].machine.sem_wd - 0.0055) < 1e-12);
  assert.ok(Math.abs(applied[0].machine.column_angle - (54 * Math.PI) / 180) < 1e-12);
  assert.equal(await errorLine(), '');
  assert.equal(await page.inputValue('[data-machine-preset]'), 'custom');
  assert.equal(await textOf('[data-machine-source]'), '自定义参数');
  assert.equal(await textOf('[data-angle-text]'), '54.0°');
  await saveScreenshot(page, 'page_tabs');
  assert.deepEqual(errors, []);
});
