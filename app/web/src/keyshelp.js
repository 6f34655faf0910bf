// The header's list of the keyboard's ways: a button that opens and closes a panel of keys and
// what they do, grouped by where they work. Escape closes it and gives the focus back.

import { t } from './locale.js';

// [group title key, [[keys, what key], ...]]
export const KEY_MAP = [
  ['page.keys.group_page', [
    ['Tab / Shift+Tab', 'page.keys.tab'],
    ['← → Home End', 'page.keys.tabs'],
    ['↓ Esc', 'page.keys.menus'],
  ]],
  ['page.keys.group_view', [
    ['← → ↑ ↓', 'page.keys.pan'],
    ['Shift + ← →', 'page.keys.focus'],
    ['Alt + ← → ↑ ↓', 'page.keys.stigmator'],
    ['Ctrl + ← → ↑ ↓', 'page.keys.beam_shift'],
    ['+ −', 'page.keys.zoom'],
    ['.  Enter  Esc', 'page.keys.marker'],
    ['PageUp PageDown', 'page.keys.needle_z'],
    ['← → ↑ ↓  Shift  Enter', 'page.keys.measure'],
  ]],
  ['page.keys.group_patterns', [
    ['← → ↑ ↓  Enter', 'page.keys.draw'],
    ['[ ]', 'page.keys.select'],
    ['← → ↑ ↓', 'page.keys.move'],
    ['Shift + ← → ↑ ↓', 'page.keys.resize'],
    ['Delete  Esc', 'page.keys.delete'],
  ]],
];

function buildPanel(panel) {
  const parts = [];
  for (const [title, rows] of KEY_MAP) {
    const heading = document.createElement('h2');
    heading.textContent = t(title);
    const list = document.createElement('dl');
    for (const [keys, what] of rows) {
      const dt = document.createElement('dt');
      const kbd = document.createElement('kbd');
      kbd.textContent = keys;
      dt.append(kbd);
      const dd = document.createElement('dd');
      dd.textContent = t(what);
      list.append(dt, dd);
    }
    parts.push(heading, list);
  }
  panel.replaceChildren(...parts);
}

// Wires `button` to open and close `panel`.
export function mountKeysHelp(button, panel) {
  buildPanel(panel);
  const show = (open) => {
    panel.hidden = !open;
    button.setAttribute('aria-expanded', String(open));
  };
  show(false);
  button.addEventListener('click', () => show(panel.hidden));
  panel.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    show(false);
    button.focus();
  });
  button.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !panel.hidden) show(false);
  });
}
