// The training tab's run controls and the replay's debrief timeline in a real browser against the
// real core: scenario files from the data folder (and the one that fails), a seeded start, an
// exam handed in, saved and re-checked, and the timeline's markers jumping the replay to a step.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { openSession } from './harness.mjs';

const WAIT = { timeout: 120000 };

let session;
let page;
const errors = [];
const calls = [];

const drill = {
  id: 'drill',
  title: '练习：退出 GIS',
  goal: '把 GIS 退出来。',
  hints: ['GIS 页'],
  par_seconds: 60,
  start: [{ op: 'pump' }],
  checks: [{ kind: 'gis_retracted', label: 'GIS 已退出' }],
  score: [{ kind: 'time', label: '用时', max: 100 }],
};

before(async () => {
  session = await openSession({ webgl: false });
  const folder = path.join(session.home, 'Library/Application Support/Korvel/Scenarios');
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, 'drill.json'), JSON.stringify(drill, null, 2));
  writeFileSync(path.join(folder, 'broken.json'), '{"id": "broken",\n "title": 5}');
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

const settle = () => page.waitForFunction(() => window.korvel.inflight.count === 0, null, WAIT);
const errorLine = () => page.textContent('#controls [data-error]');
const textOf = (selector) => page.textContent(selector);
const until = (fn, arg) => page.waitForFunction(fn, arg, WAIT);
const starts = () => calls.filter((c) => c.name === 'training_start').map((c) => c.args);

// A picture of one part of the dock, the dock let out to its full height first.
async function saveElement(selector, name) {
  const dir = process.env.KORVEL_ARTEFACTS;
  if (!dir) return;
  await page.$eval('#controls', (el) => {
    el.dataset.savedStyle = el.getAttribute('style') ?? '';
    el.style.maxHeight = 'none';
    el.style.height = 'auto';
    el.style.overflow = 'visible';
  });
  await page.locator(selector).first().screenshot({ path: path.join(dir, `${name}.png`) });
  await page.$eval('#controls', (el) => el.setAttribute('style', el.dataset.savedStyle));
}

async function start(id, { seed = '', difficulty = '0', exam = false } = {}) {
  await page.selectOption('#controls [data-scenario]', id);
  await page.fill('#controls [data-seed]', seed);
  await page.selectOption('#controls [data-difficulty]', difficulty);
  await page.setChecked('#controls [data-exam]', exam);
  await page.click('[data-scenario-start]');
  await settle();
}

test('scenario files join the choice; one that fails is listed with its place and reason', async () => {
  await until(() => [...document.querySelectorAll('#controls [data-scenario] option')].some((o) => o.value === 'drill'));
  const options = await page.$$eval('#controls [data-scenario] option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options.at(-1), ['drill', '练习：退出 GIS']);
  assert.equal(options.length, 9);
  await until(() => document.querySelectorAll('#controls [data-scenario-errors] li').length === 1);
  assert.equal(
    await textOf('#controls [data-scenario-errors] li'),
    '场景文件 broken.json 第 2 行第 11 列：invalid type: integer `…`, expected a string',
  );
  await start('drill');
  await until(() => document.querySelector('#controls [data-goal]').textContent === '练习：退出 GIS：把 GIS 退出来。');
  await saveElement('#controls fieldset.training', 'page_training_controls');
  assert.equal(await errorLine(), '');
});

test('a seeded start at a difficulty shows its seed; a seed that is no number is refused', async () => {
  await start('eucentric', { seed: '42', difficulty: '2' });
  assert.deepEqual(starts().at(-1), { id: 'eucentric', seed: 42, difficulty: 2 });
  await until(() => document.querySelector('#controls [data-run]').textContent === '种子 42 · 难度 2');
  const count = starts().length;
  await start('eucentric', { seed: '4x' });
  assert.equal(starts().length, count, 'nothing was sent');
  assert.equal(await errorLine(), '种子要是不带符号的整数（最多 15 位），或者不填');
  await start('eucentric');
  assert.deepEqual(starts().at(-1), { id: 'eucentric' });
  await until(() => document.querySelector('#controls [data-run]').textContent === '');
});

test('an exam: no hints, no replay while it runs, handed in, saved and re-checked', async () => {
  await start('sem_imaging', { seed: '7', difficulty: '1', exam: true });
  assert.deepEqual(starts().at(-1), { id: 'sem_imaging', seed: 7, difficulty: 1, exam: true });
  await until(() => /^种子 7 · 难度 1 · 考试中：用时 \d+:\d\d（\d+ s），还剩 /.test(document.querySelector('#controls [data-run]').textContent));
  assert.equal(await page.$$eval('#controls [data-hints] li', (items) => items.length), 0);
  // The exam's clock said; its answers kept: no details, no score, no truth.
  assert.match(await textOf('#controls [data-exam-note]'), /^考试的时钟就是操作记录的时钟.*快进.*加工的速度设置会缩短加工所需的时间/);
  await until(() => document.querySelector('#controls [data-score]').textContent.startsWith('考试进行中，不能查看真值'));
  assert.deepEqual(await page.$$eval('#controls [data-checks] li span', (spans) => spans.length), 0);
  await page.click('#controls [data-tab=truth]');
  await until(() => document.querySelector('#controls [data-truth]').textContent === '考试进行中，不能查看真值');
  assert.ok(await page.$eval('#controls [data-focus-on=electron]', (b) => b.disabled));
  const dir = process.env.KORVEL_ARTEFACTS;
  if (dir) await page.screenshot({ path: path.join(dir, 'page_training_exam_truth.png') });
  await page.click('#controls [data-tab=training]');
  // Some work: a refused needle and the field narrowed (one check met).
  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    await api.operate({ op: 'needle_insert' }).catch(() => {});
    store.set(await api.operate({ op: 'set_field_width', beam: 'electron', horizontal_field_width: 2e-5 }));
  });
  await until(() => document.querySelector('#controls [data-checks] li.ok')?.textContent === '✓ SEM 视场 ≤ 30 µm');
  await saveElement('#controls fieldset.training', 'page_training_exam_running');
  await page.click('[data-recording-review]');
  await settle();
  await until(() => document.querySelector('#controls [data-error]').textContent === '考试进行中，不能恢复记录');
  await page.click('[data-scenario-stop]');
  await until(() => /^种子 7 · 难度 1 · 考试结束（用时 \d+:\d\d（\d+ s）），结果已保存：.*\.json$/.test(document.querySelector('#controls [data-run]').textContent));
  // Handed in with one check of five met: it says it failed, and safety and operation count a fifth.
  assert.match(await textOf('#controls [data-score] b'), /^考试未通过（检查通过 \d\/5），得分 \d+ \/ 100$/);
  assert.match(await textOf('#controls [data-score] tr:nth-child(3)'), /^安全4 \/ 20台子碰撞报警 0 次，按已完成的检查 1\/5 计$/);
  // The exam's clock is the score row's "用时".
  const [, seconds] = /（(\d+) s）/.exec(await textOf('#controls [data-run]'));
  assert.equal(await page.$eval('#controls [data-score] tr:nth-child(2) td:last-child', (td) => td.textContent.split(' ')[0]), seconds);
  await until(() => document.querySelectorAll('#controls [data-exams] option').length === 1);
  assert.match(await page.$eval('#controls [data-exams] option', (o) => o.value), /^sem_imaging-7-d1-\d{14}$/);
  await page.click('[data-exam-verify]');
  // Past "复核中…": the verdict itself.
  await until(() => /^复核(通过|不通过)/.test(document.querySelector('#controls [data-verdict]').textContent));
  assert.match(await textOf('#controls [data-verdict]'), /^复核通过：考试未通过（检查通过 \d\/5），重算得分 \d+\.\d \/ 100，和保存的一致$/);
  await saveElement('#controls fieldset.training', 'page_training_exam');
  await saveElement('#controls fieldset.exams', 'page_training_exam_check');
  // Its debrief, once it has ended: the refusal and the check it met.
  await page.click('[data-recording-review]');
  await settle();
  await until(() => document.querySelectorAll('#controls [data-markers] button').length >= 2);
  const markers = await page.$$eval('#controls [data-markers] button', (bs) => bs.map((b) => b.textContent));
  assert.ok(markers.some((text) => text.includes('✓ SEM 视场 ≤ 30 µm（视场 20.0 µm）')), JSON.stringify(markers));
  await saveElement('#controls fieldset.replay', 'page_training_exam_debrief');
  await page.click('[data-scenario-stop]');
});

test('the debrief timeline marks a refusal and the checks, and a marker jumps to its step', async () => {
  await start('eucentric');
  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    await api.fastForward([]).catch(() => {});
    await api.operate({ op: 'needle_insert' }).catch(() => {});
    const now = await api.operate({ op: 'get_state' });
    store.set(await api.operate({ op: 'move_stage', z: now.specimen.z, relative: true }));
    // An entry once the stage has got there: the debrief judges the checks after each entry.
    await api.fastForward(['stage']);
    store.set(await api.operate({ op: 'set_field_width', beam: 'electron', horizontal_field_width: 1e-4 }));
  });
  await page.click('[data-recording-review]');
  await settle();
  await until(() => document.querySelectorAll('#controls [data-timeline] .marker').length > 0);
  const ops = (await page.evaluate(() => window.korvel.api.currentRecording())).ops;
  const count = ops.length;
  const refused = ops.findIndex((entry) => entry.op.op === 'needle_insert') + 1;
  assert.equal(await textOf('[data-step-text]'), `第 ${count} / ${count} 步`);
  const markers = await page.$$eval('#controls [data-markers] button', (bs) => bs.map((b) => [b.className, b.textContent]));
  assert.match(markers[0][1], new RegExp(`^第 ${refused} 步 · \\d+ s · ✗ EasyLift 插不进去：`));
  assert.equal(markers[0][0], 'marker refusal');
  assert.ok(markers.some(([cls, text]) => cls === 'marker check ok' && text.includes('◆ ✓ 在共心高度')), JSON.stringify(markers));
  await saveElement('#controls fieldset.replay', 'page_training_timeline');
  // The refusal's tick on the bar restores the replay to its step.
  await page.click('#controls [data-timeline] .marker.refusal');
  await settle();
  await until(([step, n]) => document.querySelector('[data-step-text]').textContent === `第 ${step} / ${n} 步`, [refused, count]);
  const restores = calls.filter((c) => c.name === 'restore').map((c) => c.args.upto);
  assert.deepEqual(restores.slice(-2), [count, refused]);
  assert.equal((await page.evaluate(() => window.korvel.api.currentRecording())).ops.length, refused);
  assert.equal(await errorLine(), '');
  assert.deepEqual(errors, []);
});
