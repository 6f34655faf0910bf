// The exam half of the dock's training tab: the exam results saved in the data folder, and the
// re-check of one, which replays its recording and says whether its score holds.

import { examVerdict } from '../scoring.js';
import { fromMarkup, setText } from './dock.js';

const MARKUP = `
  <fieldset class="replay exams"><legend>考试结果复核</legend>
    <div class="row">
      <select data-exams></select>
      <button type="button" data-exam-verify title="重放考试记录，重算得分，和保存的结果对照">复核</button>
      <button type="button" data-exams-reload>刷新</button>
    </div>
    <div data-verdict></div>
  </fieldset>`;

function verdictText(verdict) {
  const total = verdict.evaluation ? Number(verdict.evaluation.total).toFixed(1) : null;
  if (verdict.ok) return `复核通过：${examVerdict(verdict.evaluation)}，重算得分 ${total} / 100，和保存的一致`;
  return `复核不通过：${verdict.reason}`;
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
    setText(verdict, '复核中…');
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
