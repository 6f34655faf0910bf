// The page in English: a browser that asks for English gets the header, the panes and every tab
// of the dock from the English catalogue, and the page names its locale on every command
// (Accept-Language); the header's choice of locale is kept across loads and wins over the
// browser's language; screenshots at 1600 x 1000 and 1280 x 800.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, routeSmallFrames, saveScreenshot } from './harness.mjs';

const WAIT = { timeout: 120000 };
const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

let session;
let page;
const errors = [];
const languages = new Set(); // the Accept-Language of every command the page sent

before(async () => {
  session = await openSession({ viewport: { width: 1600, height: 1000 }, locale: 'en-US', webgl: false });
  page = await session.context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('request', (request) => {
    if (new URL(request.url()).pathname.startsWith('/cmd/')) languages.add(request.headers()['accept-language']);
  });
  await routeSmallFrames(page, 96);
  await page.goto(session.url('index.html'));
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
});

after(async () => {
  await page?.unrouteAll({ behavior: 'ignoreErrors' });
  await session?.close();
});

// The texts the page itself writes in the part under `selector`: labels, legends, buttons, table
// heads, notes and tool tips. What the program sends (a machine preset's source, scenario
// titles, file names) is in the caller's language by the program's own catalogue.
const pageTexts = (selector) => page.evaluate((s) => {
  const root = document.querySelector(s);
  const texts = [...root.querySelectorAll('legend, label, button, th, .muted:not([data-machine-source]), .pill, .pane-bar, strong')]
    .map((el) => [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join(''));
  const titles = [...root.querySelectorAll('[title]')].map((el) => el.title);
  return [...texts, ...titles].map((text) => text.trim()).filter(Boolean);
}, selector);

test('a browser asking for English gets the page in English, and every command says so', async () => {
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.equal(await page.locator('[data-reset-layout]').textContent(), 'Reset layout');
  assert.equal(await page.locator('#dock-bar .muted').textContent(), 'Control panel');
  assert.equal(await page.locator('#locale').inputValue(), 'en');
  const tabs = await page.locator('#controls .tab-bar button').allTextContents();
  assert.deepEqual(tabs, ['Stage', 'SEM', 'FIB', 'Samples', 'GIS / coating', 'EasyLift', 'Milling', 'Ground truth',
    'Training / replay', 'System', 'Machine']);

  const chinese = [];
  for (const selector of ['header', '#workspace']) {
    for (const text of await pageTexts(selector)) if (CJK.test(text)) chinese.push(`${selector}: ${text}`);
  }
  for (const tab of ['stage', 'electron', 'ion', 'samples', 'gis', 'needle', 'patterning', 'truth', 'training', 'system', 'machine']) {
    await page.evaluate((name) => window.korvel.controls.dock.select(name), tab);
    for (const text of await pageTexts(`[data-tab-body="${tab}"]`)) if (CJK.test(text)) chinese.push(`${tab}: ${text}`);
  }
  assert.deepEqual(chinese, []);

  // A scenario's title, goal and hints from its file's English members.
  await page.evaluate(() => fetch('/cmd/training_start', { method: 'POST', headers: { 'Accept-Language': 'en' }, body: JSON.stringify({ id: 'lamella', seed: 3, difficulty: 0 }) }));
  await page.evaluate(() => window.korvel.controls.dock.select('training'));
  await page.waitForFunction(() => document.querySelector('[data-goal]').textContent.includes('Cell lamella'), null, WAIT);
  const own = await page.evaluate(() => ['[data-goal]', '[data-hints]'].map((s) => document.querySelector(s).textContent));
  assert.ok(own[1].length > 100 && !own.some((text) => CJK.test(text)), own.join('\n'));
  await page.waitForFunction(() => document.getElementById('scenario-strip').textContent.startsWith('Cell lamella'), null, WAIT);
  await saveScreenshot(page, 'page-en-training');

  await page.evaluate(() => window.korvel.controls.dock.select('stage'));
  await saveScreenshot(page, 'page-en-1600x1000');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.locator('[data-reset-layout]').click();
  await saveScreenshot(page, 'page-en-1280x800');
  // The longer English texts and a running scenario's strip still leave every status pill whole.
  const clipped = await page.evaluate(() => {
    const box = document.getElementById('status').getBoundingClientRect();
    return [...document.querySelectorAll('#status .pill')].filter((p) => p.getBoundingClientRect().right > box.right + 0.5).map((p) => p.textContent);
  });
  assert.deepEqual(clipped, []);
  assert.deepEqual([...languages], ['en']);
  assert.deepEqual(errors, []);
});

test('the header\'s choice of locale is kept across loads and wins over the browser\'s language', async () => {
  await Promise.all([page.waitForEvent('load', WAIT), page.selectOption('#locale', 'zh-CN')]);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  assert.equal(await page.locator('[data-reset-layout]').textContent(), '恢复默认布局');
  languages.clear();
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
  assert.equal(await page.locator('#locale').inputValue(), 'zh-CN');
  assert.equal(await page.locator('#controls .tab-bar button').first().textContent(), '台子');
  assert.deepEqual([...languages], ['zh-CN']);
  assert.deepEqual(errors, []);
});
