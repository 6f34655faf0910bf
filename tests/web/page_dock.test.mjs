// The control dock in a real browser at the smallest window: the tabs, the stage tab's fields
// and buttons (on the wire), a focused field left alone by new states, saved positions kept in
// the library file and recalled, the column tabs' preset choices and auto-function buttons; and
// the image views' fixes: symbols drawn, toolbars leaving the image at least half the pane, the
// dock bar reachable at the dock's highest, and a scan resumed after an integration.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { openSession, readJsonWhen, saveScreenshot } from './harness.mjs';

const WAIT = { timeout: 120000 };
const VIEWPORT = { width: 1000, height: 640 };
const DEG = Math.PI / 180;

let session;
let page;
const errors = [];
const ops = [];
const presetCalls = [];

const libraryFile = (list) => path.join(session.home, 'Library/Application Support/Korvel', `${list}.json`);

before(async () => {
  session = await openSession({ viewport: VIEWPORT, webgl: false });
  // A positions file written by hand: only the well-formed item may show.
  mkdirSync(path.dirname(libraryFile('positions')), { recursive: true });
  writeFileSync(libraryFile('positions'), JSON.stringify([
    { name: '<b>网格</b>', data: { x: 0.001, y: 0.002, z: 0.03, tilt: 0, rotation: 0 } },
    { name: 'bad', data: { x: 'a', y: 0, z: 0, tilt: 0, rotation: 0 } },
    { name: 7, data: { x: 0, y: 0, z: 0, tilt: 0, rotation: 0 } },
    'junk',
  ]));
  page = await session.context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('request', (request) => {
    if (request.url().endsWith('/cmd/operate')) ops.push(JSON.parse(request.postData()).op);
    if (request.url().endsWith('/cmd/presets')) presetCalls.push(JSON.parse(request.postData()).beam);
  });
  await page.goto(session.url('index.html'));
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
});

after(async () => {
  await session?.close();
});

const state = () => page.evaluate(() => window.korvel.store.get());
const settle = () => page.waitForFunction(() => window.korvel.inflight.count === 0, null, WAIT);
async function sent(action, kinds) {
  const from = ops.length;
  await action();
  await page.waitForTimeout(200);
  await settle();
  return ops.slice(from).filter((op) => kinds.includes(op.op));
}
const errorLine = () => page.textContent('#controls [data-error]');
const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(b)), `${what}: ${a} != ${b}`);

test('eleven tabs in order; the stage tab is shown first and a click switches', async () => {
  const tabs = await page.$$eval('#controls [data-tab]', (bs) => bs.map((b) => [b.dataset.tab, b.textContent, b.classList.contains('active')]));
  assert.deepEqual(tabs.map(([value]) => value), ['stage', 'electron', 'ion', 'samples', 'gis', 'needle', 'patterning', 'truth', 'training', 'system', 'machine']);
  assert.deepEqual(tabs.map(([, label]) => label), ['台子', 'SEM', 'FIB', '样品', 'GIS / 镀膜', 'EasyLift', '加工', '仿真真值', '训练 / 回放', '系统', '机器']);
  assert.deepEqual(tabs.filter(([, , active]) => active).map(([v]) => v), ['stage']);
  const shown = () => page.$$eval('#controls [data-tab-body]', (bodies) => bodies.filter((b) => !b.hidden).map((b) => b.dataset.tabBody));
  assert.deepEqual(await shown(), ['stage']);
  await page.click('#controls [data-tab=ion]');
  assert.deepEqual(await shown(), ['ion']);
  await page.click('#controls [data-tab=stage]');
  assert.deepEqual(await shown(), ['stage']);
});

test('stage fields: Enter moves one axis; a non-number sends nothing, empty text moves to 0', async () => {
  assert.equal(await page.inputValue('[data-tab-body=stage] [data-axis=z]'), '31.8300');
  const x = '[data-tab-body=stage] [data-axis=x]';
  let moves = await sent(async () => {
    await page.fill(x, '0.5');
    await page.press(x, 'Enter');
  }, ['move_stage']);
  assert.deepEqual(moves, [{ op: 'move_stage', x: 0.0005 }]);
  moves = await sent(async () => {
    await page.fill(x, 'abc');
    await page.press(x, 'Enter');
  }, ['move_stage']);
  assert.deepEqual(moves, []);
  moves = await sent(async () => {
    await page.fill('[data-tab-body=stage] [data-axis=tilt]', '');
    await page.press('[data-tab-body=stage] [data-axis=tilt]', 'Enter');
  }, ['move_stage']);
  assert.deepEqual(moves, [{ op: 'move_stage', tilt: 0 }]);

  // A field being typed in is left alone by new states; the others follow.
  await page.fill(x, '7');
  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    store.set(await api.operate({ op: 'move_stage', y: 0.0003 }));
    store.set(await api.operate({ op: 'fast_forward', which: [] }));
  });
  assert.equal(await page.inputValue(x), '7');
  assert.equal(await page.inputValue('[data-tab-body=stage] [data-axis=y]'), '0.3000');
  assert.deepEqual(await sent(() => page.click('[data-stop-stage]'), ['stop_stage']), [{ op: 'stop_stage' }]);
  assert.equal(await page.inputValue(x), '0.5000');
});

test('stage buttons: Z steps, the tilt buttons with the machine\'s column angle, link Z', async () => {
  const s = await state();
  const column = await page.textContent('[data-tilt=column]');
  assert.equal(column, `${Math.round(s.machine.column_angle / DEG)}°`);
  await page.selectOption('[data-z-step]', '50');
  const steps = await sent(async () => {
    await page.click('[data-z-dir="-1"]');
    await page.click('[data-z-dir="1"]');
    await page.click('[data-tilt-step="1"]');
    await page.click('[data-tilt=column]');
    await page.click('[data-tilt="0"]');
  }, ['move_stage']);
  assert.deepEqual(steps.slice(0, 2), [{ op: 'move_stage', z: -5e-5, relative: true }, { op: 'move_stage', z: 5e-5, relative: true }]);
  near(steps[2].tilt, DEG, '+1°');
  assert.equal(steps[2].relative, true);
  assert.deepEqual(steps.slice(3), [{ op: 'move_stage', tilt: s.machine.column_angle }, { op: 'move_stage', tilt: 0 }]);
  // The Z spring slider: absolute targets from the Z where the drag began; back to 0 on release.
  await settle();
  const baseZ = (await state()).stage_target.z;
  const spring = page.locator('[data-tab-body=stage] [data-spring]');
  const b = await spring.boundingBox();
  const springMoves = await sent(async () => {
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    await page.mouse.down();
    await page.mouse.move(b.x + b.width * 0.6, b.y + b.height / 2);
    await page.mouse.move(b.x + b.width * 0.75, b.y + b.height / 2);
    assert.match(await page.textContent('[data-tab-body=stage] [data-spring-value]'), /^\+\d+\.\d µm$/);
    await page.mouse.up();
  }, ['move_stage']);
  assert.ok(springMoves.length >= 2, JSON.stringify(springMoves));
  for (const op of springMoves) {
    assert.deepEqual(Object.keys(op), ['op', 'z']);
    assert.ok(op.z > baseZ && op.z <= baseZ + 200e-6 + 1e-12, `${op.z} from ${baseZ}`);
  }
  assert.ok(springMoves.at(-1).z > springMoves[0].z);
  assert.equal(await spring.inputValue(), '0');
  assert.equal(await page.textContent('[data-tab-body=stage] [data-spring-value]'), '');

  const link = await sent(() => page.click('[data-link-z]'), ['link_z']);
  assert.deepEqual(link, [{ op: 'link_z' }]);
  const badge = await page.$eval('[data-link-state]', (b) => [b.dataset.link, b.textContent]);
  const after = await state();
  assert.equal(badge[0], after.link);
  assert.equal(badge[1], { disabled: 'Z 未链接', unknown: 'Z 链接：未知', rough: 'Z 链接：粗略', correct: 'Z 链接：正确' }[after.link]);
});

test('saved positions: only well-formed items load; saving names, stores and recalls them', async () => {
  const names = () => page.$$eval('[data-list=positions] .saved-item b', (bs) => bs.map((b) => b.textContent));
  await page.waitForFunction(() => document.querySelectorAll('[data-list=positions] .saved-item').length === 1, null, WAIT);
  assert.deepEqual(await names(), ['<b>网格</b>']);
  assert.equal(await page.textContent('[data-list=positions] .describe'), 'X 1.000 Y 2.000 Z 30.000 mm · T 0.0° R 0.0°');

  await page.click('[data-list=positions] [data-saved-add]');
  await page.fill('[data-list=positions] [data-saved-name]', ' 边角 ');
  await page.press('[data-list=positions] [data-saved-name]', 'Enter');
  // Saving reads the state first: the item appears when that read is answered.
  await page.waitForFunction(() => document.querySelectorAll('[data-list=positions] .saved-item').length === 3, null, WAIT);
  assert.deepEqual(await names(), ['<b>网格</b>', '位置名 2', '边角']);
  await settle();
  const onDisk = await readJsonWhen(libraryFile('positions'), (list) => list.some((item) => item.name === '边角'));
  assert.deepEqual(onDisk.map((item) => item.name), ['<b>网格</b>', '位置名 2', '边角']);
  const stage = (await state()).stage;
  assert.deepEqual(Object.keys(onDisk[1].data).sort(), ['rotation', 'tilt', 'x', 'y', 'z']);
  near(onDisk[1].data.z, stage.z, 'saved z');

  const go = await sent(() => page.click('[data-list=positions] .saved-item:first-child button:text("移到")'), ['move_stage']);
  assert.deepEqual(go, [{ op: 'move_stage', x: 0.001, y: 0.002, z: 0.03, tilt: 0, rotation: 0, relative: false }]);
  await page.click('[data-list=positions] .saved-item:nth-child(2) button:text("✕")');
  assert.deepEqual(await names(), ['<b>网格</b>', '边角']);

  // A reload reads the list back from the file.
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
  await page.waitForFunction(() => document.querySelectorAll('[data-list=positions] .saved-item').length === 2, null, WAIT);
  assert.deepEqual(await names(), ['<b>网格</b>', '边角']);
});

test('column tabs: preset choices, inputs, check boxes and auto functions', async () => {
  await page.click('#controls [data-tab=electron]');
  const tab = '[data-tab-body=electron]';
  await page.waitForFunction(() => document.querySelectorAll('[data-tab-body=electron] select[data-key=voltage] option').length > 0, null, WAIT);
  const voltages = await page.$$eval(`${tab} select[data-key=voltage] option`, (os) => os.map((o) => o.textContent));
  assert.deepEqual(voltages, ['0.5 kV', '1 kV', '2 kV', '3 kV', '5 kV', '10 kV', '15 kV', '20 kV', '30 kV']);
  assert.equal(await page.$eval(`${tab} select[data-key=voltage]`, (s) => s.selectedOptions[0].textContent), '5 kV');
  let sentOps = await sent(() => page.selectOption(`${tab} select[data-key=voltage]`, { label: '10 kV' }), ['set_beam']);
  assert.deepEqual(sentOps, [{ op: 'set_beam', beam: 'electron', update: { voltage: 10000 } }]);

  // A current off the list leaves the select without a choice.
  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    store.set(await api.operate({ op: 'set_beam', beam: 'electron', update: { current: 4.2e-11 } }));
  });
  assert.equal(await page.$eval(`${tab} select[data-key=current]`, (s) => s.selectedIndex), -1);

  sentOps = await sent(() => page.selectOption(`${tab} select[data-key=hfw_preset]`, '500'), ['set_beam']);
  assert.deepEqual(sentOps, [{ op: 'set_beam', beam: 'electron', update: { horizontal_field_width: 5e-4 } }]);
  assert.equal(await page.$eval(`${tab} select[data-key=hfw_preset]`, (s) => s.selectedOptions[0].textContent), '预设');
  assert.equal(await page.inputValue(`${tab} [data-key=horizontal_field_width]`), '500.00');

  // WD: a focused field is not overwritten; empty text is sent as 0 and refused.
  const wd = `${tab} [data-key=working_distance]`;
  assert.equal(await page.inputValue(wd), '4.0000');
  await page.fill(wd, '');
  sentOps = await sent(() => page.press(wd, 'Enter'), ['set_beam']);
  assert.deepEqual(sentOps, [{ op: 'set_beam', beam: 'electron', update: { working_distance: 0 } }]);
  assert.match(await errorLine(), /working_distance/);
  await page.fill(wd, '4.5');
  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    store.set(await api.operate({ op: 'get_state' }));
  });
  assert.equal(await page.inputValue(wd), '4.5');
  sentOps = await sent(() => page.press(wd, 'Enter'), ['set_beam']);
  near(sentOps[0].update.working_distance, 0.0045, 'WD');
  assert.equal(await errorLine(), '');

  // The check boxes follow the state even while focused.
  const blanked = `${tab} [data-key=blanked]`;
  await page.focus(blanked);
  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    store.set(await api.operate({ op: 'set_beam', beam: 'electron', update: { blanked: true } }));
  });
  assert.equal(await page.isChecked(blanked), true);
  sentOps = await sent(() => page.click(blanked), ['set_beam']);
  assert.deepEqual(sentOps, [{ op: 'set_beam', beam: 'electron', update: { blanked: false } }]);
  assert.equal(await page.isChecked(blanked), false);

  // Scan rotation goes in radians and comes back within ±180°; the select still shows 270°.
  sentOps = await sent(() => page.selectOption(`${tab} [data-key=scan_rotation]`, '270'), ['set_beam']);
  near(sentOps[0].update.scan_rotation, 1.5 * Math.PI, 'scan rotation');
  assert.equal(await page.inputValue(`${tab} [data-key=scan_rotation]`), '270');
  sentOps = await sent(() => page.selectOption(`${tab} [data-key=line_integration]`, '4'), ['set_beam']);
  assert.deepEqual(sentOps, [{ op: 'set_beam', beam: 'electron', update: { line_integration: 4 } }]);

  // Auto functions: the button waits for the reply, which applies the column update the search found
  // (contrast/brightness: one trial frame, cheap enough for a browser test).
  const auto = `${tab} [data-auto=contrast_brightness]`;
  sentOps = await sent(() => page.click(auto), ['auto_function']);
  assert.deepEqual(sentOps, [{ op: 'auto_function', beam: 'electron', function: 'contrast_brightness' }]);
  assert.equal(await page.isDisabled(auto), false);
  assert.equal(await errorLine(), '');
  assert.equal(await page.textContent(`${tab} [data-value=status]`), `束斑 ${((await state()).electron.probe_diameter * 1e9).toFixed(1)} nm`);
});

test('the FIB tab fetches presets again when the ion source changes', async () => {
  await page.click('#controls [data-tab=ion]');
  const species = () => page.$$eval('[data-tab-body=ion] select[data-key=species] option', (os) => os.map((o) => o.textContent));
  await page.waitForFunction(() => document.querySelectorAll('[data-tab-body=ion] select[data-key=species] option').length > 0, null, WAIT);
  assert.deepEqual(await species(), ['Xe', 'Ar', 'O₂', 'N₂']);
  const before = presetCalls.filter((beam) => beam === 'ion').length;
  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    const presets = await api.machinePresets();
    const gallium = presets.find((p) => p.machine.ion_source === 'gallium');
    store.set(await api.operate({ op: 'set_machine', machine: gallium.machine }));
  });
  await page.waitForFunction(() => [...document.querySelectorAll('[data-tab-body=ion] select[data-key=species] option')].map((o) => o.textContent).join() === 'Ga', null, WAIT);
  assert.ok(presetCalls.filter((beam) => beam === 'ion').length > before);
  await page.click('#controls [data-tab=stage]');
  await saveScreenshot(page, 'page-dock');
});

test('every symbol on the buttons is drawn by an installed font', async () => {
  const drawn = await page.evaluate(() => {
    const font = getComputedStyle(document.body).fontFamily;
    const pixels = (text) => {
      const canvas = document.createElement('canvas');
      canvas.width = 40;
      canvas.height = 40;
      const ctx = canvas.getContext('2d');
      ctx.font = `24px ${font}`;
      ctx.fillText(text, 4, 30);
      return Array.from(ctx.getImageData(0, 0, 40, 40).data).join();
    };
    const missing = pixels('\u{10FFFD}');
    return Object.fromEntries(['⏸', '⏩', '▶', '📏', '▭', '⇕', '✕', '÷', '×', '−', '±'].map((c) => [c, pixels(c) !== missing && pixels(c) !== pixels('')]));
  });
  for (const [symbol, ok] of Object.entries(drawn)) assert.ok(ok, `${symbol} is not drawn`);
});

test('at the smallest window each toolbar leaves its image at least half the pane', async () => {
  for (const name of ['sem', 'fib']) {
    const facts = await page.evaluate((n) => ({
      pane: document.querySelector(`[data-pane=${n}]`).getBoundingClientRect().height,
      view: document.getElementById(n).getBoundingClientRect().height,
    }), name);
    assert.ok(facts.view >= facts.pane / 2, `${name}: image ${facts.view} px of ${facts.pane} px`);
  }
});

test('the dock bar and its toggle stay reachable with the dock at its highest', async () => {
  const bar = await page.locator('#dock-bar').boundingBox();
  await page.mouse.move(bar.x + 100, bar.y + bar.height / 2);
  await page.mouse.down();
  await page.mouse.move(bar.x + 100, bar.y - 300);
  await page.mouse.move(bar.x + 100, bar.y - 1000);
  await page.mouse.up();
  const dock = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--dock-height'));
  assert.equal(dock.trim(), `${VIEWPORT.height - 200}px`);
  const toggle = await page.locator('[data-dock-toggle]').boundingBox();
  const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('[data-dock-toggle]') !== null,
    [toggle.x + toggle.width / 2, toggle.y + toggle.height / 2]);
  assert.ok(hit, 'the toggle is covered');
  await page.click('[data-dock-toggle]');
  assert.equal(await page.textContent('[data-dock-toggle]'), '展开');
  await page.click('[data-reset-layout]');
});

test('a scan resumed after a finished integration integrates again', async () => {
  const bar = '[data-pane=sem] .beam-toolbar';
  await page.waitForFunction(() => window.korvel.views.sem.presets !== null, null, WAIT);
  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    store.set(await api.operate({ op: 'set_beam', beam: 'electron', update: { on: true, blanked: false } }));
  });
  await page.click(`${bar} [data-menu=filter]`);
  await page.click('[data-pane=sem] .beam-menu .item >> text=Integrate 累积 2 帧');
  await page.waitForFunction(() => window.korvel.store.get().electron.blanked === true, null, WAIT);
  assert.equal(await page.textContent('#sem [data-info]'), '累积完成 2 帧（已暂停扫描）');
  const frames = await page.evaluate(() => window.korvel.views.sem.frames);
  // The new integration adds its frames and stops the scan again. (The beam is unblanked in
  // between, perhaps too briefly for a loaded machine's check to see it: the new frames show it.)
  const sent = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/cmd/operate')) sent.push(JSON.parse(request.postData()).op);
  });
  await page.click(`${bar} [data-scan]`);
  await page.waitForFunction((before) => window.korvel.views.sem.frames >= before + 2
    && window.korvel.store.get().electron.blanked === true, frames, WAIT);
  assert.ok(sent.some((op) => op.op === 'set_beam' && op.update?.blanked === false), JSON.stringify(sent));
  assert.equal(await page.textContent('#sem [data-info]'), '累积完成 2 帧（已暂停扫描）');
  assert.deepEqual(errors, []);
});
