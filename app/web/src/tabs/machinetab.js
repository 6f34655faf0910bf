// The dock's machine tab: a machine preset, or a custom geometry typed into the form and applied.
// While the trainee has edited the form and not applied it, new states leave it alone.

import { fromMarkup, setText } from './dock.js';
import { ION_SOURCE_LABEL, customMachine, machineForm } from './instrumenttexts.js';
import { t } from '../locale.js';

const NOTE = t('page.machinetab.changing_the_machine_stops');

const MARKUP = `
  <div class="dock-tab machine-tab">
    <fieldset><legend>${t('page.machinetab.model')}</legend>
      <label>${t('page.machinetab.preset')} <select data-machine-preset></select></label>
      <span class="muted" data-machine-source></span>
    </fieldset>
    <fieldset><legend>${t('page.machinetab.geometry_click_apply_when')}</legend>
      <label>${t('page.machinetab.column_angle')} <span class="value" data-angle-text></span>
        <input type="range" min="30" max="90" step="0.5" data-machine-angle-range>
        <input type="text" class="narrow" data-machine-field="angle"></label>
      <label>${t('page.machinetab.sem_coincident_working_distance')} <input type="text" class="narrow" data-machine-field="sem_wd"></label>
      <label>${t('page.machinetab.fib_coincident_working_distance')} <input type="text" class="narrow" data-machine-field="fib_wd"></label>
      <label>${t('page.machinetab.ion_source')} <select data-machine-field="ion_source">
        ${Object.entries(ION_SOURCE_LABEL).map(([v, label]) => `<option value="${v}">${label}</option>`).join('')}</select></label>
      <label>${t('page.machinetab.stage_tilt_range')} <input type="text" class="narrow" data-machine-field="tilt_min">–<input type="text" class="narrow" data-machine-field="tilt_max"></label>
      <button type="button" data-machine-apply>${t('page.machinetab.apply')}</button>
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
  setText(el.querySelector('[data-machine-source]'), entry ? t('page.machinetab.source', { source: entry.source }) : t('page.machinetab.custom_values'));
  if (!tab.dirty) showForm(el, machine);
}

function fillPresets(el, tab) {
  const select = el.querySelector('[data-machine-preset]');
  select.replaceChildren(...tab.presets.map((p) => new Option(p.name, p.id)), new Option(t('page.machinetab.custom'), 'custom'));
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
