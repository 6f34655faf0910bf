// The training half of the dock's training tab: the scenario choice (the shipped scenarios and
// the data folder's scenario files, with the files that failed to load) with its seed,
// difficulty and exam mode, start and stop, the goal, hints and live checks, the run's seed and
// exam clock, and the score once it counts (scoring.js): a practice run's at the first moment
// every check passed, an exam's once it has ended.

import { detailText, examVerdict } from '../scoring.js';
import { fromMarkup, setText } from './dock.js';
import { scenarioLabel, scenarioText, t } from '../locale.js';

const START_TITLE = t('page.trainingtab.reset_the_microscope_to');
const IDLE_GOAL = t('page.trainingtab.no_scenario_running_pick');
const POLL_MS = 1000;
// What an exam's clock is: said when it starts and while it runs.
export const EXAM_CLOCK_NOTE = t('page.trainingtab.the_exam_clock_is')
  + t('page.trainingtab.the_milling_speed_setting');
const EXAM_TITLE = t('page.trainingtab.no_hints_a_time', { exam_clock_note: EXAM_CLOCK_NOTE });

const MARKUP = `
  <fieldset class="training"><legend>${t('page.trainingtab.training_scenario')}</legend>
    <div class="row">
      <select data-scenario aria-label="${t('page.a11y.scenario')}"></select>
      <button type="button" data-scenario-start title="${START_TITLE}">${t('page.trainingtab.start')}</button>
      <button type="button" data-scenario-stop>${t('page.trainingtab.end_scenario')}</button>
    </div>
    <div class="row">
      <label>${t('page.trainingtab.seed')} <input type="text" class="narrow" data-seed placeholder="${t('page.trainingtab.random')}" title="${t('page.trainingtab.the_same_seed_gives')}"></label>
      <label>${t('page.trainingtab.difficulty')} <select data-difficulty>
        <option value="0">${t('page.trainingtab.0_no_faults')}</option><option value="1">1</option><option value="2">2</option><option value="3">3</option>
      </select></label>
      <label title="${EXAM_TITLE}"><input type="checkbox" data-exam> ${t('page.trainingtab.exam')}</label>
      <button type="button" data-scenario-reload title="${t('page.trainingtab.read_the_scenario_files')}">${t('page.trainingtab.reload_scenarios')}</button>
    </div>
    <ul class="scenario-errors" data-scenario-errors></ul>
    <div class="muted" data-run></div>
    <div class="muted" data-exam-note></div>
    <div data-goal></div>
    <ol class="muted" data-hints></ol>
    <ul class="checks" data-checks></ul>
    <div data-score></div>
  </fieldset>`;

const item = (tag, text, className) => {
  const el = document.createElement(tag);
  el.textContent = text;
  if (className) el.className = className;
  return el;
};

// "7:05" from seconds.
const clock = (seconds) => {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
};

function checkItem(check, label) {
  const li = item('li', `${check.ok ? '✓' : '○'} ${label}`, check.ok ? 'ok' : '');
  if (check.detail) li.append(item('span', t('page.trainingtab.check_detail', { detail: detailText(check.detail) }), 'muted'));
  return li;
}

// The score of a practice run, latched once every check passed (with "未完成" while a check
// fails again), or of an ended exam, whose score stands whether or not its checks passed; while
// an exam runs, only why nothing shows.
function scoreBlock(status) {
  if (status.withheld) return [item('div', t('page.trainingtab.the_score_and_the', { withheld: status.withheld }), 'muted')];
  const ended = Boolean(status.exam?.ended);
  const evaluation = ended ? status.evaluation : status.latched;
  if (!evaluation) return [item('div', t('page.trainingtab.the_score_is_shown'), 'muted')];
  const table = document.createElement('table');
  for (const [index, row] of (evaluation.score ?? []).entries()) {
    const tr = document.createElement('tr');
    tr.append(item('td', scenarioLabel(status.info, 'score', index, row.label)), item('td', `${Number(row.points).toFixed(0)} / ${row.max}`), item('td', detailText(row.detail), 'muted'));
    table.append(tr);
  }
  const total = t('page.trainingtab.score_100', { value: Number(evaluation.total).toFixed(0) });
  let heading = status.evaluation.done ? t('page.trainingtab.done', { total }) : t('page.trainingtab.not_done_a_check', { total });
  if (ended) heading = t('page.trainingtab.verdict_and_score', { evaluation: examVerdict(evaluation), total });
  return [item('b', heading), table];
}

// "7:35（455 s）": the exam clock as the score row's "用时" reads it too.
const examClock = (seconds) => t('page.trainingtab.clock_and_seconds', { seconds: clock(seconds), value: Number(seconds).toFixed(0) });

function examText(exam) {
  if (!exam.ended) return t('page.trainingtab.exam_running_time_left', { elapsed: examClock(exam.elapsed), value: clock(exam.time_limit - exam.elapsed), time_limit: clock(exam.time_limit) });
  let text = t('page.trainingtab.exam_ended_time', { elapsed: examClock(exam.elapsed) });
  if (exam.saved) text += t('page.trainingtab.result_saved', { saved: exam.saved });
  if (exam.save_error) text += t('page.trainingtab.the_result_could_not', { save_error: exam.save_error });
  return text;
}

// The run's own line: its seed and difficulty, and where an exam stands.
function runText(status) {
  const parts = [];
  if (status.seed !== undefined) parts.push(t('page.trainingtab.run_seed', { seed: status.seed }));
  if (status.difficulty !== undefined) parts.push(t('page.trainingtab.run_difficulty', { difficulty: status.difficulty }));
  if (status.exam) parts.push(examText(status.exam));
  return parts.join(' · ');
}

function show(el, status) {
  const q = (selector) => el.querySelector(selector);
  if (!status) {
    setText(q('[data-goal]'), IDLE_GOAL);
    setText(q('[data-run]'), '');
    setText(q('[data-exam-note]'), '');
    for (const selector of ['[data-hints]', '[data-checks]', '[data-score]']) q(selector).replaceChildren();
    return;
  }
  setText(q('[data-run]'), runText(status));
  setText(q('[data-exam-note]'), status.exam && !status.exam.ended ? EXAM_CLOCK_NOTE : '');
  setText(q('[data-goal]'), t('page.trainingtab.title_and_goal', { title: scenarioText(status.info, 'title'), goal: scenarioText(status.info, 'goal') }));
  q('[data-hints]').replaceChildren(...(scenarioText(status.info, 'hints') ?? []).map((hint) => item('li', hint)));
  q('[data-checks]').replaceChildren(...(status.evaluation.checks ?? []).map((check, index) => checkItem(check, scenarioLabel(status.info, 'check', index, check.label))));
  q('[data-score]').replaceChildren(...scoreBlock(status));
}

// "broken.json 第 3 行第 7 列：invalid type: ..." (no place for a reason that has none).
function errorItem(error) {
  const where = error.line > 0 ? t('page.trainingtab.line_column', { line: error.line, column: error.column }) : '';
  return item('li', t('page.trainingtab.scenario_file', { file: error.file, where, message: error.message }), 'error');
}

// Fills the choice from the scenarios on offer, keeping the chosen one when it is still there,
// and lists the scenario files that failed.
async function fillScenarios(el, dock) {
  const select = el.querySelector('[data-scenario]');
  try {
    const [list, errors] = await Promise.all([dock.api.scenarios(), dock.api.scenarioErrors()]);
    const chosen = select.value;
    select.replaceChildren(...(list ?? []).map((info) => new Option(scenarioText(info, 'title'), info.id)));
    if ([...select.options].some((o) => o.value === chosen)) select.value = chosen;
    el.querySelector('[data-scenario-errors]').replaceChildren(...(errors ?? []).map(errorItem));
  } catch (error) {
    dock.showError(error);
  }
}

// The start's arguments: the scenario, and what departs from a plain start. A seed that is not a
// whole number is refused before anything is sent.
function startArgs(el) {
  const args = { id: el.querySelector('[data-scenario]').value };
  const seed = el.querySelector('[data-seed]').value.trim();
  if (seed !== '') {
    if (!/^\d{1,15}$/.test(seed)) throw t('page.trainingtab.the_seed_must_be');
    args.seed = Number(seed);
  }
  const difficulty = Number(el.querySelector('[data-difficulty]').value);
  if (difficulty > 0) args.difficulty = difficulty;
  if (el.querySelector('[data-exam]').checked) args.exam = true;
  return args;
}

// Tells `options.onExamSaved` once about each exam result the status reports saved.
function noteSaved(tab, status, options) {
  const saved = status?.exam?.saved;
  if (!saved || saved === tab.saved) return;
  tab.saved = saved;
  options.onExamSaved?.();
}

// options.onStart runs after a successful start (the replay closes); options.onStatus(status)
// after every status read (the header's scenario strip, the truth tab); options.onExamSaved when
// an exam's result has been saved.
export function mountTrainingTab(dock, body, options = {}) {
  const el = fromMarkup(MARKUP);
  const tab = { request: 0, saved: null };
  tab.refresh = async () => {
    const mine = ++tab.request;
    try {
      const status = await dock.api.scenarioStatus();
      if (mine !== tab.request) return;
      tab.running = Boolean(status);
      show(el, status);
      options.onStatus?.(status);
      noteSaved(tab, status, options);
    } catch (error) {
      dock.showError(error);
    }
  };
  wire(el, dock, tab, options);
  body.append(el);
  fillScenarios(el, dock);
  tab.refresh();
  // Polled each second while the tab is shown or a scenario runs (the header's strip), and every
  // fifth second otherwise, so that a scenario started elsewhere (a remote client) shows too.
  let ticks = 0;
  setInterval(() => {
    ticks += 1;
    if (!body.hidden || tab.running || ticks % 5 === 0) tab.refresh();
  }, POLL_MS);
  return tab;
}

function wire(el, dock, tab, options) {
  el.querySelector('[data-scenario-start]').addEventListener('click', async () => {
    try {
      dock.store.set(await dock.api.startScenario(startArgs(el)));
      dock.clearError();
    } catch (error) {
      dock.showError(error);
      return;
    }
    window.dispatchEvent(new Event('korvel-reset'));
    options.onStart?.();
    tab.refresh();
  });
  el.querySelector('[data-scenario-stop]').addEventListener('click', async () => {
    try {
      await dock.api.stopScenario();
    } catch (error) {
      dock.showError(error);
    }
    tab.refresh();
  });
  el.querySelector('[data-scenario-reload]').addEventListener('click', () => fillScenarios(el, dock));
}
