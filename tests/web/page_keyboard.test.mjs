// The page by keyboard alone: the image views' keys (stage, zoom, the marker's centring) in a
// real browser, a pattern drawn, moved and resized on the FIB view, and the eucentric-height
// scenario played to done with Tab, the arrows, Enter and typed numbers only. The test reads the
// page's state to check and to wait, but every action is a key press. Screenshots show the focus.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, routeSmallFrames, saveScreenshot } from './harness.mjs';

const WAIT = { timeout: 120000 };

let session;
let page;
const errors = [];

before(async () => {
  session = await openSession({ viewport: { width: 1280, height: 800 }, webgl: false });
  page = await session.context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  await routeSmallFrames(page, 96);
  await page.goto(session.url('index.html'));
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
});

after(async () => {
  await page?.unrouteAll({ behavior: 'ignoreErrors' });
  await session?.close();
});

const state = () => page.evaluate(() => window.korvel.store.get());
const settle = () => page.waitForFunction(() => window.korvel.inflight.count === 0, null, WAIT);
const until = (fn, arg) => page.waitForFunction(fn, arg, WAIT);
const focused = (selector) => page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector);

// Presses Tab (Shift+Tab with `back`) until the focus is on `selector`; fails after a full round.
async function tabTo(selector, { back = false } = {}) {
  for (let i = 0; i < 400; i += 1) {
    if (await focused(selector)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  assert.fail(`the focus never reached ${selector}`);
}

async function press(selector, key = 'Enter') {
  await tabTo(selector);
  await page.keyboard.press(key);
}

// Opens the dock's tab `name` from the tab list with the arrows.
async function openTab(name) {
  await tabTo('[role=tab][aria-selected=true]');
  for (let i = 0; i < 11 && !(await focused(`[role=tab][data-tab=${name}]`)); i += 1) await page.keyboard.press('ArrowRight');
  assert.equal(await page.getAttribute(`[data-tab=${name}]`, 'aria-selected'), 'true');
  assert.equal(await page.isVisible(`#tab-body-${name}`), true);
}

// Lets the stage's move finish: the header's fast-forward, once it shows, from the keyboard.
async function finishMoves() {
  await until(() => {
    const pending = window.korvel.store.get().pending ?? [];
    return !pending.includes('stage') || getComputedStyle(document.getElementById('fast-forward')).visibility === 'visible';
  });
  if (((await state()).pending ?? []).includes('stage')) await press('#fast-forward');
  await until(() => !(window.korvel.store.get().pending ?? []).includes('stage'));
  await settle();
}

// Types `text` into the field `selector` and commits it with Enter.
async function typeInto(selector, text) {
  await tabTo(selector);
  await page.keyboard.press('Control+A');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
  await settle();
}

test('the image view keys: zoom, a stage step the arrow\'s way, the marker centred by Enter, a ruler', async () => {
  await tabTo('#sem');
  assert.equal(await page.getAttribute('#sem', 'role'), 'application');
  const before = await state();
  const hfw = before.electron.horizontal_field_width;
  await page.keyboard.press('-');
  await until((w) => Math.abs(window.korvel.store.get().electron.horizontal_field_width - w * 1.25) < w * 1e-6, hfw);
  await page.keyboard.press('+');
  await until((w) => Math.abs(window.korvel.store.get().electron.horizontal_field_width - w) < w * 1e-6, hfw);
  assert.match(await page.getAttribute('#sem canvas.image', 'aria-label'), /^SEM 图像 · 视场宽度 /);
  // Alt and Ctrl with the arrows reach the view, not the browser (Alt+← would go back a page).
  const url = page.url();
  await page.keyboard.press('Alt+ArrowLeft');
  await page.keyboard.press('Control+ArrowUp');
  await until(([s, b]) => {
    const c = window.korvel.store.get().electron;
    return c.stigmator[0] !== s[0] && c.beam_shift[1] !== b[1];
  }, [before.electron.stigmator, before.electron.beam_shift]);
  assert.equal(page.url(), url);

  // ArrowLeft: the field moves left, as a drag of the image to the right by a tenth of the view.
  const x0 = before.stage_target.x;
  await page.keyboard.press('ArrowLeft');
  await settle();
  const step = (await state()).stage_target.x - x0;
  assert.ok(Math.abs(step - hfw * 0.1) < hfw * 1e-3, `stage step ${step} for a field ${hfw}`);
  await until(() => document.querySelector('#sem [role=status]').textContent.startsWith('载台 X '));

  // The marker two steps right of the centre, then Enter: the same move as the arrow's, twice over.
  await page.keyboard.press('.');
  assert.equal(await page.isVisible('#sem .key-marker'), true);
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await saveScreenshot(page, 'page-keyboard-marker');
  await page.keyboard.press('Enter');
  await settle();
  const back = (await state()).stage_target.x - x0 - step;
  assert.ok(Math.abs(back + hfw * 0.1) < hfw * 1e-3, `centring moved ${back}`);
  assert.equal(await page.isVisible('#sem .key-marker'), false);
  await finishMoves();

  // A ruler from the centre, its end moved one step right, kept with Enter; the stage stays.
  const stage = (await state()).stage_target;
  await press('#sem [data-measure=line]');
  await tabTo('#sem', { back: true });
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Enter');
  const [ruler] = await page.evaluate(() => window.korvel.controls.sem.measure.measurements);
  assert.ok(Math.abs(ruler.b.x - hfw * 0.22) < hfw * 1e-9 && ruler.a.x === 0 && ruler.b.y === 0, JSON.stringify(ruler));
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.korvel.controls.sem.measure.tool), null);
  assert.deepEqual((await state()).stage_target, stage);
});

test('a pattern drawn, moved and resized by keyboard on the FIB view', async () => {
  const store = () => page.evaluate(() => {
    const s = window.korvel.patterns.get();
    return { tool: s.tool, selected: s.selected, patterns: s.patterns.map(({ id, shape, centre, size }) => ({ id, shape, centre, size })) };
  });
  await press('#fib [data-shape=rectangle]');
  assert.equal((await store()).tool, 'rectangle');
  await tabTo('#fib', { back: true });
  const field = (await state()).ion.horizontal_field_width;
  const step = field * 0.02;
  // The first arrow shows the new pattern at the centre; the next ones move and size it.
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Shift+ArrowRight');
  await page.keyboard.press('Shift+ArrowUp');
  await page.keyboard.press('Enter');
  let s = await store();
  assert.equal(s.tool, null);
  assert.equal(s.patterns.length, 1);
  const [p] = s.patterns;
  assert.equal(s.selected, p.id);
  const near = (a, b) => Math.abs(a - b) < field * 1e-9;
  assert.ok(near(p.centre[0], step) && near(p.centre[1], 0), JSON.stringify(p));
  assert.ok(near(p.size[0], field / 5 + step) && near(p.size[1], field / 10 + step), JSON.stringify(p));

  // Moved up, made narrower; Escape lets it go and ] takes it again; the stage never moved.
  const stage = (await state()).stage_target;
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Shift+ArrowLeft');
  s = await store();
  assert.ok(near(s.patterns[0].centre[1], step) && near(s.patterns[0].size[0], field / 5), JSON.stringify(s.patterns[0]));
  await until(() => /^图形 1（矩形）/.test(document.querySelector('#fib .pattern-tools [role=status]').textContent));
  await saveScreenshot(page, 'page-keyboard-pattern');
  await page.keyboard.press('Escape');
  assert.equal((await store()).selected, null);
  await page.keyboard.press(']');
  assert.equal((await store()).selected, p.id);
  await page.keyboard.press('Delete');
  assert.equal((await store()).patterns.length, 0);
  assert.deepEqual((await state()).stage_target, stage);
});

test('the eucentric-height scenario played to done by keyboard alone', async () => {
  const focusSem = async () => {
    await openTab('truth');
    await press('[data-focus-on=electron]');
    await settle();
  };
  await openTab('training');
  await tabTo('[data-scenario]');
  assert.equal(await page.inputValue('[data-scenario]'), 'eucentric');
  await press('[data-scenario-start]');
  await settle();
  await until(() => document.querySelector('#controls [data-goal]').textContent.startsWith('共心高度：'));
  await finishMoves();
  // Focus, link Z, Z to the eucentric working distance, focus and link again.
  await focusSem();
  await openTab('stage');
  await press('[data-link-z]');
  await settle();
  const semWd = (await state()).machine.sem_wd;
  await typeInto('#controls [data-axis=z]', (semWd * 1000).toFixed(4));
  await finishMoves();
  await focusSem();
  await openTab('stage');
  await press('[data-link-z]');
  await settle();
  // Tilt to the column angle, and focus once more.
  await press('[data-tilt=column]');
  await settle();
  await finishMoves();
  await focusSem();
  await openTab('training');
  await until(() => document.querySelector('#controls [data-score] b')?.textContent.startsWith('完成！得分 '));
  // The strip's change was read out politely.
  await until(() => [...document.querySelectorAll('header [role=status]')].some((el) => el.textContent.includes('共心高度')));
  await tabTo('#keys-help-toggle', { back: true });
  await page.keyboard.press('Enter');
  assert.equal(await page.isVisible('#keys-help'), true);
  await saveScreenshot(page, 'page-keyboard-help');
  await page.keyboard.press('Enter');
  assert.deepEqual(errors, []);
});
