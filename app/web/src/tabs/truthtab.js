// The dock's ground-truth tab: what a real instrument would not show (distances, defocus,
// layers under the cross, the thinnest chord there) and two focusing shortcuts.

import { fromMarkup, setText } from './dock.js';
import { thinnestText, truthText } from './instrumenttexts.js';

const THINNEST_TITLE = '以中心十字落在样品上的那一点为准，找穿过它的最短实体弦：平躺的片、竖着的片都按真实厚度算';
const POLL_MS = 1000;

const MARKUP = `
  <div class="dock-tab truth-tab">
    <fieldset class="truth"><legend>仿真真值</legend>
      <pre class="mono" data-truth></pre>
      <pre class="mono" data-thinnest title="${THINNEST_TITLE}"></pre>
    </fieldset>
    <fieldset><legend>沙盒捷径</legend>
      <button type="button" data-focus-on="electron">SEM 对到样品</button>
      <button type="button" data-focus-on="ion">FIB 对到样品</button>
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
  dock.addRefresher((state) => {
    setText(el.querySelector('[data-truth]'), truthText(state));
    for (const button of buttons) button.disabled = !Number.isFinite(distanceOf(state, button.dataset.focusOn));
  });
  const thinnest = el.querySelector('[data-thinnest]');
  let busy = false;
  const poll = async () => {
    if (body.hidden || busy) return;
    busy = true;
    try {
      setText(thinnest, thinnestText(await dock.api.thinnest()));
    } catch (error) {
      dock.showError(error);
    } finally {
      busy = false;
    }
  };
  setInterval(poll, POLL_MS);
  body.append(el);
  return { el, poll };
}
