// The dock's stage tab: one field per axis (Enter moves there), stop, the touch badge and the
// moving indicator; drag controls for Z, tilt and rotation; the holder's pretilt and the Z link;
// the saved positions.

import { blurOnRelease, fromMarkup, onEnterNumber, setText, showValue } from './dock.js';
import { createSavedList, createSpringSlider } from './dockparts.js';
import { createHold } from '../store.js';
import {
  LINK_TEXT, POSITION_FIELDS, STAGE_AXES, columnAngleLabel, committedNumber, describePosition, isPosition, signedOffset,
  touchText,
} from './stagecolumntexts.js';
import { t } from '../locale.js';

const DEG = Math.PI / 180;
const MOVING_HOLD_MS = 800;

const AXES_MARKUP = `
  <fieldset class="stage-axes">
    <legend>${t('page.stagetab.stage_enter_moves')} <span class="moving" data-moving></span></legend>
    ${STAGE_AXES.map((a) => `<label>${a.label} <input type="text" data-axis="${a.field}"></label>`).join('')}
    <button type="button" data-stop-stage>${t('page.stagetab.stop')}</button>
    <span class="pill alarm" data-touch hidden></span>
  </fieldset>`;

// The X and Y steps: [axis, direction, text].
const XY_BUTTONS = [['x', -1, 'X −'], ['x', 1, 'X +'], ['y', -1, 'Y −'], ['y', 1, 'Y +']];

const DRAG_MARKUP = `
  <fieldset class="stage-drag">
    <legend>${t('page.stagetab.drag_to_adjust')}</legend>
    <span class="xy-step" role="group" aria-label="${t('page.a11y.xy_steps')}">
      ${XY_BUTTONS.map(([axis, dir, text]) => `<button type="button" data-xy="${axis}" data-xy-dir="${dir}">${text}</button>`).join('')}
      <select data-xy-step aria-label="${t('page.a11y.xy_step_size')}">${[1, 5, 10, 50, 100, 500, 1000].map((v) => `<option value="${v}"${v === 10 ? ' selected' : ''}>${v} µm</option>`).join('')}</select>
    </span>
    <span class="z-step">
      <button type="button" data-z-dir="-1" title="${t('page.stagetab.z_smaller_the_specimen')}">${t('page.stagetab.z_up')}</button>
      <select data-z-step aria-label="${t('page.a11y.z_step_size')}">${[1, 5, 10, 50, 100, 500].map((v) => `<option value="${v}"${v === 10 ? ' selected' : ''}>${v} µm</option>`).join('')}</select>
      <button type="button" data-z-dir="1" title="${t('page.stagetab.z_larger_the_specimen')}">${t('page.stagetab.z_down')}</button>
    </span>
    <span class="tilt">
      <label>T <input type="range" class="wide" min="-38" max="90.3" step="0.1" data-stage-slider="tilt"> <span class="value" data-stage-value="tilt"></span></label>
      <button type="button" data-tilt="0">0°</button>
      <button type="button" data-tilt="column" title="${t('page.stagetab.fib_normal_to_the')}"></button>
      <button type="button" data-tilt-step="-1">−1°</button>
      <button type="button" data-tilt-step="1">+1°</button>
    </span>
    <label>R <input type="range" min="-180" max="180" step="0.5" data-stage-slider="rotation"></label>
  </fieldset>`;

const HOLDER_MARKUP = `
  <fieldset class="stage-holder">
    <legend>${t('page.stagetab.holder_and_z')}</legend>
    <label>${t('page.stagetab.holder_pre_tilt')} <input type="range" min="-70" max="70" step="0.5" data-pretilt> <span class="value" data-pretilt-value></span></label>
    <button type="button" data-link-z title="${t('page.stagetab.write_the_current_sem')}">${t('page.stagetab.link_z_to_fwd')}</button>
    <span class="badge link" data-link-state></span>
  </fieldset>`;

function axesFieldset(dock) {
  const el = fromMarkup(AXES_MARKUP);
  const hold = createHold(MOVING_HOLD_MS);
  for (const axis of STAGE_AXES) {
    const input = el.querySelector(`[data-axis="${axis.field}"]`);
    onEnterNumber(input, committedNumber, (v) => dock.send({ op: 'move_stage', [axis.field]: v * axis.scale }));
  }
  el.querySelector('[data-stop-stage]').addEventListener('click', () => dock.send({ op: 'stop_stage' }));
  const touch = el.querySelector('[data-touch]');
  const moving = el.querySelector('[data-moving]');
  dock.addRefresher((state) => {
    for (const axis of STAGE_AXES) {
      const value = state.stage?.[axis.field];
      const text = Number.isFinite(value) ? (value / axis.scale).toFixed(axis.decimals) : '';
      showValue(el.querySelector(`[data-axis="${axis.field}"]`), text);
    }
    touch.hidden = !state.touch;
    setText(touch, state.touch ? touchText(state.touch) : '');
    setText(moving, hold('stage', state.moving === true) ? t('page.stagetab.moving') : '');
  });
  return el;
}

function zSpring(dock) {
  return createSpringSlider({
    label: t('page.stagetab.z_height_drag_right'),
    name: 'Z',
    ranges: [['±20 µm', 20, false], ['±200 µm', 200, true], ['±2 mm', 2000, false]],
    base: async () => {
      const z = (await dock.fresh())?.stage_target?.z;
      return Number.isFinite(z) ? z * 1e6 : null;
    },
    move: (um) => dock.send({ op: 'move_stage', z: um / 1e6 }),
    format: (h) => signedOffset(h),
  });
}

function wireDragFieldset(el, dock) {
  for (const button of el.querySelectorAll('[data-xy]')) {
    button.addEventListener('click', () => {
      const step = (Number(el.querySelector('[data-xy-step]').value) * Number(button.dataset.xyDir)) / 1e6;
      dock.send({ op: 'move_stage', [button.dataset.xy]: step, relative: true });
    });
  }
  for (const button of el.querySelectorAll('[data-z-dir]')) {
    button.addEventListener('click', () => {
      const step = (Number(el.querySelector('[data-z-step]').value) * Number(button.dataset.zDir)) / 1e6;
      dock.send({ op: 'move_stage', z: step, relative: true });
    });
  }
  for (const slider of el.querySelectorAll('[data-stage-slider]')) {
    const field = slider.dataset.stageSlider;
    slider.addEventListener('input', () => dock.send({ op: 'move_stage', [field]: Number(slider.value) * DEG }));
    blurOnRelease(slider);
  }
  el.querySelector('[data-tilt="0"]').addEventListener('click', () => dock.send({ op: 'move_stage', tilt: 0 }));
  el.querySelector('[data-tilt="column"]').addEventListener('click', () => dock.sendFresh((state) => {
    const angle = state.machine?.column_angle;
    return Number.isFinite(angle) ? { op: 'move_stage', tilt: angle } : null;
  }));
  for (const button of el.querySelectorAll('[data-tilt-step]')) {
    button.addEventListener('click', () => dock.send({ op: 'move_stage', tilt: Number(button.dataset.tiltStep) * DEG, relative: true }));
  }
}

function dragFieldset(dock) {
  const el = fromMarkup(DRAG_MARKUP);
  el.querySelector('legend').after(zSpring(dock));
  wireDragFieldset(el, dock);
  const tilt = el.querySelector('[data-stage-slider="tilt"]');
  const rotation = el.querySelector('[data-stage-slider="rotation"]');
  const tiltText = el.querySelector('[data-stage-value="tilt"]');
  const columnButton = el.querySelector('[data-tilt="column"]');
  dock.addRefresher((state) => {
    const target = state.stage_target ?? {};
    if (Number.isFinite(target.tilt)) {
      showValue(tilt, String(target.tilt / DEG));
      setText(tiltText, `${(target.tilt / DEG).toFixed(1)} °`);
    }
    if (Number.isFinite(target.rotation)) showValue(rotation, String(target.rotation / DEG));
    setText(columnButton, columnAngleLabel(state.machine?.column_angle));
  });
  return el;
}

function holderFieldset(dock) {
  const el = fromMarkup(HOLDER_MARKUP);
  const pretilt = el.querySelector('[data-pretilt]');
  const pretiltText = el.querySelector('[data-pretilt-value]');
  pretilt.addEventListener('input', () => {
    pretiltText.textContent = `${Number(pretilt.value).toFixed(1)}°`;
    dock.send({ op: 'set_pretilt', pretilt: Number(pretilt.value) * DEG });
  });
  blurOnRelease(pretilt);
  el.querySelector('[data-link-z]').addEventListener('click', () => dock.send({ op: 'link_z' }));
  const badge = el.querySelector('[data-link-state]');
  dock.addRefresher((state) => {
    const value = state.holder?.pretilt;
    if (Number.isFinite(value) && document.activeElement !== pretilt) {
      showValue(pretilt, String(value / DEG));
      setText(pretiltText, `${(value / DEG).toFixed(1)}°`);
    }
    if (badge.dataset.link !== state.link) badge.dataset.link = state.link;
    setText(badge, LINK_TEXT[state.link] ?? String(state.link));
  });
  return el;
}

function positionsPanel(dock) {
  return createSavedList({
    api: dock.api,
    list: 'positions',
    title: t('page.stagetab.position_list'),
    placeholder: t('page.stagetab.position_name'),
    emptyText: t('page.stagetab.no_positions_saved_yet'),
    goText: t('page.stagetab.go'),
    goWords: t('page.stagetab.move_to_this_position'),
    valid: isPosition,
    // Where the stage is now: a move may have ended since the last state.
    capture: async () => {
      const state = await dock.fresh().catch((error) => dock.showError(error));
      const stage = state?.stage;
      return stage ? Object.fromEntries(POSITION_FIELDS.map((k) => [k, stage[k]])) : null;
    },
    apply: async (p) => {
      try {
        dock.store.set(await dock.api.operate({ op: 'move_stage', ...p, relative: false }));
        return true;
      } catch (error) {
        return String(error);
      }
    },
    describe: describePosition,
  });
}

export function mountStageTab(dock) {
  dock.body('stage').append(axesFieldset(dock), dragFieldset(dock), holderFieldset(dock), positionsPanel(dock));
}
