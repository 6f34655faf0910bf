// The dock's samples tab: what each grid holds (load, mesh, film), loading them, and moves to
// the grids, the test chip.

import { fromMarkup } from './dock.js';

const GRIDS = [['grid1', 'Grid 1（样品，x = 0）'], ['grid2', 'Grid 2（接收载网，x = +6 mm）']];
const LOADS = [['cells', '细胞'], ['tissue', '组织块'], ['empty', '空']];
const MESHES = [100, 200, 300, 400];
const FILMS = [['holey', '多孔碳膜 R2/1'], ['continuous', '连续碳膜'], ['none', '无']];
const MOVES = [['Grid 1', 0, 0], ['Grid 2', -0.006, 0], ['测试芯片', 0.006, 0]];

const options = (pairs) => pairs.map(([value, text]) => `<option value="${value}">${text}</option>`).join('');

const gridFieldset = ([grid, legend]) => `
  <fieldset data-grid="${grid}"><legend>${legend}</legend>
    <label>装载 <select data-sample="load">${options(LOADS)}</select></label>
    <label>目数 <select data-sample="mesh">${options(MESHES.map((m) => [m, m]))}</select></label>
    <label>支持膜 <select data-sample="film">${options(FILMS)}</select></label>
  </fieldset>`;

const MARKUP = `
  <div class="dock-tab samples-tab">
    ${GRIDS.map(gridFieldset).join('')}
    <fieldset><legend>应用</legend>
      <label><input type="checkbox" data-clear-edits>清除加工痕迹</label>
      <button type="button" data-load-samples>装载</button>
    </fieldset>
    <fieldset><legend>移到</legend>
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
