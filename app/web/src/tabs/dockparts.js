// Two controls the dock's tabs share: the spring slider (drag for a fine absolute move from
// where the drag began, snapping back on release) and the saved-list panel (named entries kept
// in a library list file).

import { fromMarkup } from './dock.js';
import { defaultItemName, wellFormedItems } from './stagecolumntexts.js';
import { t } from '../locale.js';

// The spring's step buttons move by this share of its range.
export const SPRING_STEPS = 20;

// label: text; name: the short name its step buttons say (the label without it); ranges: [[text, value, selected]]; base(): the value a drag starts from, or a
// promise of it (null without a state); move(target); format(offset).
export function createSpringSlider({ label, name = label, ranges, base, move, format }) {
  const el = fromMarkup(`
    <span class="spring">
      <label><span data-spring-label></span> <span class="value" data-spring-value></span>
        <input type="range" min="-1" max="1" step="0.0025" value="0" data-spring></label>
      <select title="${t('page.dockparts.slider_full_range')}" aria-label="${t('page.dockparts.slider_full_range')}" data-spring-range></select>
      <button type="button" data-spring-step="-1"></button>
      <button type="button" data-spring-step="1"></button>
    </span>`);
  el.querySelector('[data-spring-label]').textContent = label;
  for (const button of el.querySelectorAll('[data-spring-step]')) {
    const down = button.dataset.springStep === '-1';
    button.textContent = down ? '−' : '+';
    button.setAttribute('aria-label', t(down ? 'page.a11y.step_down' : 'page.a11y.step_up', { name }));
    button.title = button.getAttribute('aria-label');
  }
  const slider = el.querySelector('[data-spring]');
  const select = el.querySelector('[data-spring-range]');
  const valueText = el.querySelector('[data-spring-value]');
  for (const [text, value, selected] of ranges) select.add(new Option(text, String(value), selected, selected));
  // The base of the drag under way, as a promise: moves asked for while it is read go out in
  // their order once it is known. A base that is not known is read again at the next input.
  let start = null;
  const begin = () => {
    if (start === null) start = Promise.resolve(base()).catch(() => null);
    return start;
  };
  let pointer = false;
  slider.addEventListener('pointerdown', () => {
    pointer = true;
    start = null;
    begin();
  });
  slider.addEventListener('input', () => {
    const offset = Number(slider.value) * Number(select.value);
    valueText.textContent = format(offset);
    const drag = begin();
    drag.then((from) => {
      if (from !== null) move(from + offset);
      else if (start === drag) start = null;
    });
  });
  const release = () => {
    slider.value = '0';
    start = null;
    valueText.textContent = '';
    if (pointer) slider.blur();
    pointer = false;
  };
  slider.addEventListener('change', release);
  slider.addEventListener('pointerup', release);
  // The steps: a twentieth of the chosen range either way, from where the target is now.
  for (const button of el.querySelectorAll('[data-spring-step]')) {
    button.addEventListener('click', async () => {
      const from = await Promise.resolve(base()).catch(() => null);
      if (from !== null) move(from + (Number(button.dataset.springStep) * Number(select.value)) / SPRING_STEPS);
    });
  }
  return el;
}

function rowButton(text, title, onClick) {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = text;
  if (title) button.title = title;
  button.addEventListener('click', onClick);
  return button;
}

// A row of the list: name, description and its three buttons; a double click outside the
// buttons does the go action.
function itemRow(item, index, panel) {
  const { config } = panel;
  const row = document.createElement('div');
  row.className = 'saved-item';
  row.title = t('page.dockparts.double_click', { go_words: config.goWords });
  const name = document.createElement('b');
  name.textContent = item.name;
  const text = document.createElement('span');
  text.className = 'muted describe';
  text.textContent = config.describe(item.data);
  row.append(
    name,
    text,
    rowButton(config.goText, config.goWords, () => panel.go(item)),
    rowButton(t('page.dockparts.update'), t('page.dockparts.overwrite_with_the_current'), () => panel.update(index)),
    rowButton('✕', t('page.dockparts.delete'), () => panel.remove(index)),
  );
  row.addEventListener('dblclick', (e) => {
    if (!e.target.closest('button')) panel.go(item);
  });
  return row;
}

// config: { api, list, title, placeholder, emptyText, goText, goWords, capture, apply, describe,
// valid, clean }: clean (optional) keeps what it can of an item's data read from the file.
// apply answers true on success or the failure text.
export function createSavedList(config) {
  const el = fromMarkup(`
    <fieldset class="saved-list">
      <legend></legend>
      <div class="saved-add"><input type="text" data-saved-name><button type="button" data-saved-add>${t('page.dockparts.save_current')}</button></div>
      <div class="saved-items" data-saved-items></div>
      <div class="muted saved-note" data-saved-note></div>
    </fieldset>`);
  el.dataset.list = config.list;
  el.querySelector('legend').textContent = config.title;
  const input = el.querySelector('[data-saved-name]');
  input.placeholder = config.placeholder;
  const itemsEl = el.querySelector('[data-saved-items]');
  const note = el.querySelector('[data-saved-note]');
  const panel = { config, items: [] };

  panel.setNote = (text) => {
    note.textContent = text;
  };
  panel.draw = () => {
    if (panel.items.length === 0) {
      const empty = document.createElement('div');
      empty.className = 'muted saved-empty';
      empty.textContent = config.emptyText;
      itemsEl.replaceChildren(empty);
    } else {
      itemsEl.replaceChildren(...panel.items.map((item, i) => itemRow(item, i, panel)));
    }
  };
  panel.save = () => config.api.saveList(config.list, panel.items).catch((error) => panel.setNote(String(error)));
  const changed = () => {
    panel.draw();
    return panel.save();
  };
  // capture() may answer a promise (a state read first).
  // The name is taken when the button is pressed, not when the read answers: a name typed
  // meanwhile belongs to the next item.
  panel.add = async () => {
    const typed = input.value.trim();
    input.value = '';
    const data = await config.capture();
    if (!data) {
      if (input.value === '') input.value = typed;
      return undefined;
    }
    const name = typed || defaultItemName(config.placeholder, panel.items.length);
    panel.items.push({ name, data });
    return changed();
  };
  panel.go = async (item) => {
    const outcome = await config.apply(item.data);
    panel.setNote(outcome === true ? '' : String(outcome));
  };
  panel.update = async (index) => {
    const data = await config.capture();
    if (!data) return undefined;
    panel.items[index] = { ...panel.items[index], data };
    return changed();
  };
  panel.remove = (index) => {
    panel.items.splice(index, 1);
    return changed();
  };

  el.querySelector('[data-saved-add]').addEventListener('click', panel.add);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') panel.add();
  });
  panel.draw();
  panel.loaded = config.api.loadList(config.list).then(
    (value) => {
      panel.items = wellFormedItems(value, config.valid, config.clean);
      panel.draw();
    },
    (error) => panel.setNote(String(error)),
  );
  el.panel = panel;
  return el;
}
