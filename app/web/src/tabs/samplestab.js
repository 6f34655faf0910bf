// The dock's samples tab: what each grid holds (load, mesh, film), loading them, and moves to
// the grids, the test chip.

import { fromMarkup } from './dock.js';
import { t } from '../locale.js';

const GRIDS = [['grid1', t('page.samplestab.grid_1_specimen_x')], ['grid2', t('page.samplestab.grid_2_receiving_grid')]];
const LOADS = [['cells', t('page.samplestab.cells')], ['tissue', t('page.samplestab.tissue_block')], ['empty', t('page.samplestab.empty')]];
const MESHES = [100, 200, 300, 400];
const FILMS = [['holey', t('page.samplestab.holey_carbon_r2_1')], ['continuous', t('page.samplestab.continuous_carbon')], ['none', t('page.samplestab.none')]];
const MOVES = [['Grid 1', 0, 0], ['Grid 2', -0.006, 0], [t('page.samplestab.test_chip'), 0.006, 0]];

const options = (pairs) => pairs.map(([value, text]) => `<option value="${value}">${text}</option>`).join('');

const gridFieldset = ([grid, legend]) => `
  <fieldset data-grid="${grid}"><legend>${legend}</legend>
    <label>${t('page.samplestab.load')} <select data-sample="load">${options(LOADS)}</select></label>
    <label>${t('page.samplestab.mesh')} <select data-sample="mesh">${options(MESHES.map((m) => [m, m]))}</select></label>
    <label>${t('page.samplestab.support_film')} <select data-sample="film">${options(FILMS)}</select></label>
  </fieldset>`;

const MARKUP = `
  <div class="dock-tab samples-tab">
    ${GRIDS.map(gridFieldset).join('')}
    <fieldset><legend>${t('page.samplestab.apply')}</legend>
      <label><input type="checkbox" data-clear-edits>${t('page.samplestab.clear_the_milling_marks')}</label>
      <button type="button" data-load-samples>${t('page.samplestab.load')}</button>
    </fieldset>
    <fieldset><legend>${t('page.samplestab.move_to')}</legend>
      ${MOVES.map(([text, x, y]) => `<button type="button" data-move-x="${x}" data-move-y="${y}">${text}</button>`).join('')}
    </fieldset>
  </div>`;

function chosenSamples(el) {
  const samples = {};
  for (const [grid] of GRIDS) {
    const value = (key) => el.querySelector(`[data-grid="${grid}"] [data-sample="${key}"]`).value;
    samples[grid] = { load: value('load'), mesh: Number(value('mesh')), film: value('film') };
  }
  return samples;
}

function showSamples(el, samples) {
  for (const [grid] of GRIDS) {
    for (const key of ['load', 'mesh', 'film']) {
      const value = samples?.[grid]?.[key];
      if (value !== undefined) el.querySelector(`[data-grid="${grid}"] [data-sample="${key}"]`).value = String(value);
    }
  }
}

export function mountSamplesTab(dock) {
  const el = fromMarkup(MARKUP);
  // Choices the trainee made and has not loaded yet: a new state never draws over them.
  let edited = false;
  let shown = null;
  const draw = (state) => {
    shown = JSON.stringify(state?.samples ?? null);
    showSamples(el, state?.samples);
  };
  for (const select of el.querySelectorAll('[data-sample]')) {
    select.addEventListener('change', () => {
      edited = true;
    });
  }
  el.querySelector('[data-load-samples]').addEventListener('click', () => {
    const clear = el.querySelector('[data-clear-edits]').checked;
    dock.send({ op: 'set_samples', samples: chosenSamples(el), clear_edits: clear }).then((accepted) => {
      if (!accepted) return; // the choices stay for the trainee to mend
      edited = false;
      draw(dock.last);
      // A new specimen: its first suggested application may set the next pattern's again.
      window.dispatchEvent(new Event('korvel-samples'));
    });
  });
  for (const button of el.querySelectorAll('[data-move-x]')) {
    button.addEventListener('click', () => {
      dock.send({ op: 'move_stage', x: Number(button.dataset.moveX), y: Number(button.dataset.moveY) });
    });
  }
  dock.addRefresher((state) => {
    if (!edited && JSON.stringify(state.samples ?? null) !== shown) draw(state);
  });
  dock.body('samples').append(el);
  return { el };
}
