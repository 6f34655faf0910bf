// The dock's machine tab: a machine preset, or a custom geometry typed into the form and applied.
// While the trainee has edited the form and not applied it, new states leave it alone.

import { fromMarkup, setText } from './dock.js';
import { ION_SOURCE_LABEL, customMachine, machineForm } from './instrumenttexts.js';

const NOTE = '换机器会停掉正在进行的加工；换离子源时离子束流会换到最接近的档位。样品留在原来相对共心点的位置，两个镜筒自动对焦到新的共心工作距离。';

const MARKUP = `
  <div class="dock-tab machine-tab">
    <fieldset><legend>机型</legend>
      <label>预设 <select data-machine-preset></select></label>
      <span class="muted" data-machine-source></span>
    </fieldset>
    <fieldset><legend>几何（改完点「应用」）</legend>
      <label>两镜筒夹角 <span class="value" data-angle-text></span>
        <input type="range" min="30" max="90" step="0.5" data-machine-angle-range>
        <input type="text" class="narrow" data-machine-field="angle"></label>
      <label>SEM 共心工作距离 (mm) <input type="text" class="narrow" data-machine-field="sem_wd"></label>
      <label>FIB 共心工作距离 (mm) <input type="text" class="narrow" data-machine-field="fib_wd"></label>
      <label>离子源 <select data-machine-field="ion_source">
        ${Object.entries(ION_SOURCE_LABEL).map(([v, t]) => `<option value="${v}">${t}</option>`).join('')}</select></label>
      <label>台子倾转范围 (°) <input type="text" class="narrow" data-machine-field="tilt_min">–<input type="text" class="narrow" data-machine-field="tilt_max"></label>
      <button type="button" data-machine-apply>应用</button>
      <div class="muted note">${NOTE}</div>
    </fieldset>
  </div>`;

const field = (el, key) => el.querySelector(`[data-machine-field="${key}"]`);

function showForm(el, machine) {
  const form = machineForm(machine);
  for (const [key, value] of Object.entries(form)) field(el, key).value = value;
  el.querySelector('[data-machine-angle-range]').value = form.angle;
  setText(el.querySelector('[data-angle-text]'), form.angle === '' ? '' : `${form.angle}°`);
}

function readForm(el) {
  const form = {};
  for (const key of ['angle', 'sem_wd', 'fib_wd', 'ion_source', 'tilt_min', 'tilt_max']) form[key] = field(el, key).value;
  return form;
}

function show(el, tab, machine) {
  const select = el.querySelector('[data-machine-preset]');
  const entry = tab.presets.find((p) => p.id === machine?.preset);
  select.value = entry ? entry.id : 'custom';
  setText(el.querySelector('[data-machine-source]'), entry ? `数据来源：${entry.source}` : '自定义参数');
  if (!tab.dirty) showForm(el, machine);
}

function fillPresets(el, tab) {
  const select = el.querySelector('[data-machine-preset]');
  select.replaceChildren(...tab.presets.map((p) => new Option(p.name, p.id)), new Option('自定义', 'custom'));
}

function wire(el, dock, tab) {
  const apply = async (machine) => {
    if (await dock.send({ op: 'set_machine', machine })) {
      tab.dirty = false;
      tab.shown = null;
      dock.refresh();
    }
  };
  const select = el.querySelector('[data-machine-preset]');
  select.addEventListener('change', () => {
    const entry = tab.presets.find((p) => p.id === select.value);
    if (entry) apply(entry.machine);
  });
  const range = el.querySelector('[data-machine-angle-range]');
  const angle = field(el, 'angle');
  for (const input of el.querySelectorAll('[data-machine-field]')) {
    input.addEventListener('input', () => {
      tab.dirty = true;
    });
  }
  range.addEventListener('input', () => {
    tab.dirty = true;
    angle.value = range.value;
    setText(el.querySelector('[data-angle-text]'), `${range.value}°`);
  });
  angle.addEventListener('change', () => {
    range.value = angle.value;
  });
  el.querySelector('[data-machine-apply]').addEventListener('click', () => apply(customMachine(readForm(el))));
}

export function mountMachineTab(dock) {
  const el = fromMarkup(MARKUP);
  const tab = { presets: [], dirty: false, shown: null };
  fillPresets(el, tab);
  wire(el, dock, tab);
  dock.api.machinePresets().then((presets) => {
    tab.presets = Array.isArray(presets) ? presets : [];
    fillPresets(el, tab);
    tab.shown = null;
    dock.refresh();
  }, (error) => dock.showError(error));
  dock.addRefresher((state) => {
    const text = JSON.stringify(state.machine ?? null);
    if (text === tab.shown) return;
    tab.shown = text;
    show(el, tab, state.machine);
  });
  dock.body('machine').append(el);
  return tab;
}
