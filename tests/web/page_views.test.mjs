// The page in a real browser with live images: the header and the three panes, both image
// panes receiving frames at the size of their view, a beam switched off keeping its last
// image under the notice "束流关", an old frame marked as soon as an operation changes its view,
// a new frame arriving in bands from the top, and a resized view keeping its old frame's shape.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, saveScreenshot } from './harness.mjs';

// The CPU renderer under the sanitizers is slow: waits are generous but bounded.
const FRAME_WAIT = { timeout: 120000, polling: 100 };

let session;
let page;
const errors = [];
const grabs = [];
const grabsSettled = [];

before(async () => {
  session = await openSession({ viewport: { width: 1000, height: 700 }, webgl: false });
  page = await session.context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('request', (request) => {
    if (request.url().endsWith('/cmd/grab_image')) grabs.push(JSON.parse(request.postData()).request);
  });
  const settled = (request) => {
    if (request.url().endsWith('/cmd/grab_image')) grabsSettled.push(JSON.parse(request.postData()).request.beam);
  };
  page.on('requestfinished', settled);
  page.on('requestfailed', settled);
  await page.goto(session.url('index.html'));
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, FRAME_WAIT);
});

after(async () => {
  await session?.close();
});

// Spread of the red channel of a view's canvas, with the canvas and view sizes.
const canvasFacts = (id) => page.evaluate((viewId) => {
  const view = document.getElementById(viewId);
  const canvas = view.querySelector('canvas');
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  let min = 255;
  let max = 0;
  let hash = 0;
  for (let i = 0; i < data.length; i += 4) {
    min = Math.min(min, data[i]);
    max = Math.max(max, data[i]);
    hash = (hash * 31 + data[i]) >>> 0;
  }
  return { min, max, hash, width: canvas.width, height: canvas.height, viewWidth: view.clientWidth, viewHeight: view.clientHeight };
}, id);

const framesOf = (name) => page.evaluate((n) => window.korvel.views[n].frames, name);
const waitFrames = (name, count) => page.waitForFunction(([n, c]) => window.korvel.views[n].frames >= c, [name, count], FRAME_WAIT);

test('header and panes carry their Chinese labels', async () => {
  const header = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    strong: document.querySelector('header strong').textContent,
    muted: document.querySelector('header strong + .muted').textContent,
    fastForward: document.querySelector('#fast-forward.fast-forward').textContent,
    fastForwardVisibility: getComputedStyle(document.getElementById('fast-forward')).visibility,
    help: [document.querySelector('.help').textContent, document.querySelector('.help').title],
    reset: [document.querySelector('[data-reset-layout]').textContent, document.querySelector('[data-reset-layout]').title],
    panes: [...document.querySelectorAll('#workspace > .pane')].map((p) => [p.dataset.pane, p.querySelector('section.view').id]),
    chamberBar: document.querySelector('[data-pane=chamber] .pane-bar').textContent,
    tags: [...document.querySelectorAll('.beam-toolbar .tag')].map((t) => t.textContent),
    cameras: [...document.querySelectorAll('[data-camera]')].map((b) => [b.dataset.camera, b.textContent, b.classList.contains('active')]),
    dock: [document.getElementById('dock-bar').title, document.querySelector('[data-dock-toggle]').textContent],
    grips: [...document.querySelectorAll('.pane > .pane-resize')].map((g) => g.title),
  }));
  const help = '拖动 移台 · Shift/右键拖 聚焦 · Alt 拖 消像散 · Ctrl/⌘ 拖 beam shift · 滚轮 放大 · 双击 居中';
  assert.deepEqual(header, {
    lang: 'zh-CN',
    strong: 'Korvel',
    muted: 'FIB-SEM 模拟器 · 仅模拟',
    fastForward: '⏩ 快进',
    fastForwardVisibility: 'hidden',
    help: [help, help],
    reset: ['恢复默认布局', '三个视图和控制面板恢复默认位置和大小'],
    panes: [['sem', 'sem'], ['fib', 'fib'], ['chamber', 'chamber']],
    chamberBar: '三维腔室',
    tags: ['SEM', 'FIB'],
    cameras: [['overview', '全景', true], ['sample', '跟随样品', false]],
    dock: ['上下拖动调整控制面板高度', '收起'],
    grips: ['拖动调整大小', '拖动调整大小', '拖动调整大小'],
  });
  await page.click('[data-camera=sample]');
  assert.deepEqual(await page.$$eval('[data-camera]', (bs) => bs.map((b) => b.classList.contains('active'))), [false, true]);
});

test('both image panes show live frames at the size of their view', async () => {
  await waitFrames('sem', 2);
  await waitFrames('fib', 2);
  for (const [id, beam] of [['sem', 'electron'], ['fib', 'ion']]) {
    const facts = await canvasFacts(id);
    // Device pixel ratio 1 and views narrower than the scan: one image pixel per CSS pixel.
    assert.equal(facts.width, facts.viewWidth, id);
    assert.equal(facts.height, facts.viewHeight, id);
    assert.ok(facts.max - facts.min > 20, `${id} canvas is uniform: ${facts.min}..${facts.max}`);
    const request = grabs.findLast((r) => r.beam === beam);
    assert.deepEqual([request.width, request.height], [facts.width, facts.height]);
    assert.equal(typeof request.dwell_time, 'number');
    assert.ok(!('frames' in request));
  }
  const header = await page.evaluate(() => ({
    pills: [...document.querySelectorAll('#status .pill')].map((p) => p.textContent),
    semBar: [...document.querySelectorAll('[data-pane=sem] .beam-toolbar [data-menu]')].map((c) => c.textContent),
    info: document.querySelector('#sem [data-info]').textContent,
    scale: document.querySelector('#sem .scale-label').textContent,
  }));
  assert.ok(header.pills.some((p) => /^台子 -?\d+ °C$/.test(p)), JSON.stringify(header.pills));
  assert.equal(header.info, '');
  assert.match(header.scale, /^\d+ (nm|µm|mm)$/);
  assert.equal(header.semBar.length, 8);
  await saveScreenshot(page, 'page-live');
});

test('a beam switched off keeps its last image and shows "束流关"', async () => {
  await waitFrames('sem', 1);
  const reply = await page.evaluate(async () => {
    const state = await window.korvel.api.operate({ op: 'set_beam', beam: 'electron', update: { on: false } });
    window.korvel.store.set(state);
    return state.electron.on;
  });
  assert.equal(reply, false);
  // Frames keep coming while the beam is off; one grabbed before the switch may still be
  // painted, after that the image must stand still.
  await waitFrames('sem', (await framesOf('sem')) + 2);
  const before = await canvasFacts('sem');
  await waitFrames('sem', (await framesOf('sem')) + 3);
  const after = await canvasFacts('sem');
  assert.equal(after.hash, before.hash);
  assert.ok(after.max - after.min > 20, 'the kept image is not blank');
  assert.equal(await page.textContent('#sem [data-info]'), '束流关');
  assert.equal(await page.textContent('[data-pane=sem] [data-scan]'), '▶ 开束');

  // The scan button switches it back on.
  await page.click('[data-pane=sem] [data-scan]');
  await page.waitForFunction(() => window.korvel.store.get().electron.on === true, null, FRAME_WAIT);
  assert.equal(await page.textContent('#sem [data-info]'), '');
});

test('toolbar menus set the column; Integrate 2 adds two frames, then stops the scan', async () => {
  await page.waitForFunction(() => window.korvel.views.sem.presets !== null, null, FRAME_WAIT);
  const bar = '[data-pane=sem] .beam-toolbar';
  const menu = '[data-pane=sem] .beam-menu';
  const items = () => page.$$eval(`${menu} .item`, (els) => els.map((e) => [e.textContent, e.classList.contains('current')]));

  await page.click(`${bar} [data-menu=li]`);
  assert.equal(await page.isVisible(menu), true);
  assert.deepEqual(await items(), [
    ['线积分 关', true], ['线积分 ×2', false], ['线积分 ×4', false], ['线积分 ×8', false], ['线积分 ×16', false], ['线积分 ×32', false],
  ]);
  await page.click(`${bar} [data-menu=li]`);
  assert.equal(await page.isVisible(menu), false);
  await page.click(`${bar} [data-menu=li]`);
  await page.click(`${menu} .item >> text=线积分 ×2`);
  assert.equal(await page.isVisible(menu), false);
  await page.waitForFunction(() => window.korvel.store.get().electron.line_integration === 2, null, FRAME_WAIT);
  assert.equal(await page.textContent(`${bar} [data-menu=li]`), 'LI ×2');

  assert.equal(await page.isVisible('#sem .integrate-progress'), false);
  await page.click(`${bar} [data-menu=filter]`);
  assert.deepEqual((await items()).filter(([, current]) => current), [['Live', true]]);
  await page.click(`${menu} .item >> text=Integrate 累积 2 帧`);
  assert.equal(await page.textContent(`${bar} [data-menu=filter]`), 'Int 2');
  assert.equal(await page.isVisible('#sem .integrate-progress'), true);
  await page.waitForFunction(() => window.korvel.store.get().electron.blanked === true, null, FRAME_WAIT);
  assert.equal(await page.textContent('#sem [data-info]'), '累积完成 2 帧（已暂停扫描）');
  assert.equal(await page.textContent(`${bar} [data-scan]`), '▶ 扫描');
  assert.equal(await page.$eval('#sem .integrate-progress .fill', (e) => e.style.width), '100%');

  // A stopped scan grabs nothing (once a grab that was already under way has come back).
  const electronGrabs = () => grabs.filter((r) => r.beam === 'electron').length;
  const electronSettled = () => grabsSettled.filter((beam) => beam === 'electron').length;
  const start = Date.now();
  while (electronSettled() < electronGrabs() && Date.now() - start < FRAME_WAIT.timeout) await page.waitForTimeout(50);
  const asked = electronGrabs();
  await page.waitForTimeout(1500);
  assert.equal(electronGrabs(), asked);
  const frames = await framesOf('sem');

  await page.click(`${bar} [data-menu=filter]`);
  await page.click(`${menu} .item >> text=Live`);
  assert.equal(await page.isVisible('#sem .integrate-progress'), false);
  assert.equal(await page.textContent('#sem [data-info]'), '已停止扫描（画面定格）');
  await page.click(`${bar} [data-scan]`);
  await waitFrames('sem', frames + 1);
  assert.equal(await page.textContent('#sem [data-info]'), '');
  assert.deepEqual(errors, []);
});

// Replies of the band commands held back a while, so that the page's marks can be seen between them.
const slowly = (route) => new Promise((resolve) => setTimeout(resolve, 250)).then(() => route.continue()).catch(() => {});
const BAND_COMMANDS = /\/cmd\/grab_(image|bands)$/;

test('an operation marks the old frame before the next animation frame; the new one comes in bands from the top', async () => {
  await waitFrames('sem', 1);
  await page.route(BAND_COMMANDS, slowly);
  const marked = await page.evaluate(async () => {
    const view = document.getElementById('sem');
    const note = view.querySelector('[data-freshness]');
    window.korvel.views.sem.lastBands = null;
    const sent = window.korvel.api.operate({ op: 'move_stage', relative: true, x: 4e-6 });
    const now = { stale: view.classList.contains('image-stale'), text: note.textContent, hidden: note.hidden };
    const inFrame = await new Promise((resolve) => requestAnimationFrame(() => resolve({
      stale: view.classList.contains('image-stale'),
      filter: getComputedStyle(view.querySelector('canvas.image')).filter,
    })));
    window.korvel.store.set(await sent);
    return { now, inFrame };
  });
  assert.deepEqual(marked.now, { stale: true, text: '更新中', hidden: false });
  assert.equal(marked.inFrame.stale, true);
  assert.match(marked.inFrame.filter, /brightness/);
  await saveScreenshot(page, 'view-marked-stale');

  // The mark goes with the first rows of a frame grabbed after the move.
  await page.waitForFunction(() => !document.getElementById('sem').classList.contains('image-stale'), null, FRAME_WAIT);
  // A frame of the moved stage traces anew: its rows come provisional, each reply below the
  // last from the top row, then the finished frame.
  const bands = await page.waitForFunction(() => {
    const last = window.korvel.views.sem.lastBands;
    return last && last.length >= 2 ? last : null;
  }, null, FRAME_WAIT).then((handle) => handle.jsonValue());
  const provisional = bands.filter(([, , exact]) => !exact);
  assert.ok(provisional.length >= 1, JSON.stringify(bands));
  assert.equal(provisional[0][0], 0);
  for (let k = 1; k < provisional.length; k += 1) assert.equal(provisional[k][0], provisional[k - 1][1], JSON.stringify(bands));
  assert.deepEqual(bands.map(([, , exact]) => exact), [...provisional.map(() => false), true]);
  await page.unroute(BAND_COMMANDS, slowly);
  assert.deepEqual(errors, []);
});

test('a frame halfway through its bands shows a scan line under its newest rows', async () => {
  // Every band reply held a while: a new trace (a stage move) stands halfway for a moment.
  await page.route(BAND_COMMANDS, slowly);
  await page.evaluate(async () => {
    window.korvel.store.set(await window.korvel.api.operate({ op: 'move_stage', relative: true, x: -4e-6 }));
  });
  await page.waitForSelector('#sem .scan-line', { state: 'visible', timeout: FRAME_WAIT.timeout });
  await saveScreenshot(page, 'view-bands-halfway');
  await page.unroute(BAND_COMMANDS, slowly);
});

test('a resized view keeps its old frame in its own shape until a frame of the new size arrives', async () => {
  await waitFrames('sem', (await framesOf('sem')) + 1);
  const held = [];
  const hold = (route) => { held.push(route); };
  await page.route(BAND_COMMANDS, hold);
  const before = await canvasFacts('sem');
  await page.setViewportSize({ width: 1000, height: 900 });
  await page.waitForFunction((h) => document.getElementById('sem').clientHeight !== h, before.viewHeight, FRAME_WAIT);
  // A frame already on its way may still land at the old size; none of the new size can.
  await page.waitForTimeout(300);
  const during = await canvasFacts('sem');
  const fit = await page.$eval('#sem canvas.image', (c) => getComputedStyle(c).objectFit);
  assert.equal(fit, 'contain');
  assert.notEqual(during.viewHeight, before.viewHeight);
  assert.deepEqual([during.width, during.height], [before.width, before.height], 'the old frame stays as it was');

  await page.unroute(BAND_COMMANDS, hold);
  for (const route of held) route.continue().catch(() => {});
  await page.waitForFunction(() => {
    const view = document.getElementById('sem');
    const canvas = view.querySelector('canvas.image');
    return canvas.width === view.clientWidth && canvas.height === view.clientHeight;
  }, null, FRAME_WAIT);
  await page.setViewportSize({ width: 1000, height: 700 });
  assert.deepEqual(errors, []);
});
