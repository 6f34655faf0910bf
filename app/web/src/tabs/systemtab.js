// The dock's system tab: the vacuum with its pressures, the cryo stage (N₂ flow, heat exchanger,
// dewar, shield, contamination) and the instrument's sleep and homing.

import { blurOnRelease, fromMarkup, setText, showValue } from './dock.js';
import { VACUUM_LABEL, contaminationText, pressureText, temperatureText } from './instrumenttexts.js';

const FLOWS = [[190, '190'], [200, '200'], [220, '220'], [250, '250'], [50, '50（过夜待机）'], [0, '0']];

const MARKUP = `
  <div class="dock-tab system-tab">
    <fieldset><legend>真空 <span class="badge" data-vacuum></span></legend>
      <span>样品室 <span class="value" data-pressure="chamber_pressure"></span></span>
      <span>电子枪 <span class="value" data-pressure="gun_pressure"></span></span>
      <span>离子镜筒 <span class="value" data-pressure="ion_column_pressure"></span></span>
      <button type="button" data-system="pump">抽真空</button>
      <button type="button" class="skip" data-skip="vacuum" title="跳过模拟时间，直接抽好/放完" hidden>⏩ 快进</button>
      <button type="button" data-system="vent" title="放气前要关束、退针，冷台要先回温到室温以上">放气</button>
    </fieldset>
    <fieldset class="cryo"><legend>冷冻台（N₂ 气冷，换热器浸液氮）</legend>
      <span>台子温度 <span class="value" data-temperature="stage_temperature"></span></span>
      <span>冷屏温度 <span class="value" data-temperature="shield_temperature"></span></span>
      <button type="button" class="skip" data-skip="cryo" title="跳过模拟时间，直接降到/回到目标温度" hidden>⏩ 快进到目标温度</button>
      <label>N₂ 流量 <input type="range" min="0" max="300" step="5" data-n2-flow> <span class="value" data-n2-flow-value></span></label>
      <select data-n2-common><option value="">常用</option>${FLOWS.map(([v, t]) => `<option value="${v}">${t}</option>`).join('')}</select>
      <button type="button" data-heat-exchanger></button>
      <label>液氮杜瓦 <meter min="0" max="1" low="0.2" optimum="1" data-dewar></meter> <span class="value" data-dewar-value></span></label>
      <button type="button" data-refill>加注液氮</button>
      <button type="button" data-shield></button>
      <span>样品上的冰污染 <span class="value" data-contamination></span></span>
      <span class="badge alarm" data-devitrified hidden>样品已去玻璃化（台子升到 −135 °C 以上）</span>
    </fieldset>
    <fieldset><legend>系统</legend>
      <button type="button" data-system="sleep">Sleep</button>
      <button type="button" data-system="wake_up">Wake Up</button>
      <span data-sleeping></span>
      <button type="button" data-system="home_stage" title="开机后台子要先 Home 一次">Home 台子</button>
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
  setText(q('[data-sleeping]'), s.sleeping ? '睡眠中（束 HV 关、GIS 加热关）' : '工作中');
  setText(q('[data-homed]'), s.homed ? '台子已 Home' : '台子还没 Home');
}

function refreshCryo(q, s) {
  const flow = q('[data-n2-flow]');
  if (document.activeElement !== flow) {
    showValue(flow, String(s.n2_flow));
    setText(q('[data-n2-flow-value]'), `${Number(s.n2_flow).toFixed(0)} mg/s`);
  }
  setText(q('[data-heat-exchanger]'), s.heat_exchanger_in ? '换热器取出液氮（回温）' : '换热器放入液氮（降温）');
  q('[data-dewar]').value = s.dewar_level;
  setText(q('[data-dewar-value]'), `${Math.round(s.dewar_level * 100)}%`);
  setText(q('[data-shield]'), s.shield_in ? '退出冷屏' : '插入冷屏');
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
