// The page's frame in a real browser: the gRPC badge shows the service status as text, the
// fast-forward button appears for a long stage move and finishes it, and the pane layout
// (moved, resized, dock collapsed and resized) is kept across a reload, within its limits,
// until "恢复默认布局".

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession } from './harness.mjs';
import { defaultLayout } from '../../app/web/src/layout.js';

const WAIT = { timeout: 120000 };
const VIEWPORT = { width: 1000, height: 700 };

let session;
let page;
const errors = [];

before(async () => {
  // A status text that looks like markup: the badge must show it as it is.
  session = await openSession({ viewport: VIEWPORT, env: { KORVEL_GRPC_ADDR: '<b>x</b>' } });
  page = await session.context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(session.url('index.html'));
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
});

after(async () => {
  await session?.close();
});

const box = (selector) => page.locator(selector).boundingBox();
const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('korvel-layout-v1')));
const workspace = () => page.evaluate(() => {
  const w = document.getElementById('workspace');
  return { W: w.clientWidth, H: w.clientHeight };
});
const near = (actual, expected, what, tolerance = 1e-9) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} != ${expected}`);

async function drag(selector, dx, dy, { at = 'centre' } = {}) {
  const b = await box(selector);
  const x = at === 'centre' ? b.x + b.width / 2 : b.x + 8;
  const y = b.y + b.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y + dy / 2);
  await page.mouse.move(x + dx, y + dy);
  await page.mouse.up();
}

test('the gRPC badge shows the status text as text', async () => {
  const status = await page.evaluate(() => window.korvel.invoke('grpc_status'));
  assert.equal(status, 'gRPC <b>x</b> · CPU');
  assert.equal(await page.textContent('#grpc'), status);
  assert.equal(await page.locator('#grpc *').count(), 0);
});

// The button follows every new state. Frames bring states only as fast as the renderer draws,
// which under a loaded test machine can be slower than the move: the test asks for states itself.
async function buttonBecomes(wanted) {
  const until = Date.now() + WAIT.timeout;
  for (;;) {
    const visibility = await page.evaluate(async () => {
      const { api, store } = window.korvel;
      store.set(await api.operate({ op: 'get_state' }));
      return getComputedStyle(document.getElementById('fast-forward')).visibility;
    });
    if (visibility === wanted) return;
    assert.ok(Date.now() < until, `the fast-forward button stays ${visibility}`);
    await page.waitForTimeout(200);
  }
}

test('a stage move shows the fast-forward button after 1.5 s; a click finishes it', async () => {
  const button = '#fast-forward';
  // A move across the stage (14 s): the button's 1.5 s are a small part of it, and the click,
  // not the move's own end, finishes it.
  const atStart = await page.evaluate(async () => {
    const { api, store } = window.korvel;
    window.moveSentAt = performance.now();
    store.set(await api.operate({ op: 'move_stage', x: 0.05, y: 0.05 }));
    const b = document.getElementById('fast-forward');
    return { pending: store.get().pending, visibility: getComputedStyle(b).visibility, title: b.title };
  });
  assert.deepEqual(atStart, { pending: ['stage'], visibility: 'hidden', title: '跳过模拟时间，直接完成：台子移动' });
  await buttonBecomes('visible');
  const shown = await page.evaluate(() => ({
    after: performance.now() - window.moveSentAt, title: document.getElementById('fast-forward').title,
  }));
  assert.ok(shown.after > 1500, JSON.stringify(shown));
  assert.equal(await page.locator('#status .pill', { hasText: '台子移动中' }).count(), 1);

  const forwarded = page.waitForRequest((r) => r.url().endsWith('/cmd/operate') && r.postData().includes('fast_forward'));
  await page.click(button);
  assert.deepEqual(JSON.parse((await forwarded).postData()), { op: { op: 'fast_forward', which: [] } });
  await page.waitForFunction(() => {
    const { stage, pending } = window.korvel.store.get();
    return Math.abs(stage.x - 0.05) < 1e-9 && Math.abs(stage.y - 0.05) < 1e-9 && pending.length === 0;
  }, null, WAIT);
  await buttonBecomes('hidden');
});

test('panes move and resize within the workspace, and the layout survives a reload', async () => {
  const { W, H } = await workspace();
  assert.equal(await page.evaluate(() => localStorage.getItem('korvel-layout-v1')), null);
  const start = defaultLayout(VIEWPORT.height).panes.chamber;
  const chamber0 = await box('[data-pane=chamber]');
  near(chamber0.width, start.w * W, 'default chamber width', 0.05);

  await drag('[data-pane=chamber] .pane-bar', -200, -40);
  let layout = await stored();
  near(layout.panes.chamber.x, start.x - 200 / W, 'moved x');
  near(layout.panes.chamber.y, start.y - 40 / H, 'moved y');

  // Past the bottom-right corner: stops at the edges.
  await drag('[data-pane=chamber] .pane-bar', 3000, 3000);
  layout = await stored();
  near(layout.panes.chamber.x, 1 - start.w, 'clamped x');
  near(layout.panes.chamber.y, 1 - start.h, 'clamped y');

  // Shrunk as far as it goes: 160 x 120 px.
  await drag('[data-pane=chamber] .pane-resize', -2000, -2000);
  const small = await box('[data-pane=chamber]');
  assert.equal(Math.round(small.width), 160);
  assert.equal(Math.round(small.height), 120);

  // The SEM pane's bar is its toolbar: it drags from its tag, not from its buttons.
  const sem0 = await box('[data-pane=sem]');
  await drag('[data-pane=sem] .beam-toolbar [data-menu=voltage]', 100, 0);
  assert.deepEqual(await box('[data-pane=sem]'), sem0);
  await drag('[data-pane=sem] .beam-toolbar .tag', 50, 0);
  assert.equal(Math.round((await box('[data-pane=sem]')).x - sem0.x), 50);

  await page.click('[data-dock-toggle]');
  assert.equal(await page.textContent('[data-dock-toggle]'), '展开');
  assert.equal(await page.isVisible('#controls'), false);
  const before = {
    panes: await Promise.all(['sem', 'fib', 'chamber'].map((p) => box(`[data-pane=${p}]`))),
    layout: await stored(),
  };
  assert.equal(before.layout.collapsed, true);

  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
  assert.deepEqual(await Promise.all(['sem', 'fib', 'chamber'].map((p) => box(`[data-pane=${p}]`))), before.panes);
  assert.equal(await page.textContent('[data-dock-toggle]'), '展开');
  assert.equal(await page.isVisible('#controls'), false);
});

test('the dock opens when its bar is pressed and keeps between 120 px and the window height - 200', async () => {
  const dockHeight = () => page.evaluate(() => document.getElementById('controls').getBoundingClientRect().height);
  await drag('#dock-bar', 0, -100, { at: 'left' });
  assert.equal(await page.textContent('[data-dock-toggle]'), '收起');
  // From the default for this window height (a short window's dock is smaller).
  assert.equal(await dockHeight(), defaultLayout(VIEWPORT.height).dock + 100);
  await drag('#dock-bar', 0, -1000, { at: 'left' });
  assert.equal(await dockHeight(), VIEWPORT.height - 200);
  await drag('#dock-bar', 0, 1000, { at: 'left' });
  assert.equal(await dockHeight(), 120);
  assert.equal((await stored()).dock, 120);
});

test('"恢复默认布局" restores the defaults, as does a stored layout that is unusable', async () => {
  await page.click('[data-reset-layout]');
  const defaults = defaultLayout(VIEWPORT.height);
  assert.deepEqual(await stored(), defaults);
  const { W } = await workspace();
  near((await box('[data-pane=fib]')).width, defaults.panes.fib.w * W, 'fib width', 0.05);

  await page.evaluate(() => localStorage.setItem('korvel-layout-v1', '{"panes":{"sem":{"x":0.5,"y":0,"w":0.5,"h":1}}}'));
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
  assert.equal((await box('[data-pane=sem]')).x, 8); // main's padding: the pane at the left edge
  assert.deepEqual(errors, []);
});
