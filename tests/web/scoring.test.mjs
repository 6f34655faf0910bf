// The score as every view shows it (the header's strip, the training tab, the console): the
// checks met by the trainee's own work and the total once it counts, without a browser.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { checksAndScoreText, detailText, examVerdict } from '../../app/web/src/scoring.js';

const checks = (...oks) => oks.map((ok, i) => ({ label: `c${i}`, ok, detail: '' }));
const evaluation = (oks, total) => ({ done: oks.every(Boolean), checks: checks(...oks), score: [], total });

test('a practice run: no total before every check passed, the latched one after, 未完成 while one fails again', () => {
  // Just started: the needle and GIS checks pass, but no work has met them.
  assert.equal(checksAndScoreText({ evaluation: evaluation([false, false, true, true], 80), checks_met: 0 }),
    '检查 0/4 · — 分');
  const latched = evaluation([true, true, true, true], 92.4);
  assert.equal(checksAndScoreText({ evaluation: latched, checks_met: 4, latched }), '检查 4/4 · 92 分');
  assert.equal(checksAndScoreText({ evaluation: evaluation([true, false, true, true], 70), checks_met: 1, latched }),
    '检查 1/4 · 92 分 · 未完成');
  // A simulator that sends no count: every passed check.
  assert.equal(checksAndScoreText({ evaluation: evaluation([true, false], 50) }), '检查 1/2 · — 分');
});

test('an exam: nothing while it runs, its result once ended, 未通过 when a check failed', () => {
  const running = { evaluation: evaluation([true, false], 0), checks_met: 1, exam: { ended: false }, withheld: 'x' };
  assert.equal(checksAndScoreText(running), '检查 1/2 · — 分');
  const failed = { evaluation: evaluation([true, false], 47.5), checks_met: 1, exam: { ended: true } };
  assert.equal(checksAndScoreText(failed), '检查 1/2 · 48 分 · 未通过');
  assert.equal(examVerdict(failed.evaluation), '考试未通过（检查通过 1/2）');
  const passed = { evaluation: evaluation([true, true], 100), checks_met: 2, exam: { ended: true } };
  assert.equal(checksAndScoreText(passed), '检查 2/2 · 100 分');
  assert.equal(examVerdict(passed.evaluation), '考试通过');
});

test("the Z link's state in a check's detail reads in the page's words; every other detail as sent", () => {
  for (const [sent, shown] of [['Disabled', '未链接'], ['Unknown', '未知'], ['Rough', '粗略'], ['Correct', '正确'],
    ['偏离 1.5 µm', '偏离 1.5 µm'], ['', ''], ['constructor', 'constructor']]) {
    assert.equal(detailText(sent), shown);
  }
});
