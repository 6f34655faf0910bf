// The page in a short window (1024 x 700) and a large one (1600 x 1000): at least half of the FIB
// image free of tool bars, every chamber readout in sight and on top, a dock that leaves room,
// pattern labels apart and inside the view, a view's reduced-area and fast scans and its image
// save, the header's scenario strip, and the screenshots of both sizes.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { openSession, routeSmallFrames, saveScreenshot } from './harness.mjs';

const WAIT = { timeout: 120000 };
const SMALL = 96; // widest frame asked for: the layout is what counts here

let session;
let page;
const errors = [];
const grabs = []; // the image requests the page sends, before the test's shrinking

before(async () => {
  session = await openSession({ viewport: { width: 1024, height: 700 } });
  page = await session.context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  await routeSmallFrames(page, SMALL, { seen: (request) => grabs.push(request), keepRegions: true });
  await page.goto(session.url('index.html'));
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
});

after(async () => {
  await page?.unrouteAll({ behavior: 'ignoreErrors' });
  await session?.close();
});

// The share of the FIB view that no tool bar covers (sampled on a 4 px grid).
const freeShare = () => page.evaluate(() => {
  const view = document.getElementById('fib').getBoundingClientRect();
  const bars = [...document.querySelectorAll('#fib .measure-tools, #fib .pattern-tools')].map((el) => el.getBoundingClientRect());
  let free = 0;
  let all = 0;
  for (let y = view.top; y < view.bottom; y += 4) {
    for (let x = view.left; x < view.right; x += 4) {
      all += 1;
      if (!bars.some((b) => x >= b.left && x < b.right && y >= b.top && y < b.bottom)) free += 1;
    }
  }
  return { share: free / all, height: view.height };
});

// Each element found is inside its pane's view and is what the pointer would hit at its centre.
const uncovered = (selector) => page.evaluate((s) => [...document.querySelectorAll(s)].map((el) => {
  const r = el.getBoundingClientRect();
  const view = el.closest('.view').getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  const inside = r.left >= view.left && r.right <= view.right && r.top >= view.top && r.bottom <= view.bottom;
  return { text: el.textContent, inside, onTop: hit === el || el.contains(hit) };
}), selector);

// The readouts once the layout has settled: a pane still being laid out, or a notice passing over
// the chamber, can cover one for a moment. Waits up to 10 s for every readout to be in sight and
// on top, then gives the last reading for the test to check.
const settledReadouts = async () => {
  let readouts = [];
  for (const deadline = Date.now() + 10000; ;) {
    readouts = await uncovered('#chamber .stage-bar .axis-value');
    if (readouts.every((r) => r.inside && r.onTop) || Date.now() > deadline) return readouts;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
};

test('at 1024 x 700 the FIB image is mostly free, the dock leaves room, and the readouts show', async () => {
  const { share, height } = await freeShare();
  assert.ok(share >= 0.5, `free share ${share}`);
  assert.ok(height >= 180, `FIB view ${height} px high`);
  const dock = await page.locator('#controls').boundingBox();
  assert.ok(dock.height <= 200, `dock ${dock.height} px`);
  const readouts = await settledReadouts();
  assert.equal(readouts.length, 5);
  for (const r of readouts) assert.ok(r.inside && r.onTop, `readout ${JSON.stringify(r)}`);
  // The toolbar's own choices are all reachable (none scrolled out of the pane bar).
  for (const selector of ['[data-save-image]', '.toggle']) {
    const hidden = await page.evaluate((s) => [...document.querySelectorAll(`.pane[data-pane=fib] .pane-bar ${s}`)].filter((el) => {
      const r = el.getBoundingClientRect();
      const bar = el.closest('.pane-bar').getBoundingClientRect();
      return r.bottom > bar.bottom + 1 || r.top < bar.top - 1;
    }).length, selector);
    assert.equal(hidden, 0, selector);
  }
  await saveScreenshot(page, 'page-small-1024x700');
});

test('pattern labels stay apart and inside the FIB view', async () => {
  // A rough lamella pair and two side cuts at the view's edges, as a trainee draws them.
  await page.evaluate(() => {
    const view = document.getElementById('fib');
    const hfw = window.korvel.store.get().ion.horizontal_field_width;
    const w = hfw * 0.35;
    const half = (hfw * view.clientHeight) / view.clientWidth / 2;
    const base = { application: 'ice', depth: 2.8e-5, dwell_time: null, overlap: null, refresh_time: 0 };
    window.korvel.patterns.replaceAll([
      { ...base, shape: 'regular_cross_section', centre: [0, half * 0.25], size: [w, half * 0.4], rotation: 0 },
      { ...base, shape: 'regular_cross_section', centre: [0, -half * 0.25], size: [w, half * 0.4], rotation: Math.PI },
      { ...base, shape: 'rectangle', centre: [-hfw * 0.47, 0], size: [hfw * 0.05, half * 0.8], rotation: 0 },
      { ...base, shape: 'rectangle', centre: [hfw * 0.47, 0], size: [hfw * 0.05, half * 0.8], rotation: 0 },
    ]);
  });
  await page.waitForFunction(() => document.querySelectorAll('#fib svg.patterns text.size-label').length === 4, null, WAIT);
  // The estimates lengthen the labels by their times: the places that count are the final ones.
  await page.waitForFunction(() => {
    const s = window.korvel.patterns.get();
    return s.estimateError !== '' || [...document.querySelectorAll('#fib svg.patterns text.size-label')]
      .every((t) => t.textContent.split(' · ').length === 3);
  }, null, WAIT);
  const boxes = await page.evaluate(() => {
    const view = document.getElementById('fib').getBoundingClientRect();
    return [...document.querySelectorAll('#fib svg.patterns text.size-label')].map((t) => {
      const r = t.getBoundingClientRect();
      return { left: r.left - view.left, right: r.right - view.left, top: r.top - view.top, bottom: r.bottom - view.top, width: view.width, height: view.height };
    });
  });
  for (const b of boxes) assert.ok(b.left >= 0 && b.right <= b.width && b.top >= 0 && b.bottom <= b.height, `label ${JSON.stringify(b)}`);
  for (let i = 0; i < boxes.length; i += 1) {
    for (let j = i + 1; j < boxes.length; j += 1) {
      const [a, b] = [boxes[i], boxes[j]];
      const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
      assert.ok(apart, `labels ${i} and ${j} overlap: ${JSON.stringify([a, b])}`);
    }
  }
  await saveScreenshot(page, 'page-small-labels');
});

test('a box drawn with 选区 is scanned alone; 快扫 halves the frame; 存图 writes the Images folder', async () => {
  const fib = '.pane[data-pane=fib] .pane-bar';
  await page.click(`${fib} .toggle:text("选区")`);
  const view = await page.locator('#fib').boundingBox();
  await page.mouse.move(view.x + view.width * 0.3, view.y + view.height * 0.3);
  await page.mouse.down();
  await page.mouse.move(view.x + view.width * 0.6, view.y + view.height * 0.7, { steps: 4 });
  await page.mouse.up();
  await page.waitForFunction(() => !document.querySelector('#fib .scan-box').hidden, null, WAIT);
  const from = grabs.length;
  await page.waitForFunction((n) => window.korvel.views.fib.frames > n, await page.evaluate(() => window.korvel.views.fib.frames + 1), WAIT);
  const withRegion = grabs.slice(from).filter((r) => r.beam === 'ion' && r.region);
  assert.ok(withRegion.length > 0, 'a request with a region');
  const hfw = await page.evaluate(() => window.korvel.store.get().ion.horizontal_field_width);
  // A box 30 % of the view across: about 30 % of the field.
  assert.ok(Math.abs(withRegion[0].region.width / hfw - 0.3) < 0.05, `region ${JSON.stringify(withRegion[0].region)}`);
  await page.click(`${fib} .toggle:text("选区")`);
  await page.waitForFunction(() => document.querySelector('#fib .scan-box').hidden, null, WAIT);

  const before = grabs.length;
  await page.click(`${fib} .toggle:text("快扫")`);
  await page.waitForFunction((n) => window.korvel.views.fib.frames > n, await page.evaluate(() => window.korvel.views.fib.frames + 1), WAIT);
  const fast = grabs.slice(before).filter((r) => r.beam === 'ion' && !r.region).pop();
  const normal = grabs.slice(0, before).filter((r) => r.beam === 'ion' && !r.region).pop();
  assert.equal(fast.width, Math.max(16, Math.round(normal.width / 2)));
  await page.click(`${fib} .toggle:text("快扫")`);

  // Saved under the view's average of 2 frames: the frame asked for is the mean of 2.
  await page.evaluate(() => window.korvel.views.fib.filter.set('average', 2));
  const saving = grabs.length;
  await page.click(`${fib} [data-save-image]`);
  const images = path.join(session.home, 'Library/Application Support/Korvel/Images');
  const deadline = Date.now() + 120000;
  let names = [];
  while (Date.now() < deadline) {
    try {
      names = readdirSync(images);
    } catch {
      names = [];
    }
    if (names.some((n) => n.endsWith('.png')) && names.some((n) => n.endsWith('.tif'))) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.ok(names.some((n) => /^FIB-.*\.png$/.test(n)) && names.some((n) => /^FIB-.*\.tif$/.test(n)), names.join(', '));
  const saved = grabs.slice(saving).filter((r) => r.beam === 'ion' && r.frames);
  assert.deepEqual(saved.map((r) => r.frames), [2]);
  await page.evaluate(() => window.korvel.views.fib.filter.set('live', 1));
});

test('a running scenario shows its strip in the header', async () => {
  await page.evaluate(async () => window.korvel.store.set(await window.korvel.api.startScenario({ id: 'lamella' })));
  await page.waitForFunction(() => !document.getElementById('scenario-strip').hidden, null, WAIT);
  assert.match(await page.textContent('#scenario-strip'), /^细胞薄片 · 检查 \d+\/\d+ · — 分$/);
  await page.evaluate(() => window.korvel.api.stopScenario());
  await page.waitForFunction(() => document.getElementById('scenario-strip').hidden, null, WAIT);
});

test('at 1600 x 1000 the same holds', async () => {
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.click('[data-reset-layout]');
  const { share } = await freeShare();
  assert.ok(share >= 0.5, `free share ${share}`);
  const readouts = await settledReadouts();
  for (const r of readouts) assert.ok(r.inside && r.onTop, `readout ${JSON.stringify(r)}`);
  await saveScreenshot(page, 'page-large-1600x1000');
  assert.deepEqual(errors, []);
});
