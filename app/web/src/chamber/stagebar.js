// The stage bar along the bottom of the chamber pane (the five axes, a tilt slider and a
// rotation dial, all through one sender) and the Z joystick on the pane's right edge.

import {
  AXES, AXIS_LABEL, JOYSTICK_SPEEDS, JOYSTICK_START, axisInputText, axisText, dialDegrees, dialRotation,
  joystickStep, mergeMove, parseAxisInput, tiltLimits,
} from './chambergeom.js';
import { t } from '../locale.js';

const AXIS_TITLE = t('page.stagebar.click_to_type_enter');
const Z_TITLE = t('page.stagebar.z_hold_and_drag') +
  t('page.stagebar.below_the_speed_per');
const TICK_MS = 100;

const setText = (el, text) => {
  if (el.textContent !== text) el.textContent = text;
};

// One move_stage at a time: fields asked for while one is in flight merge (newest wins per
// field) and go out together when it returns. Refusals are ignored.
export function createStageSender({ store, api }) {
  let pending = null;
  let busy = false;
  async function flush() {
    busy = true;
    while (pending) {
      const move = pending;
      pending = null;
      try {
        store.set(await api.operate({ op: 'move_stage', ...move }));
      } catch {
        // A refused move changes nothing; the bar shows the stage as it is.
      }
    }
    busy = false;
  }
  return (fields) => {
    pending = mergeMove(pending, fields);
    if (!busy) flush();
  };
}

function element(tag, className, props = {}) {
  const el = document.createElement(tag);
  el.className = className;
  Object.assign(el, props);
  return el;
}

// One axis: a button showing the stage's position that turns into an input for the target.
// `deps` gives store and fresh.
function axisControl(axis, send, deps) {
  const wrap = element('span', 'axis');
  const label = element('span', 'axis-label', { textContent: AXIS_LABEL[axis] });
  const button = element('button', 'axis-value', { type: 'button', title: AXIS_TITLE });
  button.dataset.axis = axis;
  wrap.append(label, button);
  button.addEventListener('click', () => editAxis(axis, button, send, deps));
  return { wrap, button };
}

// The input opens with the newest state's target; a fresh state's target replaces it unless
// the trainee has typed (a stop, or a move sent from elsewhere, may have changed it since).
function editAxis(axis, button, send, { store, fresh }) {
  const shown = axisInputText(axis, store.get()?.stage_target?.[axis]);
  const input = element('input', 'axis-input', { type: 'text', value: shown });
  input.dataset.axis = axis;
  let done = false;
  fresh().then((state) => {
    const text = axisInputText(axis, state?.stage_target?.[axis]);
    if (done || input.value !== shown || text === shown) return;
    input.value = text;
    input.select();
  }, () => {});
  const close = () => {
    if (done) return;
    done = true;
    input.replaceWith(button);
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') close();
    if (e.key !== 'Enter') return;
    const value = parseAxisInput(axis, input.value);
    if (value === null) return;
    close();
    send({ [axis]: value });
  });
  input.addEventListener('blur', close);
  button.replaceWith(input);
  input.focus();
  input.select();
}

function tiltSlider(send) {
  const input = element('input', 'tilt-slider', { type: 'range', step: '0.1', title: t('page.stagebar.t_tilt'), ariaLabel: t('page.stagebar.t_tilt') });
  input.dataset.stageTilt = '';
  input.addEventListener('input', () => send({ tilt: (Number(input.value) * Math.PI) / 180 }));
  return input;
}

function rotationDial(send) {
  const dial = element('span', 'dial', { title: t('page.stagebar.r_drag_to_rotate') });
  dial.dataset.stageDial = '';
  const hand = element('span', 'hand');
  dial.append(hand);
  const turn = (e) => {
    const box = dial.getBoundingClientRect();
    const dx = e.clientX - (box.left + box.width / 2);
    const dy = e.clientY - (box.top + box.height / 2);
    send({ rotation: dialRotation(dx, dy) });
  };
  dial.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    dial.setPointerCapture(e.pointerId);
    turn(e);
    const end = () => {
      dial.removeEventListener('pointermove', turn);
      dial.removeEventListener('pointerup', end);
      dial.removeEventListener('lostpointercapture', end);
    };
    dial.addEventListener('pointermove', turn);
    dial.addEventListener('pointerup', end);
    dial.addEventListener('lostpointercapture', end);
  });
  return { dial, hand };
}

function refreshSlider(slider, state) {
  const limits = tiltLimits(state?.machine);
  if (limits && (slider.min !== limits[0] || slider.max !== limits[1])) [slider.min, slider.max] = limits;
  const tilt = state?.stage?.tilt;
  if (document.activeElement !== slider && Number.isFinite(tilt)) {
    slider.value = String((tilt * 180) / Math.PI);
  }
}

function refreshBar(parts, state) {
  for (const [axis, { button }] of parts.axes) setText(button, axisText(axis, state?.stage?.[axis]));
  refreshSlider(parts.slider, state);
  parts.hand.style.transform = `rotate(${dialDegrees(state?.stage?.rotation)}deg)`;
}

// Adds the stage bar to the chamber pane's view; it follows the store from then on.
export function mountStageBar(view, { store, api, fresh = async () => store.get() }) {
  const send = createStageSender({ store, api });
  const bar = element('div', 'stage-bar');
  const axes = new Map(AXES.map((axis) => [axis, axisControl(axis, send, { store, fresh })]));
  const slider = tiltSlider(send);
  const { dial, hand } = rotationDial(send);
  for (const { wrap } of axes.values()) bar.append(wrap);
  bar.append(slider, dial);
  view.append(bar);
  const parts = { axes, slider, hand };
  store.subscribe((state) => refreshBar(parts, state));
  mountJoystick(view, { store, api });
  return bar;
}

// ---- Z joystick ----

function joystickMarkup() {
  const box = element('div', 'stage-z', { title: Z_TITLE });
  const range = element('input', 'z-range', {
    type: 'range', min: '-1', max: '1', step: '0.0025', value: '0', ariaLabel: t('page.a11y.z_joystick'),
  });
  const speed = element('button', 'z-speed', { type: 'button' });
  box.append(range, speed);
  return { box, range, speed };
}

// Holds z moving while the range is held away from 0: a tick at once, then one 100 ms after
// each reply, until release (or a lost capture, a lost window focus, a hidden page).
export function mountJoystick(view, { store, api }) {
  const { box, range, speed } = joystickMarkup();
  let speedIndex = JOYSTICK_START;
  const showSpeed = () => setText(speed, JOYSTICK_SPEEDS[speedIndex][1]);
  speed.addEventListener('click', () => {
    speedIndex = (speedIndex + 1) % JOYSTICK_SPEEDS.length;
    showSpeed();
  });
  showSpeed();

  let held = false;
  let running = false;
  let timer = null;
  async function tick() {
    timer = null;
    if (!held || running) return;
    running = true;
    const z = joystickStep(Number(range.value), JOYSTICK_SPEEDS[speedIndex][0]);
    if (z !== null) {
      try {
        store.set(await api.operate({ op: 'move_stage', relative: true, z }));
      } catch {
        // Refused (a limit, a touch): the next tick tries again while held.
      }
    }
    running = false;
    if (held) timer = setTimeout(tick, TICK_MS);
  }
  function release() {
    const wasHeld = held;
    held = false;
    clearTimeout(timer);
    timer = null;
    range.value = '0';
    if (wasHeld) range.blur();
  }
  range.addEventListener('pointerdown', () => {
    if (held) return;
    held = true;
    // The range takes the pointer's value after this event: the first tick reads it then. A
    // tick still waiting for its reply goes on by itself.
    if (!running) timer = setTimeout(tick, 0);
  });
  for (const type of ['change', 'pointerup', 'pointercancel', 'lostpointercapture']) {
    range.addEventListener(type, release);
  }
  // From the keyboard: each arrow is one tick at full deflection (up and right raise the
  // specimen), and the range never moves, so nothing is left held.
  range.addEventListener('keydown', (e) => {
    const way = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1 }[e.key];
    if (way === undefined) return;
    e.preventDefault();
    const z = joystickStep(way, JOYSTICK_SPEEDS[speedIndex][0]);
    api.operate({ op: 'move_stage', relative: true, z }).then((reply) => store.set(reply), () => {});
  });
  window.addEventListener('blur', release);
  document.addEventListener('visibilitychange', () => document.hidden && release());
  view.append(box);
  return box;
}
