// The dock's ground-truth tab: what a real instrument would not show (distances, defocus,
// layers under the cross, the thinnest chord there) and two focusing shortcuts. While an exam
// runs the simulator refuses the truth; the tab says so and shows nothing of it.

import { fromMarkup, setText } from './dock.js';
import { thinnestText, truthText } from './instrumenttexts.js';
import { t } from '../locale.js';

const THINNEST_TITLE = t('page.truthtab.taken_at_the_point');
const POLL_MS = 1000;
// The simulator's refusal while an exam runs.
export const EXAM_TRUTH_REFUSED = t('page.truthtab.exam_running_the_ground');

const MARKUP = `
  <div class="dock-tab truth-tab">
    <fieldset class="truth"><legend>${t('page.truthtab.ground_truth')}</legend>
      <pre class="mono" data-truth></pre>
      <pre class="mono" data-thinnest title="${THINNEST_TITLE}"></pre>
    </fieldset>
    <fieldset><legend>${t('page.truthtab.sandbox_shortcuts')}</legend>
      <button type="button" data-focus-on="electron">${t('page.truthtab.focus_sem_on_the')}</button>
      <button type="button" data-focus-on="ion">${t('page.truthtab.focus_fib_on_the')}</button>
    </fieldset>
  </div>`;

const distanceOf = (state, beam) => state?.[beam]?.sample_distance;

export function mountTruthTab(dock) {
  const el = fromMarkup(MARKUP);
  const body = dock.body('truth');
  const buttons = [...el.querySelectorAll('[data-focus-on]')];
  for (const button of buttons) {
    const beam = button.dataset.focusOn;
    // The distance of a fresh state: a stage move since the last one changed it. A beam that
    // misses the specimen has no distance to focus on: nothing is sent.
    button.addEventListener('click', () => dock.sendFresh((state) => {
      const distance = distanceOf(state, beam);
      return Number.isFinite(distance) ? { op: 'set_beam', beam, update: { working_distance: distance } } : null;
    }));
  }
  const tab = { el, examRunning: false };
  const truth = el.querySelector('[data-truth]');
  const thinnest = el.querySelector('[data-thinnest]');
  dock.addRefresher((state) => {
    if (tab.examRunning) return;
    setText(truth, truthText(state));
    for (const button of buttons) button.disabled = !Number.isFinite(distanceOf(state, button.dataset.focusOn));
  });
  tab.setExamRunning = (running) => {
    if (running === tab.examRunning) return;
    tab.examRunning = running;
    if (running) {
      setText(truth, EXAM_TRUTH_REFUSED);
      setText(thinnest, '');
      for (const button of buttons) button.disabled = true;
    } else {
      setText(truth, '');
    }
  };
  let busy = false;
  tab.poll = async () => {
    if (body.hidden || busy || tab.examRunning) return;
    busy = true;
    try {
      setText(thinnest, thinnestText(await dock.api.thinnest()));
    } catch (error) {
      // An exam started since the last status read: the refusal is the tab's text, no error.
      if (String(error?.message ?? error) === EXAM_TRUTH_REFUSED) tab.setExamRunning(true);
      else dock.showError(error);
    } finally {
      busy = false;
    }
  };
  setInterval(tab.poll, POLL_MS);
  body.append(el);
  return tab;
}
