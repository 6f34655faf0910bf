// How a training status is scored wherever it is shown (the header's strip, the training tab,
// the instructor's console), so that each shows the same count and the same total.
//
// The total shows once it counts: a practice run's score as it stood the first time every check
// passed (the status's `latched`, kept by the simulator), with "未完成" beside it while a check
// fails again; an ended exam's result, with "未通过" when a check failed. Before that, and while
// an exam runs, "—".

// The checks met by the trainee's own work: those passed at the start (the needle out, say)
// count once the work they guard is done. Older simulators send no count: every passed check.
import { t } from './locale.js';

export function checksMet(status) {
  const checks = status?.evaluation?.checks ?? [];
  return status?.checks_met ?? checks.filter((check) => check.ok).length;
}

// The evaluation whose total counts now, or null.
export function countedEvaluation(status) {
  if (!status) return null;
  if (status.exam) return status.exam.ended ? status.evaluation : null;
  return status.latched ?? null;
}

// "— 分", "85 分", "85 分 · 未完成" (practice, a check failing now) or "40 分 · 未通过" (exam).
export function scoreText(status) {
  const counted = countedEvaluation(status);
  if (!counted) return t('page.scoring.points');
  const total = t('page.scoring.points_total', { value: Number(counted.total).toFixed(0) });
  if (status.exam) return counted.done ? total : t('page.scoring.failed', { total });
  return status.evaluation?.done ? total : t('page.scoring.not_done', { total });
}

// "检查 2/4 · 85 分": the count and the score together.
export function checksAndScoreText(status) {
  const checks = status?.evaluation?.checks ?? [];
  return t('page.scoring.checks', { status: checksMet(status), length: checks.length, status2: scoreText(status) });
}

// What an ended exam's heading and saved result say: "考试通过" or "考试未通过（检查通过 2/4）".
export function examVerdict(evaluation) {
  const checks = evaluation?.checks ?? [];
  if (evaluation?.done) return t('page.scoring.exam_passed');
  return t('page.scoring.exam_failed_checks_passed', { length: checks.filter((check) => check.ok).length, length2: checks.length });
}

// A check's or score item's detail in the page's words. The evaluation names the Z link's state
// as the instrument does ("Correct"), and keeps that text in recordings, exam files and over
// gRPC; the page shows it as its stage tab does.
const DETAIL_WORDS = { Disabled: t('page.scoring.not_linked'), Unknown: t('page.scoring.unknown'), Rough: t('page.scoring.rough'), Correct: t('page.scoring.correct') };
export const detailText = (detail) => (Object.hasOwn(DETAIL_WORDS, detail) ? DETAIL_WORDS[detail] : detail);
