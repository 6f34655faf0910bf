// The dock's processing tab: the pattern editor's table view over the pattern store. Shape and
// lamella tools, the properties of the selected pattern (or of the next one), the ion current
// and the speed of a run, the estimate with its warnings, saved pattern groups and the list.

import { fromMarkup, setText, showValue } from './dock.js';
import { createSavedList } from './dockparts.js';
import { current as currentText } from '../format.js';
import {
  BOX_HEIGHTS, DEPTH_PRESETS_UM, DIRECTIONS, DWELL_CHOICES, LAMELLA_DEPTHS, OVERLAP_CHOICES, REFRESH_CHOICES, ROUGH_GAPS, SHAPES,
  SHAPE_LABELS, SPEEDS, TARGETS, cleanGroup, densityCell, directionChange, dwellLabel, estimatePieces, fileOptionLabel,
  hasHeight, isCrossSection, isDepositFile, listSizeText, nearestDirection, percentLabel, refreshLabel, resultCell, stoppedPieces,
  savedForm, sig3, timeText, totalText,
} from '../patterns/patterns.js';
import { STOP_TEXT } from '../patterns/patternstore.js';
import { announceTool } from '../views/tools.js';
import { t } from '../locale.js';
import { setPressed } from '../pressed.js';

const DEG = Math.PI / 180;
const HINT = t('page.processingtab.first_rough_mill_both');
const POLISH_TEXT = t('page.processingtab.polish_ccs_added_the');

const options = (list) => list.map(([label, value, selected]) => `<option value="${value}"${selected ? ' selected' : ''}>${label}</option>`).join('');

function template() {
  return `
  <div class="processing-tab">
    <fieldset><legend>${t('page.processingtab.patterns')}</legend>
      ${SHAPES.map((s) => `<button type="button" data-pp-shape="${s}">${SHAPE_LABELS[s]}</button>`).join('')}
      <button type="button" data-pp-delete>${t('page.processingtab.delete_selected')}</button>
      <button type="button" data-pp-clear>${t('page.processingtab.clear_all')}</button>
    </fieldset>
    <fieldset><legend>${t('page.processingtab.lamella_template')}</legend>
      <button type="button" data-pp-shape="lamella" title="${t('page.processingtab.drag_a_line_across')}">${t('page.processingtab.place_by_dragging_across')}</button>
      <label>${t('page.processingtab.rough_milling_gap')} <select data-pp-lamella="roughGap">${options(ROUGH_GAPS)}</select></label>
      <label>${t('page.processingtab.box_height')} <select data-pp-lamella="boxHeight">${options(BOX_HEIGHTS)}</select></label>
      <label>${t('page.processingtab.target_thickness')} <select data-pp-lamella="target">${options(TARGETS)}</select></label>
      <label title="${t('page.processingtab.the_z_of_the')}">${t('page.processingtab.z_depth')} <select data-pp-lamella="depth">${options(LAMELLA_DEPTHS)}</select></label>
      <button type="button" data-pp-polish disabled title="${t('page.processingtab.adds_the_polish_boxes')}">${t('page.processingtab.add_polish_ccs_at')}</button>
      <button type="button" data-pp-restore-rough disabled>${t('page.processingtab.put_back_rough_boxes')}</button>
      <div class="muted hint">${HINT}</div>
    </fieldset>
    <fieldset class="pp-properties"><legend data-pp-legend></legend>
      <label>${t('page.processingtab.application_file')} <select data-pp-application></select></label>
      <span class="pp-suggestion" data-pp-suggestion title="${t('page.processingtab.the_material_under_the')}"></span>
      <label>${t('page.processingtab.x_size_m')} <input type="text" class="narrow" data-pp-size="0"></label>
      <label>${t('page.processingtab.y_size_m')} <input type="text" class="narrow" data-pp-size="1"></label>
      <label>${t('page.processingtab.z_size_m')} <input type="text" class="narrow" data-pp-depth></label>
      <select data-pp-depth-preset aria-label="${t('page.a11y.depth_preset')}"><option value="">${t('page.processingtab.common')}</option>${DEPTH_PRESETS_UM.map((v) => `<option value="${v}">${v} µm</option>`).join('')}</select>
      <label data-pp-direction-label>${t('page.processingtab.scan_direction')} <select data-pp-direction>${DIRECTIONS.map(([v, l]) => `<option value="${v}">${l}</option>`).join('')}</select></label>
      <label data-pp-rotation-label>${t('page.processingtab.rotation')} <input type="range" min="-180" max="180" step="1" data-pp-rotation> <span class="value" data-pp-rotation-value></span></label>
      <label>${t('page.processingtab.dwell_time')} <select data-pp-dwell></select></label>
      <label>${t('page.processingtab.overlap')} <select data-pp-overlap></select></label>
      <label>${t('page.processingtab.refresh_time')} <select data-pp-refresh>${REFRESH_CHOICES.map((v) => `<option value="${v}">${refreshLabel(v)}</option>`).join('')}</select></label>
    </fieldset>
    <fieldset><legend>${t('page.processingtab.run')}</legend>
      <label title="${t('page.processingtab.the_ion_beam_current')}">${t('page.processingtab.milling_current')} <select data-pp-current></select></label>
      <label title="${t('page.processingtab.speeds_up_the_simulated')}">${t('page.processingtab.speed_up')} <select data-pp-speed>${options(SPEEDS)}</select></label>
      <button type="button" data-pp-mill>${t('page.processingtab.start_milling')}</button>
      <span class="pp-status" data-pp-status></span>
    </fieldset>
    <div class="pp-estimate" data-pp-estimate></div>
    <div data-pp-groups></div>
    <table class="pp-list"><thead><tr><th>#</th><th>${t('page.processingtab.type')}</th><th>${t('page.processingtab.application_file')}</th><th>${t('page.processingtab.size_m')}</th><th>Z</th><th>${t('page.processingtab.time')}</th><th>${t('page.processingtab.current_density')}</th><th>${t('page.processingtab.result')}</th><th><span class="sr-only">${t('page.a11y.row_actions')}</span></th></tr></thead><tbody></tbody></table>
  </div>`;
}

const COLOUR_CLASS = { red: 'bad', amber: 'warn', green: 'good', muted: 'muted' };

function pieceSpan({ text, colour }) {
  const span = document.createElement('span');
  span.textContent = text;
  if (COLOUR_CLASS[colour]) span.className = COLOUR_CLASS[colour];
  return span;
}

// The "文件默认" choice names the file's own value when the file is known.
function defaultChoice(select, text) {
  const first = select.options[0];
  if (first.textContent !== text) first.textContent = text;
}

function fillChoices(select, values, label) {
  select.replaceChildren(new Option(t('page.processingtab.file_default'), ''), ...values.map((v) => new Option(label(v), String(v))));
}

const nullableNumber = (text) => (text === '' ? null : Number(text));
// Inputs commit finite numbers above 0 only.
const positive = (text) => {
  const v = Number(String(text).trim());
  return String(text).trim() !== '' && Number.isFinite(v) && v > 0 ? v : null;
};

// Commits `input` on Enter or change when it holds a positive number.
function onPositive(input, commit) {
  const fire = () => {
    const v = positive(input.value);
    if (v !== null) commit(v);
  };
  input.addEventListener('change', fire);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') fire();
  });
}

// The pattern the properties show: the selected one, or null for the next one drawn.
const selectedOf = (patternStore) => patternStore.pattern(patternStore.get().selected);

function wireTools(tab, patternStore) {
  for (const button of tab.querySelectorAll('[data-pp-shape]')) {
    button.addEventListener('click', () => {
      if (patternStore.get().tool !== button.dataset.ppShape) announceTool('patterns');
      patternStore.toggleTool(button.dataset.ppShape);
    });
  }
  tab.querySelector('[data-pp-delete]').addEventListener('click', () => patternStore.delete());
  tab.querySelector('[data-pp-clear]').addEventListener('click', () => patternStore.clearAll());
  for (const select of tab.querySelectorAll('[data-pp-lamella]')) {
    select.addEventListener('change', () => patternStore.setLamella({ [select.dataset.ppLamella]: Number(select.value) }));
  }
}

function wireProperties(tab, patternStore) {
  const q = (s) => tab.querySelector(s);
  q('[data-pp-application]').addEventListener('change', (e) => {
    patternStore.editProperties({ application: e.target.value, dwell_time: null, overlap: null });
  });
  for (const input of tab.querySelectorAll('[data-pp-size]')) {
    onPositive(input, (v) => {
      const p = selectedOf(patternStore);
      if (!p) return;
      const size = [...p.size];
      size[Number(input.dataset.ppSize)] = v * 1e-6;
      patternStore.editProperties({ size });
    });
  }
  onPositive(q('[data-pp-depth]'), (v) => patternStore.editProperties({ depth: v * 1e-6 }));
  q('[data-pp-depth-preset]').addEventListener('change', (e) => {
    if (e.target.value !== '') patternStore.editProperties({ depth: Number(e.target.value) * 1e-6 });
    e.target.value = '';
  });
  q('[data-pp-direction]').addEventListener('change', (e) => {
    const p = selectedOf(patternStore);
    if (p) patternStore.editProperties(directionChange(p, e.target.value));
  });
  q('[data-pp-rotation]').addEventListener('input', (e) => patternStore.editProperties({ rotation: Number(e.target.value) * DEG }));
  q('[data-pp-dwell]').addEventListener('change', (e) => patternStore.editProperties({ dwell_time: nullableNumber(e.target.value) }));
  q('[data-pp-overlap]').addEventListener('change', (e) => patternStore.editProperties({ overlap: nullableNumber(e.target.value) }));
  q('[data-pp-refresh]').addEventListener('change', (e) => patternStore.editProperties({ refresh_time: Number(e.target.value) }));
}

// The application select: milling files, then deposition files.
function buildApplications(select, files) {
  const groups = [[t('page.processingtab.milling'), files.filter((f) => !isDepositFile(f))], [t('page.processingtab.deposition'), files.filter(isDepositFile)]];
  select.replaceChildren(...groups.map(([label, list]) => {
    const group = document.createElement('optgroup');
    group.label = label;
    group.append(...list.map((f) => new Option(fileOptionLabel(f), f.id)));
    return group;
  }));
}

function showProperties(tab, patternStore) {
  const q = (s) => tab.querySelector(s);
  const s = patternStore.get();
  const p = selectedOf(patternStore);
  const shown = p ?? s.defaults;
  setText(q('[data-pp-legend]'), p ? t('page.processingtab.properties', { value: patternStore.index(p.id) + 1, value2: SHAPE_LABELS[p.shape] }) : t('page.processingtab.properties_the_next_pattern'));
  const application = q('[data-pp-application]');
  if (application.options.length === 0 && s.files.length > 0) buildApplications(application, s.files);
  showValue(application, shown.application ?? 'si');
  const offered = s.suggestion ? patternStore.file(s.suggestion) : null;
  setText(q('[data-pp-suggestion]'), s.suggestion ? t('page.processingtab.suggested_under_the_cross', { value: offered?.name ?? s.suggestion }) : '');
  const file = patternStore.file(shown.application);
  showSizes(tab, p);
  showValue(q('[data-pp-depth]'), sig3(shown.depth * 1e6));
  showShapeControls(tab, p);
  showBeamChoices(tab, shown, file);
}

const choiceValue = (v) => (v === null || v === undefined ? '' : String(v));

function showBeamChoices(tab, shown, file) {
  const q = (s) => tab.querySelector(s);
  defaultChoice(q('[data-pp-dwell]'), file ? t('page.processingtab.file_default_dwell', { dwell_time: dwellLabel(file.dwell_time) }) : t('page.processingtab.file_default'));
  defaultChoice(q('[data-pp-overlap]'), file ? t('page.processingtab.file_default_overlap', { overlap: percentLabel(file.overlap) }) : t('page.processingtab.file_default'));
  showValue(q('[data-pp-dwell]'), choiceValue(shown.dwell_time));
  showValue(q('[data-pp-overlap]'), choiceValue(shown.overlap));
  showValue(q('[data-pp-refresh]'), String(shown.refresh_time ?? 0));
}

function showSizes(tab, p) {
  const [x, y] = tab.querySelectorAll('[data-pp-size]');
  x.disabled = !p;
  y.disabled = !p || !hasHeight(p.shape);
  showValue(x, p ? (p.size[0] * 1e6).toFixed(2) : '');
  showValue(y, p && hasHeight(p.shape) ? (p.size[1] * 1e6).toFixed(2) : '');
}

// The scan direction for a cross-section, the rotation slider for any other selected pattern.
function showShapeControls(tab, p) {
  const crossSection = Boolean(p) && isCrossSection(p.shape);
  tab.querySelector('[data-pp-direction-label]').hidden = !crossSection;
  tab.querySelector('[data-pp-rotation-label]').hidden = !p || crossSection;
  if (crossSection) showValue(tab.querySelector('[data-pp-direction]'), nearestDirection(p.rotation));
  if (p && !crossSection) {
    const degrees = Math.round(p.rotation / DEG);
    showValue(tab.querySelector('[data-pp-rotation]'), String(degrees));
    setText(tab.querySelector('[data-pp-rotation-value]'), `${degrees}°`);
  }
}

function showEstimate(block, patternStore, surfaceAngle) {
  const s = patternStore.get();
  const lines = [];
  if (s.estimateError) lines.push([{ text: s.estimateError, colour: 'red' }]);
  const p = selectedOf(patternStore);
  const index = p ? patternStore.index(p.id) : -1;
  const estimate = index >= 0 ? s.estimates[index] : null;
  // A job stopped short of it says so above its estimate.
  const stopped = p ? stoppedPieces(patternStore.stoppedShare(p.id)) : [];
  if (stopped.length > 0) lines.push(stopped.slice(0, 1));
  if (estimate) lines.push(estimatePieces(index, estimate, p, patternStore.file(p.application), surfaceAngle));
  if (s.patterns.length > 0) lines.push([{ text: totalText(s.patterns.length, s.estimates), colour: '' }]);
  block.replaceChildren(...lines.map((pieces) => {
    const div = document.createElement('div');
    div.append(...pieces.map(pieceSpan));
    return div;
  }));
}

function cell(content) {
  const td = document.createElement('td');
  if (typeof content === 'string') td.textContent = content;
  else td.append(...content);
  return td;
}

function rowButtons(patternStore, id) {
  return [['↑', t('page.processingtab.earlier'), () => patternStore.move(id, -1)], ['↓', t('page.processingtab.later'), () => patternStore.move(id, 1)], ['×', t('page.processingtab.delete'), () => patternStore.delete(id)]]
    .map(([text, title, act]) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = text;
      b.title = title;
      b.addEventListener('click', (e) => {
        e.stopPropagation();
        act();
      });
      return b;
    });
}

function listRow(p, i, patternStore, surfaceAngle) {
  const s = patternStore.get();
  const estimate = s.estimates[i] ?? null;
  const file = patternStore.file(p.application);
  const tr = document.createElement('tr');
  tr.dataset.id = p.id;
  tr.classList.toggle('selected', p.id === s.selected);
  tr.append(
    cell(String(i + 1)), cell(SHAPE_LABELS[p.shape]), cell(file?.name ?? p.application), cell(listSizeText(p)),
    cell(sig3(p.depth * 1e6)), cell(estimate ? timeText(estimate.seconds) : ''),
    cell(estimate ? [pieceSpan(densityCell(estimate, file))] : ''),
    cell([...stoppedPieces(patternStore.stoppedShare(p.id)), ...resultCell(estimate, p, file, surfaceAngle)].map(pieceSpan)),
    cell(rowButtons(patternStore, p.id)),
  );
  tr.addEventListener('click', () => patternStore.select(p.id));
  return tr;
}

function groupsPanel(dock, patternStore) {
  return createSavedList({
    api: dock.api,
    list: 'pattern-sets',
    title: t('page.processingtab.pattern_library'),
    placeholder: t('page.processingtab.pattern_group_name'),
    emptyText: t('page.processingtab.no_pattern_groups_saved'),
    goText: t('page.processingtab.load'),
    goWords: t('page.processingtab.load_this_pattern_group'),
    clean: cleanGroup,
    valid: (data) => data !== null,
    capture: () => {
      const { patterns } = patternStore.get();
      return patterns.length > 0 ? patterns.map(savedForm) : null;
    },
    apply: (data) => {
      patternStore.replaceAll(data);
      return true;
    },
    describe: (data) => t('page.processingtab.pattern_count', { length: data.length }),
  });
}

// The milling current: one of the ion column's currents, fetched again when the ion source
// changes (only the newest reply counts). It is the page's own choice, kept by the pattern
// store and sent only when a run starts; until the trainee picks one it follows the imaging
// current. Answers the refresher.
function followCurrents(tab, dock, patternStore) {
  const select = tab.querySelector('[data-pp-current]');
  const seen = { source: undefined, first: true, request: 0, currents: [], chosen: null };
  select.addEventListener('change', () => {
    const value = seen.currents[Number(select.value)];
    if (value === undefined) return;
    seen.chosen = value;
    patternStore.setMillingCurrent(value);
  });
  const refresh = (state) => {
    // While a job runs the column carries the milling current already.
    if (seen.chosen === null && !state.patterning) showCurrent(select, seen.currents, state.ion);
    else if (seen.chosen !== null) showCurrent(select, seen.currents, { current: seen.chosen });
    const source = state.machine?.ion_source;
    if (!seen.first && source === seen.source) return;
    seen.first = false;
    seen.source = source;
    const mine = ++seen.request;
    dock.api.presets('ion').then((presets) => {
      if (mine !== seen.request) return;
      seen.currents = Array.isArray(presets?.currents) ? presets.currents : [];
      select.replaceChildren(...seen.currents.map((c, i) => new Option(currentText(c), String(i))));
      if (!seen.currents.includes(seen.chosen)) {
        seen.chosen = null;
        patternStore.setMillingCurrent(null);
      }
      dock.refresh();
    }, (error) => dock.showError(error));
  };
  return { refresh };
}

function showCurrent(select, currents, column) {
  const index = currents.findIndex((c) => Math.abs(c - column?.current) <= 1e-9 * Math.abs(c));
  showValue(select, index >= 0 ? String(index) : '');
}

// Builds the tab in the dock's "patterning" body; answers its handle.
export function mountProcessingTab(dock, patternStore) {
  const tab = fromMarkup(template());
  const groups = groupsPanel(dock, patternStore);
  tab.querySelector('[data-pp-groups]').replaceWith(groups);
  dock.body('patterning').append(tab);
  const q = (s) => tab.querySelector(s);
  fillChoices(q('[data-pp-dwell]'), DWELL_CHOICES, dwellLabel);
  fillChoices(q('[data-pp-overlap]'), OVERLAP_CHOICES, percentLabel);
  wireTools(tab, patternStore);
  wireProperties(tab, patternStore);
  const status = q('[data-pp-status]');
  const setStatus = (text, error = false) => {
    setText(status, text);
    status.classList.toggle('error', error);
  };
  const currents = followCurrents(tab, dock, patternStore);
  const run = { surfaceAngle: Math.PI / 2, trigger: null, before: false, species: undefined, first: true };

  q('[data-pp-polish]').addEventListener('click', () => {
    const outcome = patternStore.polishPair();
    if (outcome === true) setStatus(POLISH_TEXT);
    else if (outcome !== false) setStatus(outcome, true);
  });
  q('[data-pp-restore-rough]').addEventListener('click', () => patternStore.restoreRough());
  q('[data-pp-mill]').addEventListener('click', async () => {
    const { text, error } = await patternStore.mill(q('[data-pp-speed]').value);
    const job = dock.store.get()?.patterning;
    if (!error && text === '' && job) setStatus(t('page.processingtab.milling_progress', { value: Math.round(job.progress * 100) }));
    else setStatus(text, error);
  });

  const redraw = () => {
    const s = patternStore.get();
    for (const b of tab.querySelectorAll('[data-pp-shape]')) setPressed(b, b.dataset.ppShape === s.tool);
    q('[data-pp-delete]').disabled = s.selected === null;
    q('[data-pp-polish]').disabled = !s.lamella.last;
    q('[data-pp-restore-rough]').disabled = s.lamella.retired.length === 0;
    showProperties(tab, patternStore);
    showEstimate(q('[data-pp-estimate]'), patternStore, run.surfaceAngle);
    q('.pp-list tbody').replaceChildren(...s.patterns.map((p, i) => listRow(p, i, patternStore, run.surfaceAngle)));
  };
  patternStore.subscribe(redraw);
  dock.addRefresher((state) => {
    patternStore.restoreImagingCurrent(state);
    currents.refresh(state);
    followRun(state, { run, tab, dock, patternStore, setStatus });
  });
  window.addEventListener('korvel-reset', () => setStatus(''));
  return { el: tab, groups: groups.panel, setStatus };
}

// Every state: the surface angle, the estimate trigger, the mill button and status, and the
// application files when the ion species changes.
function followRun(state, { run, tab, dock, patternStore, setStatus }) {
  const angle = state.ion?.surface_angle;
  run.surfaceAngle = Number.isFinite(angle) ? angle : Math.PI / 2;
  const job = state.patterning ?? null;
  // Image headers and replies write the target's keys in different orders: compare values.
  const target = state.stage_target ?? {};
  const trigger = JSON.stringify([state.ion?.current, state.ion?.species, Object.keys(target).sort().map((k) => target[k]), job === null]);
  if (trigger !== run.trigger) {
    run.trigger = trigger;
    patternStore.estimateNow();
  }
  showMilling(job, { run, tab, patternStore, setStatus });
  followSpecies(state, { run, tab, dock, patternStore });
}

// The mill button, and the status: progress while a job runs, its end at the first state after.
function showMilling(job, { run, tab, patternStore, setStatus }) {
  setText(tab.querySelector('[data-pp-mill]'), job ? t('page.processingtab.stop_milling') : t('page.processingtab.start_milling'));
  if (job) setStatus(t('page.processingtab.milling_progress', { value: Math.round(job.progress * 100) }));
  else if (run.before) setStatus(patternStore.get().stoppedByTrainee ? STOP_TEXT : t('page.processingtab.milling_done'));
  run.before = job !== null;
}

// The application files of the ion species; the application select is rebuilt from them.
function followSpecies(state, { run, tab, dock, patternStore }) {
  if (run.first || state.ion?.species !== run.species) {
    run.first = false;
    run.species = state.ion?.species;
    tab.querySelector('[data-pp-application]').replaceChildren();
    patternStore.fetchFiles().catch((error) => dock.showError(error));
  }
}
