// The dock's training and replay tab in a real browser against the real core: a scenario's goal,
// hints, checks and stop; the eucentric-height scenario played through the page alone until every
// check passes and the score stays latched; and a recording saved, loaded, stepped back and forked.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, saveScreenshot } from './harness.mjs';

const WAIT = { timeout: 120000 };

let session;
let page;
const errors = [];
const calls = [];

before(async () => {
  session = await openSession({ webgl: false });
  page = await session.context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('request', (request) => {
    const match = /\/cmd\/(\w+)$/.exec(request.url());
    if (match && match[1] !== 'grab_image' && match[1] !== 'grab_preview') {
      calls.push({ name: match[1], args: JSON.parse(request.postData() || '{}') });
    }
  });
  await page.goto(session.url('index.html'));
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
  await page.click('#controls [data-tab=training]');
});

after(async () => {
  await session?.close();
});

const state = () => page.evaluate(() => window.korvel.store.get());
const settle = () => page.waitForFunction(() => window.korvel.inflight.count === 0, null, WAIT);
const errorLine = () => page.textContent('#controls [data-error]');
const textOf = (selector) => page.textContent(selector);
const until = (fn, arg) => page.waitForFunction(fn, arg, WAIT);
const tab = (name) => page.click(`#controls [data-tab=${name}]`);
const checks = () => page.$$eval('#controls [data-checks] li', (items) => items.map((li) => [li.className, li.textContent]));
// The instrument's pending motion finished at once.
const finishMoves = () => page.evaluate(async () => window.korvel.store.set(await window.korvel.api.fastForward([])));

test('a scenario: start, goal, hints and checks, the score waiting, stop', async () => {
  const options = await page.$$eval('#controls [data-scenario] option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options.slice(0, 3), [['eucentric', '共心高度'], ['lamella', '细胞薄片'], ['lift_out', '组织 lift-out']]);
  assert.deepEqual(options.slice(3).map(([id]) => id), ['sem_imaging', 'coincidence', 'pt_protect', 'cryo_coat', 'cross_section']);
  await until(() => document.querySelector('#controls [data-goal]').textContent.startsWith('没有进行中的场景'));
  await page.selectOption('#controls [data-scenario]', 'lamella');
  await page.click('[data-scenario-start]');
  await settle();
  assert.deepEqual(calls.filter((c) => c.name === 'training_start').map((c) => c.args), [{ id: 'lamella' }]);
  await until(() => document.querySelector('#controls [data-goal]').textContent.startsWith('细胞薄片：'));
  assert.match(await textOf('#controls [data-goal]'), /^细胞薄片：在 Grid 1 的细胞上切出约 200 nm 厚的薄片/);
  assert.equal(await page.$$eval('#controls [data-hints] li', (items) => items.length), 7);
  const lamella = await checks();
  assert.equal(lamella.length, 2);
  assert.match(lamella[0][1], /^○ 中心十字处是细胞材料（.+）$/);
  assert.equal(await textOf('#controls [data-score]'), '全部检查通过后显示得分。');
  await page.click('[data-scenario-stop]');
  await until(() => document.querySelector('#controls [data-goal]').textContent === '没有进行中的场景。选一个场景点「开始」。');
  assert.equal(await page.$$eval('#controls [data-checks] li', (items) => items.length), 0);
  assert.equal(await errorLine(), '');
});

async function focusSem() {
  await tab('truth');
  await page.click('[data-focus-on=electron]');
  await settle();
}

async function typeStage(axis, text) {
  await tab('stage');
  await page.fill(`#controls [data-axis=${axis}]`, text);
  await page.press(`#controls [data-axis=${axis}]`, 'Enter');
  await settle();
  await finishMoves();
}

test('the eucentric-height scenario played through the page until every check passes', async () => {
  await page.selectOption('#controls [data-scenario]', 'eucentric');
  await page.click('[data-scenario-start]');
  await settle();
  await finishMoves();
  await until(() => document.querySelector('#controls [data-goal]').textContent.startsWith('共心高度：'));
  assert.equal((await state()).stage.x, 0.006, 'the stage went to the test chip');
  // Focus on the chip, link Z, bring Z to the eucentric working distance, focus and link again.
  await focusSem();
  await tab('stage');
  await page.click('[data-link-z]');
  await settle();
  const semWd = (await state()).machine.sem_wd;
  await typeStage('z', (semWd * 1000).toFixed(4));
  await focusSem();
  await tab('stage');
  await page.click('[data-link-z]');
  await settle();
  // Tilt so the ion column looks straight down on the chip, and focus once more.
  await page.click('[data-tilt=column]');
  await settle();
  await finishMoves();
  await focusSem();
  await tab('training');
  await until(() => document.querySelector('#controls [data-score] b')?.textContent.startsWith('完成！得分 '));
  const done = await checks();
  assert.equal(done.length, 4);
  assert.ok(done.every(([className, text]) => className === 'ok' && text.startsWith('✓ ')), JSON.stringify(done));
  const score = await textOf('#controls [data-score] b');
  assert.match(score, /^完成！得分 \d+ \/ 100$/);
  assert.equal(await page.$$eval('#controls [data-score] tr', (rows) => rows.length), 4);
  await saveScreenshot(page, 'page_training');
  // A check failing later leaves the latched score, marked unfinished.
  await typeStage('z', ((semWd + 1e-4) * 1000).toFixed(4));
  await tab('training');
  await until(() => [...document.querySelectorAll('#controls [data-checks] li')].some((li) => li.className !== 'ok'));
  await until(() => document.querySelector('#controls [data-score] b').textContent.endsWith('未完成（有检查现在没通过）'));
  assert.equal(await textOf('#controls [data-score] b'), `${score.replace('完成！', '')} · 未完成（有检查现在没通过）`);
  // Starting anew drops it.
  await page.click('[data-scenario-start]');
  await settle();
  await until(() => document.querySelector('#controls [data-score]').textContent === '全部检查通过后显示得分。');
  await page.click('[data-scenario-stop]');
  assert.equal(await errorLine(), '');
});

test('recordings: save, load to the last step, step back, and fork by carrying on', async () => {
  await page.evaluate(async () => {
    for (const x of [0.001, 0.002, 0.003]) window.korvel.store.set(await window.korvel.api.operate({ op: 'move_stage', x }));
  });
  const count = (await page.evaluate(() => window.korvel.api.currentRecording())).ops.length;
  assert.ok(count >= 3);
  await until(() => document.querySelector('#controls [data-recording-note]').textContent.startsWith('当前记录 '));

  assert.match(await page.inputValue('[data-recording-name]'), /^session-\d{14}$/);
  await page.fill('[data-recording-name]', 'r1');
  await page.click('[data-recording-save]');
  await until(() => document.querySelector('#controls [data-recording-note]').textContent.startsWith('已保存：'));
  assert.match(await textOf('#controls [data-recording-note]'), /^已保存：.*r1\.json$/);
  assert.match(await page.inputValue('[data-recording-name]'), /^session-\d{14}$/);
  await until(() => [...document.querySelectorAll('#controls [data-recordings] option')].some((o) => o.value === 'r1'));
  // The saved note stays: the step counter never overwrites it.
  await page.waitForTimeout(1500);
  assert.match(await textOf('#controls [data-recording-note]'), /^已保存：/);

  await page.selectOption('[data-recordings]', 'r1');
  await page.click('[data-recording-load]');
  await settle();
  await until(() => !document.querySelector('#controls [data-replay]').hidden);
  assert.equal(await textOf('[data-step-text]'), `第 ${count} / ${count} 步`);
  assert.equal(await page.evaluate(() => window.korvel.controls.replay.loaded()), true, 'the autosave waits');
  const restores = () => calls.filter((c) => c.name === 'restore').map((c) => c.args.upto);
  assert.deepEqual(restores(), [count]);
  await page.click('[data-step-by="1"]');
  await settle();
  assert.deepEqual(restores(), [count, count]);
  await page.click('[data-step-by="-1"]');
  await settle();
  assert.equal(await textOf('[data-step-text]'), `第 ${count - 1} / ${count} 步`);
  const log = (await textOf('[data-replay-log]')).split('\n');
  assert.equal(log.length, count);
  assert.match(log[count - 1], new RegExp(`^○ ${count}\\. +\\d+ s  移台$`));
  assert.match(log[count - 2], /^● /);
  assert.ok(Math.abs((await state()).stage_target.x - 0.002) < 1e-12);
  // Polls through and after the restore never mistake it for a fork.
  await page.waitForTimeout(2500);
  assert.equal(await page.isHidden('#controls [data-replay]'), false);

  await tab('stage');
  await page.click('[data-tilt-step="1"]');
  await settle();
  await tab('training');
  await until(() => document.querySelector('#controls [data-replay]').hidden);
  assert.equal(await textOf('#controls [data-recording-note]'), `已从第 ${count - 1} 步接着操作，当前记录 ${count} 步（要保留就保存）`);
  assert.equal(await page.evaluate(() => window.korvel.controls.replay.loaded()), false);
  await page.waitForTimeout(1500);
  assert.match(await textOf('#controls [data-recording-note]'), /^已从第 /);
  assert.equal(await errorLine(), '');
  assert.deepEqual(errors, []);
});
