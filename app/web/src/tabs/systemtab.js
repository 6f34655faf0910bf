// The dock's system tab: the vacuum with its pressures, the cryo stage (N₂ flow, heat exchanger,
// dewar, shield, contamination) and the instrument's sleep and homing.

import { blurOnRelease, fromMarkup, setText, showValue } from './dock.js';
import { VACUUM_LABEL, contaminationText, pressureText, temperatureText } from './instrumenttexts.js';
import { t } from '../locale.js';

const FLOWS = [[190, '190'], [200, '200'], [220, '220'], [250, '250'], [50, t('page.systemtab.50_overnight_standby')], [0, '0']];

const MARKUP = `
  <div class="dock-tab system-tab">
    <fieldset><legend>${t('page.systemtab.vacuum')} <span class="badge" data-vacuum></span></legend>
      <span>${t('page.systemtab.chamber')} <span class="value" data-pressure="chamber_pressure"></span></span>
      <span>${t('page.systemtab.electron_gun')} <span class="value" data-pressure="gun_pressure"></span></span>
      <span>${t('page.systemtab.ion_column')} <span class="value" data-pressure="ion_column_pressure"></span></span>
      <button type="button" data-system="pump">${t('page.systemtab.pump')}</button>
      <button type="button" class="skip" data-skip="vacuum" title="${t('page.systemtab.skip_the_simulated_time')}" hidden>${t('page.systemtab.fast_forward')}</button>
      <button type="button" data-system="vent" title="${t('page.systemtab.before_venting_switch_the')}">${t('page.systemtab.vent')}</button>
    </fieldset>
    <fieldset class="cryo"><legend>${t('page.systemtab.cryo_stage_n_gas')}</legend>
      <span>${t('page.systemtab.stage_temperature')} <span class="value" data-temperature="stage_temperature"></span></span>
      <span>${t('page.systemtab.shield_temperature')} <span class="value" data-temperature="shield_temperature"></span></span>
      <button type="button" class="skip" data-skip="cryo" title="${t('page.systemtab.skip_to_target_temperature')}" hidden>${t('page.systemtab.fast_forward_to_the')}</button>
      <label>${t('page.systemtab.n_flow')} <input type="range" min="0" max="300" step="5" data-n2-flow> <span class="value" data-n2-flow-value></span></label>
      <select data-n2-common aria-label="${t('page.a11y.n2_flow_preset')}"><option value="">${t('page.systemtab.common')}</option>${FLOWS.map(([v, label]) => `<option value="${v}">${label}</option>`).join('')}</select>
      <button type="button" data-heat-exchanger></button>
      <label>${t('page.systemtab.ln_dewar')} <meter min="0" max="1" low="0.2" optimum="1" data-dewar></meter> <span class="value" data-dewar-value></span></label>
      <button type="button" data-refill>${t('page.systemtab.refill_ln')}</button>
      <button type="button" data-shield></button>
      <span>${t('page.systemtab.ice_contamination_on_the')} <span class="value" data-contamination></span></span>
      <span class="badge alarm" data-devitrified hidden>${t('page.systemtab.specimen_devitrified_stage_above')}</span>
    </fieldset>
    <fieldset><legend>${t('page.systemtab.system')}</legend>
      <button type="button" data-system="sleep">Sleep</button>
      <button type="button" data-system="wake_up">Wake Up</button>
      <span data-sleeping></span>
      <button type="button" data-system="home_stage" title="${t('page.systemtab.after_power_up_the')}">${t('page.systemtab.home_stage')}</button>
      <span data-homed></span>
    </fieldset>
  </div>`;

function wire(el, dock) {
  const q = (selector) => el.querySelector(selector);
  const cryo = (update) => dock.send({ op: 'set_cryo', update });
  for (const button of el.querySelectorAll('[data-system]')) {
    button.addEventListener('click', () => dock.send({ op: button.dataset.system }));
  }
  for (const button of el.querySelectorAll('[data-skip]')) {
    button.addEventListener('click', () => dock.send({ op: 'fast_forward', which: [button.dataset.skip] }));
  }
  const flow = q('[data-n2-flow]');
  flow.addEventListener('input', () => setText(q('[data-n2-flow-value]'), `${flow.value} mg/s`));
  flow.addEventListener('change', () => cryo({ n2_flow: Number(flow.value) }));
  blurOnRelease(flow);
  const common = q('[data-n2-common]');
  common.addEventListener('change', () => {
    const value = common.value;
    common.value = '';
    if (value !== '') cryo({ n2_flow: Number(value) });
  });
  const systems = () => dock.last?.systems ?? {};
  q('[data-heat-exchanger]').addEventListener('click', () => cryo({ heat_exchanger_in: !systems().heat_exchanger_in }));
  q('[data-refill]').addEventListener('click', () => cryo({ refill_dewar: true }));
  q('[data-shield]').addEventListener('click', () => cryo({ shield_in: !systems().shield_in }));
}

function refresh(el, state) {
  const s = state.systems;
  if (!s) return;
  const q = (selector) => el.querySelector(selector);
  const vacuum = q('[data-vacuum]');
  setText(vacuum, VACUUM_LABEL[s.vacuum] ?? String(s.vacuum));
  vacuum.classList.toggle('alarm', s.vacuum !== 'pumped');
  for (const span of el.querySelectorAll('[data-pressure]')) setText(span, pressureText(s[span.dataset.pressure]));
  for (const span of el.querySelectorAll('[data-temperature]')) setText(span, temperatureText(s[span.dataset.temperature]));
  const pending = Array.isArray(state.pending) ? state.pending : [];
  for (const button of el.querySelectorAll('[data-skip]')) button.hidden = !pending.includes(button.dataset.skip);
  refreshCryo(q, s);
  setText(q('[data-sleeping]'), s.sleeping ? t('page.systemtab.asleep_beam_hv_off') : t('page.systemtab.working'));
  setText(q('[data-homed]'), s.homed ? t('page.systemtab.stage_homed') : t('page.systemtab.stage_not_homed_yet'));
}

function refreshCryo(q, s) {
  const flow = q('[data-n2-flow]');
  if (document.activeElement !== flow) {
    showValue(flow, String(s.n2_flow));
    setText(q('[data-n2-flow-value]'), `${Number(s.n2_flow).toFixed(0)} mg/s`);
  }
  setText(q('[data-heat-exchanger]'), s.heat_exchanger_in ? t('page.systemtab.take_the_heat_exchanger') : t('page.systemtab.put_the_heat_exchanger'));
  q('[data-dewar]').value = s.dewar_level;
  setText(q('[data-dewar-value]'), `${Math.round(s.dewar_level * 100)}%`);
  setText(q('[data-shield]'), s.shield_in ? t('page.systemtab.retract_the_cold_shield') : t('page.systemtab.insert_the_cold_shield'));
  setText(q('[data-contamination]'), contaminationText(s.contamination, s.shield_in));
  q('[data-devitrified]').hidden = !s.devitrified;
}

export function mountSystemTab(dock) {
  const el = fromMarkup(MARKUP);
  wire(el, dock);
  dock.addRefresher((state) => refresh(el, state));
  dock.body('system').append(el);
  return { el };
}
