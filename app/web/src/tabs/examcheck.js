// The exam half of the dock's training tab: the exam results saved in the data folder, and the
// re-check of one, which replays its recording and says whether its score holds.

import { examVerdict } from '../scoring.js';
import { fromMarkup, setText } from './dock.js';
import { t } from '../locale.js';

const MARKUP = `
  <fieldset class="replay exams"><legend>${t('page.examcheck.exam_result_check')}</legend>
    <div class="row">
      <select data-exams aria-label="${t('page.a11y.exam_results')}"></select>
      <button type="button" data-exam-verify title="${t('page.examcheck.replay_the_exam_recording')}">${t('page.examcheck.verify')}</button>
      <button type="button" data-exams-reload>${t('page.examcheck.refresh')}</button>
    </div>
    <div data-verdict></div>
  </fieldset>`;

function verdictText(verdict) {
  const total = verdict.evaluation ? Number(verdict.evaluation.total).toFixed(1) : null;
  if (verdict.ok) return t('page.examcheck.verified_score_recomputed_100', { evaluation: examVerdict(verdict.evaluation), total });
  return t('page.examcheck.verification_failed', { reason: verdict.reason });
}

async function fillList(el, dock) {
  try {
    const names = await dock.api.examResults();
    el.querySelector('[data-exams]').replaceChildren(...(names ?? []).map((name) => new Option(name, name)));
  } catch (error) {
    dock.showError(error);
  }
}

export function mountExamCheck(dock, body) {
  const el = fromMarkup(MARKUP);
  const verdict = el.querySelector('[data-verdict]');
  el.querySelector('[data-exam-verify]').addEventListener('click', async () => {
    const name = el.querySelector('[data-exams]').value;
    if (!name) return;
    setText(verdict, t('page.examcheck.verifying'));
    verdict.className = 'muted';
    try {
      const reply = await dock.api.verifyExam(name);
      setText(verdict, verdictText(reply));
      verdict.className = reply.ok ? 'ok' : 'error';
    } catch (error) {
      setText(verdict, '');
      dock.showError(error);
    }
  });
  el.querySelector('[data-exams-reload]').addEventListener('click', () => fillList(el, dock));
  body.append(el);
  fillList(el, dock);
  return { refresh: () => fillList(el, dock) };
}
