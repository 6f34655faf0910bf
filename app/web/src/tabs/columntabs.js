// The dock's SEM and FIB tabs: one template for both columns with beam, focus and astigmatism,
// scan, detector and the auto functions. Every control sends set_beam through the dock.

import { blurOnRelease, fromMarkup, onEnterNumber, setText, showValue } from './dock.js';
import { createSpringSlider } from './dockparts.js';
import {
  HFW_PRESETS, PRESET_SELECTS, angleText, columnStatus, committedNumber, hfwPresetLabel, presetChoice, signedOffset,
} from './stagecolumntexts.js';
import { t } from '../locale.js';

const DEG = Math.PI / 180;

const setBeam = (beam, update) => ({ op: 'set_beam', beam, update });

const presetSelect = (key, label) => `<label>${label} <select data-key="${key}"></select></label>`;
const rangeInput = (key, min, max, step, extra = '') =>
  `<input type="range" min="${min}" max="${max}" step="${step}" data-range="${key}"${extra}>`;

function template(beam) {
  const stig = beam === 'ion' ? 3 : 1;
  const axes = [['X', 0], ['Y', 1]];
  return `
  <div class="column-tab" data-beam="${beam}">
    <fieldset><legend>${t('page.columntabs.beam')}</legend>
      ${presetSelect('voltage', t('page.columntabs.voltage'))} ${presetSelect('current', t('page.columntabs.current'))}
      ${beam === 'ion' ? presetSelect('species', t('page.columntabs.ion')) : ''}
      <label><input type="checkbox" data-key="on">${t('page.columntabs.on')}</label>
      <label><input type="checkbox" data-key="blanked">${t('page.columntabs.blank')}</label>
      <span class="muted" data-value="status"></span>
    </fieldset>
    <fieldset class="focus"><legend>${t('page.columntabs.focus_and_stigmation')} <span data-value="angle"></span></legend>
      <label>WD (mm) <input type="text" data-key="working_distance"></label>
      <label>HFW (µm) <input type="text" data-key="horizontal_field_width"></label>
      <select data-key="hfw_preset" title="${t('page.columntabs.common_field_widths')}" aria-label="${t('page.columntabs.common_field_widths')}"><option value="">${t('page.columntabs.preset')}</option>
        ${HFW_PRESETS.map((um) => `<option value="${um}">${hfwPresetLabel(um)}</option>`).join('')}</select>
      <button type="button" data-hfw="0.5" title="${t('page.columntabs.zoom_in_2')}">÷2</button>
      <button type="button" data-hfw="2" title="${t('page.columntabs.zoom_out_2')}">×2</button>
      ${axes.map(([a, i]) => `<label>${t('page.columntabs.stigmator')} ${a} ${rangeInput(`stigmator-${i}`, -stig, stig, 0.001)} <span class="value" data-value="stigmator-${i}"></span></label>`).join('')}
    </fieldset>
    <fieldset><legend>${t('page.columntabs.scan')}</legend>
      ${axes.map(([a, i]) => `<label>Shift ${a} (µm) ${rangeInput(`beam_shift-${i}`, -50, 50, 0.05)}
        <input type="text" class="narrow" data-key="beam_shift-${i}"></label>`).join('')}
      <label>${t('page.columntabs.scan_rotation')} <select data-key="scan_rotation">${[0, 90, 180, 270].map((d) => `<option value="${d}">${d}°</option>`).join('')}</select></label>
      ${presetSelect('dwell_time', 'Dwell')}
      <label>${t('page.columntabs.line_integration')} <select data-key="line_integration">${[1, 2, 4, 8, 16, 32].map((n) => `<option value="${n}">${n}</option>`).join('')}</select></label>
      ${presetSelect('resolution', t('page.columntabs.resolution'))}
    </fieldset>
    <fieldset><legend>${t('page.columntabs.detector')}</legend>
      ${presetSelect('detector', t('page.columntabs.detector_signal'))}
      <label>${t('page.columntabs.brightness')} ${rangeInput('brightness', 0, 1, 0.005)} <span class="value" data-value="brightness"></span></label>
      <label>${t('page.columntabs.contrast')} ${rangeInput('contrast', 0, 1, 0.005)} <span class="value" data-value="contrast"></span></label>
    </fieldset>
    <fieldset><legend>${t('page.columntabs.auto')}</legend>
      <button type="button" data-auto="focus">${t('page.columntabs.auto_focus')}</button>
      <button type="button" data-auto="stigmator">${t('page.columntabs.auto_stigmator')}</button>
      <button type="button" data-auto="contrast_brightness">${t('page.columntabs.auto_contrast_brightness')}</button>
    </fieldset>
  </div>`;
}

// The column's presets, fetched at the first state and whenever the ion source changes; only
// the reply to the newest request is used, and every refresher runs again when it arrives.
function followPresets(tab, dock, beam) {
  let sourceSeen;
  let seen = false;
  let request = 0;
  return (state) => {
    const source = state.machine?.ion_source;
    if (seen && source === sourceSeen) return;
    seen = true;
    sourceSeen = source;
    const mine = ++request;
    dock.api.presets(beam).then((presets) => {
      if (mine !== request) return;
      tab.presets = presets;
      dock.refresh();
    }, () => {});
  };
}

// Preset selects: options are list indices; the markup is replaced only when it changes.
function refreshPresetSelect(select, key, tab, column) {
  const { labels, selected } = presetChoice(key, tab.presets, column);
  const markup = JSON.stringify(labels);
  if (select.dataset.written !== markup) {
    select.replaceChildren(...labels.map((label, i) => new Option(label, String(i))));
    select.dataset.written = markup;
  }
  if (document.activeElement !== select && select.selectedIndex !== selected) select.selectedIndex = selected;
}

function wirePresetSelects(el, tab, dock, beam) {
  for (const key of Object.keys(PRESET_SELECTS)) {
    const select = el.querySelector(`select[data-key="${key}"]`);
    if (!select) continue;
    select.addEventListener('change', () => {
      const list = tab.presets?.[PRESET_SELECTS[key].list];
      const entry = Array.isArray(list) ? list[Number(select.value)] : undefined;
      if (entry !== undefined) dock.sendBeam(beam, PRESET_SELECTS[key].update(entry));
    });
  }
}

function wireFocus(el, dock, beam) {
  onEnterNumber(el.querySelector('[data-key="working_distance"]'), committedNumber, (v) => dock.sendBeam(beam, { working_distance: v * 0.001 }));
  onEnterNumber(el.querySelector('[data-key="horizontal_field_width"]'), committedNumber, (v) => dock.sendBeam(beam, { horizontal_field_width: v / 1e6 }));
  const preset = el.querySelector('[data-key="hfw_preset"]');
  preset.addEventListener('change', () => {
    const um = Number(preset.value);
    preset.value = '';
    if (um > 0) dock.sendBeam(beam, { horizontal_field_width: um / 1e6 });
  });
  for (const button of el.querySelectorAll('[data-hfw]')) {
    button.addEventListener('click', () => dock.sendFresh((state) => {
      const hfw = state[beam]?.horizontal_field_width;
      return Number.isFinite(hfw) ? setBeam(beam, { horizontal_field_width: hfw * Number(button.dataset.hfw) }) : null;
    }));
  }
  // The spring works in µm from the working distance at the start of the drag.
  const spring = createSpringSlider({
    label: t('page.columntabs.focus_drag_springs_back'),
    name: 'WD',
    ranges: [['±10 µm', 10, false], ['±100 µm', 100, true], ['±1 mm', 1000, false]],
    base: async () => {
      const wd = (await dock.fresh())?.[beam]?.working_distance;
      return Number.isFinite(wd) ? wd * 1e6 : null;
    },
    move: (um) => dock.sendBeam(beam, { working_distance: um / 1e6 }),
    format: (h) => signedOffset(h),
  });
  el.querySelector('[data-key="horizontal_field_width"]').closest('label').before(spring);
}

function wireSliders(el, dock, beam) {
  // One half of a pair (stigmator, beam shift): the other half comes from a fresh state.
  const sendHalf = (key, index, value) => dock.sendFresh((state) => {
    const pair = [...(state[beam]?.[key] ?? [0, 0])];
    pair[index] = value;
    return setBeam(beam, { [key]: pair });
  });
  for (const slider of el.querySelectorAll('[data-range]')) {
    const [key, index] = slider.dataset.range.split('-');
    slider.addEventListener('input', () => {
      const v = Number(slider.value);
      if (key === 'stigmator') sendHalf(key, Number(index), v);
      else if (key === 'beam_shift') sendHalf(key, Number(index), v / 1e6);
      else dock.sendBeam(beam, { [key]: v });
    });
    blurOnRelease(slider);
  }
  for (const input of el.querySelectorAll('input[data-key^="beam_shift-"]')) {
    const index = Number(input.dataset.key.split('-')[1]);
    onEnterNumber(input, committedNumber, (v) => sendHalf('beam_shift', index, v / 1e6));
  }
}

function wireChoices(el, dock, beam) {
  el.querySelector('[data-key="scan_rotation"]').addEventListener('change', (e) =>
    dock.sendBeam(beam, { scan_rotation: Number(e.target.value) * DEG }));
  el.querySelector('[data-key="line_integration"]').addEventListener('change', (e) =>
    dock.sendBeam(beam, { line_integration: Number(e.target.value) }));
  for (const key of ['on', 'blanked']) {
    const box = el.querySelector(`[data-key="${key}"]`);
    box.addEventListener('change', () => dock.sendBeam(beam, { [key]: box.checked }));
  }
  for (const button of el.querySelectorAll('[data-auto]')) {
    button.addEventListener('click', async () => {
      button.disabled = true;
      try {
        await dock.send({ op: 'auto_function', beam, function: button.dataset.auto });
      } finally {
        button.disabled = false;
      }
    });
  }
}

const fixedOr = (v, scale, decimals) => (Number.isFinite(v) ? (v * scale).toFixed(decimals) : '');

function refreshInputs(q, c) {
  showValue(q('[data-key="working_distance"]'), fixedOr(c.working_distance, 1000, 4));
  showValue(q('[data-key="horizontal_field_width"]'), fixedOr(c.horizontal_field_width, 1e6, 2));
  for (const i of [0, 1]) {
    const stig = c.stigmator?.[i];
    showValue(q(`[data-range="stigmator-${i}"]`), String(stig));
    setText(q(`[data-value="stigmator-${i}"]`), fixedOr(stig, 1, 3));
    showValue(q(`[data-range="beam_shift-${i}"]`), String((c.beam_shift?.[i] ?? 0) * 1e6));
    showValue(q(`[data-key="beam_shift-${i}"]`), fixedOr(c.beam_shift?.[i], 1e6, 2));
  }
  // The column keeps the rotation within ±180°: 270° comes back as -90°.
  showValue(q('[data-key="scan_rotation"]'), String((Math.round((c.scan_rotation ?? 0) / DEG) + 360) % 360));
  showValue(q('[data-key="line_integration"]'), String(c.line_integration));
  for (const key of ['brightness', 'contrast']) {
    showValue(q(`[data-range="${key}"]`), String(c[key]));
    setText(q(`[data-value="${key}"]`), `${Math.round(c[key] * 100)}%`);
  }
}

function refreshTab(el, tab, beam, state) {
  const c = state[beam];
  if (!c) return;
  const q = (selector) => el.querySelector(selector);
  refreshInputs(q, c);
  // The two check boxes always follow the state, focused or not.
  q('[data-key="on"]').checked = c.on === true;
  q('[data-key="blanked"]').checked = c.blanked === true;
  setText(q('[data-value="status"]'), columnStatus(c));
  setText(q('[data-value="angle"]'), angleText(c));
  for (const key of Object.keys(PRESET_SELECTS)) {
    const select = q(`select[data-key="${key}"]`);
    if (select) refreshPresetSelect(select, key, tab, c);
  }
}

function mountColumnTab(dock, beam) {
  const el = fromMarkup(template(beam));
  const tab = { presets: null };
  wirePresetSelects(el, tab, dock, beam);
  wireFocus(el, dock, beam);
  wireSliders(el, dock, beam);
  wireChoices(el, dock, beam);
  dock.body(beam).append(el);
  const follow = followPresets(tab, dock, beam);
  dock.addRefresher((state) => {
    follow(state);
    refreshTab(el, tab, beam, state);
  });
  return tab;
}

export function mountColumnTabs(dock) {
  return { electron: mountColumnTab(dock, 'electron'), ion: mountColumnTab(dock, 'ion') };
}
