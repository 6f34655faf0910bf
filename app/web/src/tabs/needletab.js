// The dock's EasyLift tab: insert, retract and stop; centring under the SEM view; the drag flag;
// step moves; where the tip lies in each view; rotation; the copper adaptor and lift-out.

import { fromMarkup, setText, showValue } from './dock.js';
import { createHold } from '../store.js';
import { fieldText, loadText, needleStatus, tipOffsets, tipText } from './instrumenttexts.js';
import { t } from '../locale.js';

const DEG = Math.PI / 180;
const MOVING_HOLD_MS = 800;
const STEPS = [0.1, 0.5, 1, 5, 20];
const ADAPTOR_TITLE = t('page.needletab.cryo_lift_out_fit');
const PROCEDURE = t('page.needletab.under_cryo_the_gis');

const stepButtons = () => ['x', 'y', 'z'].map((axis) => [-1, 1].map((sign) =>
  `<button type="button" data-needle-step="${axis}" data-sign="${sign}">${axis.toUpperCase()}${sign < 0 ? '−' : '+'}</button>`).join('')).join('');

const MARKUP = `
  <div class="dock-tab needle-tab">
    <fieldset><legend>${t('page.needletab.needle')} <span data-needle-status></span> <span class="pill alarm" data-needle-touch hidden>Touch Alarm</span></legend>
      <button type="button" data-needle="needle_insert">${t('page.needletab.insert')}</button>
      <button type="button" data-needle="needle_retract">${t('page.needletab.retract')}</button>
      <button type="button" data-needle="needle_stop">${t('page.needletab.stop')}</button>
      <button type="button" data-needle-centre title="${t('page.needletab.move_the_needle_tip')}">${t('page.needletab.move_above_the_field')}</button>
      <label title="${t('page.needletab.on_by_itself_when')}"><input type="checkbox" data-needle-drag>${t('page.needletab.drag_on_the_sem')}</label>
    </fieldset>
    <fieldset><legend>${t('page.needletab.step_moves_chamber_axes')}</legend>
      <label>${t('page.needletab.step')} <select data-needle-step-size>${STEPS.map((s) => `<option value="${s}"${s === 1 ? ' selected' : ''}>${s} µm</option>`).join('')}</select></label>
      ${stepButtons()}
      <span class="value" data-needle-tip></span>
      <span class="muted" data-needle-views></span>
    </fieldset>
    <fieldset><legend>${t('page.needletab.rotation_ex')}</legend>
      <label>R <input type="range" min="-180" max="180" step="1" data-needle-rotation> <span class="value" data-needle-rotation-value></span></label>
    </fieldset>
    <fieldset class="liftout"><legend>Lift-out</legend>
      <button type="button" data-needle-adaptor title="${ADAPTOR_TITLE}"></button>
      <button type="button" data-needle="lift_out">${t('page.needletab.lift_out')}</button>
      <span class="badge" data-needle-event hidden></span>
      <span data-needle-load></span>
      <div class="muted note">${PROCEDURE}</div>
    </fieldset>
  </div>`;

// The tip (or the adaptor's lowest corner) straight over the SEM view's centre, height unchanged.
function centreMove(state) {
  const shift = state.electron?.beam_shift ?? [0, 0];
  const m = state.manipulator ?? {};
  const corner = m.adaptor_corner;
  const d = Array.isArray(corner) && Array.isArray(m.tip) ? [corner[0] - m.tip[0], corner[1] - m.tip[1]] : [0, 0];
  return { op: 'needle_move', x: shift[0] - d[0], y: shift[1] - d[1] };
}

function wireButtons(el, dock, needleDrag) {
  for (const button of el.querySelectorAll('[data-needle]')) {
    button.addEventListener('click', () => dock.send({ op: button.dataset.needle }));
  }
  el.querySelector('[data-needle-centre]').addEventListener('click', () => dock.sendFresh(centreMove));
  const drag = el.querySelector('[data-needle-drag]');
  drag.addEventListener('change', () => needleDrag.set(drag.checked));
  needleDrag.subscribe((on) => {
    drag.checked = on;
  });
  for (const button of el.querySelectorAll('[data-needle-step]')) {
    button.addEventListener('click', () => {
      const step = (Number(el.querySelector('[data-needle-step-size]').value) * Number(button.dataset.sign)) / 1e6;
      dock.send({ op: 'needle_move', relative: true, [button.dataset.needleStep]: step });
    });
  }
  const rotation = el.querySelector('[data-needle-rotation]');
  const rotationText = el.querySelector('[data-needle-rotation-value]');
  rotation.addEventListener('input', () => {
    rotationText.textContent = `${rotation.value}°`;
  });
  rotation.addEventListener('change', () => {
    rotation.blur();
    dock.send({ op: 'needle_rotate', rotation: Number(rotation.value) * DEG });
  });
  el.querySelector('[data-needle-adaptor]').addEventListener('click', () => {
    dock.send({ op: 'needle_adaptor', on: !dock.last?.manipulator?.adaptor });
  });
}

// Half the field width and the pane's aspect (height / width) of one image view.
function viewShape(state, beam, pane) {
  const box = document.querySelector(`.pane[data-pane="${pane}"] .view`)?.getBoundingClientRect();
  return { half: (state[beam]?.horizontal_field_width ?? NaN) / 2, aspect: box && box.width > 0 ? box.height / box.width : 0.66 };
}

function viewsText(state) {
  if (state.manipulator?.status !== 'inserted') return '';
  const offsets = tipOffsets(state);
  const part = (beam, pane, [u, v]) => {
    const { half, aspect } = viewShape(state, beam, pane);
    return fieldText(u, v, half, aspect);
  };
  return t('page.needletab.sem_fib', { value: part('electron', 'sem', offsets.sem), value2: part('ion', 'fib', offsets.fib) });
}

function refresh(el, state, hold) {
  const m = state.manipulator;
  if (!m) return;
  const q = (selector) => el.querySelector(selector);
  setText(q('[data-needle-status]'), needleStatus(m, hold('needle', m.moving === true)));
  q('[data-needle-touch]').hidden = !m.touch;
  setText(q('[data-needle-tip]'), tipText(m.tip));
  setText(q('[data-needle-views]'), viewsText(state));
  const rotation = q('[data-needle-rotation]');
  if (Number.isFinite(m.rotation) && document.activeElement !== rotation) {
    showValue(rotation, String(m.rotation / DEG));
    setText(q('[data-needle-rotation-value]'), `${(m.rotation / DEG).toFixed(1)}°`);
  }
  setText(q('[data-needle-adaptor]'), m.adaptor ? t('page.needletab.remove_the_copper_block') : t('page.needletab.fit_the_copper_block'));
  const event = q('[data-needle-event]');
  event.hidden = !m.event;
  setText(event, m.event ? String(m.event) : '');
  setText(q('[data-needle-load]'), loadText(m.load));
}

export function mountNeedleTab(dock, needleDrag) {
  const el = fromMarkup(MARKUP);
  wireButtons(el, dock, needleDrag);
  const hold = createHold(MOVING_HOLD_MS);
  dock.addRefresher((state) => refresh(el, state, hold));
  dock.body('needle').append(el);
  return { el };
}
