// Two trainee aids in a real browser against the real core: an auto focus with nothing to focus on
// says so in the dock's message line, and a run mills at the processing tab's milling current and
// hands the ion column back to its imaging current once the job ends, whether fast-forwarded or
// stopped.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, routeSmallFrames } from './harness.mjs';

const WAIT = { timeout: 180000 };
const SMALL = 64; // widest frame asked for
const UNSURE = '自动对焦不可靠：视场内没有足够的细节';
// Seconds the run to be fast-forwarded or stopped has left at its start, at least: far longer
// than this file may run (ctest stops it after 300 s), so that only the test ends it.
const OUTLASTS = 1800;

let session;
let page;
const errors = [];
const ops = []; // every operation the page sends, in order

before(async () => {
  session = await openSession({ viewport: { width: 1200, height: 800 }, webgl: false });
  page = await session.context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('request', (request) => {
    if (request.url().endsWith('/cmd/operate')) ops.push(JSON.parse(request.postData()).op);
  });
  await routeSmallFrames(page, SMALL);
  await page.goto(session.url('index.html'));
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
});

after(async () => {
  await page?.unrouteAll({ behavior: 'ignoreErrors' });
  await session?.close();
});

const state = () => page.evaluate(() => window.korvel.store.get());
const errorLine = () => page.textContent('#controls [data-error]');
const opsSince = (from) => ops.slice(from);
const ionCurrents = (list) => list.filter((op) => op.op === 'set_beam' && op.beam === 'ion' && 'current' in op.update);
// Waits until `test(ops since from)` holds for the operations on the wire.
async function onWire(from, holds) {
  const end = Date.now() + WAIT.timeout;
  while (!holds(opsSince(from)) && Date.now() < end) await page.waitForTimeout(50);
  assert.ok(holds(opsSince(from)), `wire since ${from}: ${JSON.stringify(opsSince(from))}`);
}

test('an auto focus on a featureless field leaves its best focus and shows the low-confidence notice', async () => {
  await page.click('#controls [data-tab=electron]');
  // A blanked column gives every trial frame alike: nothing in the field to focus on.
  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    store.set(await api.operate({ op: 'set_beam', beam: 'electron', update: { blanked: true } }));
  });
  const focus = '[data-tab-body=electron] [data-auto=focus]';
  const from = ops.length;
  await page.click(focus);
  await page.waitForFunction((text) => document.querySelector('#controls [data-error]').textContent === text, UNSURE, WAIT);
  assert.deepEqual(opsSince(from).filter((op) => op.op === 'auto_function'), [{ op: 'auto_function', beam: 'electron', function: 'focus' }]);
  // The button is free again and the column still has a working distance.
  await page.waitForFunction((s) => !document.querySelector(s).disabled, focus, WAIT);
  assert.ok(Number.isFinite((await state()).electron.working_distance));
  // The next accepted operation clears the notice.
  await page.click('[data-tab-body=electron] [data-key=blanked]');
  await page.waitForFunction(() => document.querySelector('#controls [data-error]').textContent === '', null, WAIT);
  assert.equal((await state()).electron.blanked, false);
  assert.equal(await errorLine(), '');
  assert.deepEqual(errors, []);
});

test('a run mills at the milling current and the imaging current comes back after ⏩ and after a stop', async () => {
  await page.click('#controls [data-tab=patterning]');
  const imaging = (await state()).ion.current;
  // The milling current: the processing tab's next current above the imaging one.
  await page.waitForFunction(() => document.querySelectorAll('[data-pp-current] option').length > 1, null, WAIT);
  const currents = await page.evaluate(() => window.korvel.api.presets('ion').then((p) => p.currents));
  const index = currents.findIndex((c) => c > imaging * 1.5);
  assert.ok(index >= 0, `a current above ${imaging} in ${currents}`);
  const milling = currents[index];
  await page.selectOption('[data-pp-current]', String(index));
  // One deep box at speed 1, the simulator's real time: only the skip or the stop ends it.
  await page.evaluate(() => window.korvel.patterns.replaceAll([{
    shape: 'rectangle', centre: [0, 0], size: [4e-6, 3e-6], rotation: 0, application: 'si', depth: 2e-5,
    dwell_time: null, overlap: null, refresh_time: 0,
  }]));
  await page.selectOption('[data-pp-speed]', '1');

  for (const end of ['fast_forward', 'stop_patterning']) {
    const from = ops.length;
    await page.click('#fib [data-mill]');
    await page.waitForFunction(() => Boolean(window.korvel.store.get().patterning), null, WAIT);
    // The milling current goes out first, then the start.
    const started = opsSince(from).filter((op) => ['set_beam', 'start_patterning'].includes(op.op));
    assert.deepEqual(started.map((op) => op.op), ['set_beam', 'start_patterning'], end);
    assert.deepEqual(started[0], { op: 'set_beam', beam: 'ion', update: { current: milling } });
    const { ion, patterning: job } = await state();
    assert.equal(ion.current, milling);
    assert.ok(job.total - job.elapsed > OUTLASTS, `${job.total - job.elapsed} s left`);
    // While the job runs nothing switches back.
    assert.deepEqual(ionCurrents(opsSince(from)).map((op) => op.update.current), [milling]);
    const ending = ops.length;
    if (end === 'fast_forward') await page.click('#fib [data-mill-skip]');
    else await page.click('#fib [data-mill]');
    await onWire(ending, (list) => ionCurrents(list).length > 0);
    const after = opsSince(ending);
    assert.ok(after.some((op) => op.op === end), `${end} on the wire`);
    // Once, after the job's end, back to the imaging current.
    const ended = after.findIndex((op) => op.op === end);
    const back = after.findIndex((op) => ionCurrents([op]).length > 0);
    assert.ok(back > ended, `${end}: the imaging current follows the job's end`);
    assert.deepEqual(ionCurrents(after), [{ op: 'set_beam', beam: 'ion', update: { current: imaging } }]);
    await page.waitForFunction((c) => window.korvel.store.get().ion.current === c, imaging, WAIT);
    assert.ok(!(await state()).patterning);
  }
  assert.deepEqual(errors, []);
});
