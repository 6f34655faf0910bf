// The control dock under the panes: the tab bar with its shared error line, one body per tab,
// the sending of every tab's operations, and the refreshers that every new state runs.

import { t } from '../locale.js';
import { createAnnouncer } from '../announce.js';

export const TABS = [
  ['stage', t('page.dock.stage')],
  ['electron', 'SEM'],
  ['ion', 'FIB'],
  ['samples', t('page.dock.samples')],
  ['gis', t('page.dock.gis_coating')],
  ['needle', 'EasyLift'],
  ['patterning', t('page.dock.milling')],
  ['truth', t('page.dock.ground_truth')],
  ['training', t('page.dock.training_replay')],
  ['system', t('page.dock.system')],
  ['machine', t('page.dock.machine')],
];

function buildMarkup(section) {
  const bar = document.createElement('div');
  bar.className = 'tab-bar';
  // The tab list is a row of its own inside the bar, so that the error line beside it is no tab.
  const list = document.createElement('div');
  list.className = 'tab-list';
  list.setAttribute('role', 'tablist');
  list.setAttribute('aria-label', t('page.a11y.control_panel_tabs'));
  for (const [value, label] of TABS) {
    const button = document.createElement('button');
    button.type = 'button';
    button.id = `tab-${value}`;
    button.dataset.tab = value;
    button.setAttribute('role', 'tab');
    button.setAttribute('aria-controls', `tab-body-${value}`);
    button.textContent = label;
    list.append(button);
  }
  const spacer = document.createElement('span');
  spacer.className = 'spacer';
  const error = document.createElement('span');
  error.className = 'error';
  error.dataset.error = '';
  bar.append(list, spacer, error);
  section.replaceChildren(bar);
  for (const [value] of TABS) {
    const body = document.createElement('div');
    body.className = 'tab-body';
    body.id = `tab-body-${value}`;
    body.dataset.tabBody = value;
    body.setAttribute('role', 'tabpanel');
    body.setAttribute('aria-labelledby', `tab-${value}`);
    section.append(body);
  }
  return { bar, list, error };
}

function selectTab(section, value) {
  for (const button of section.querySelectorAll('[data-tab]')) {
    const chosen = button.dataset.tab === value;
    button.classList.toggle('active', chosen);
    button.setAttribute('aria-selected', String(chosen));
    button.tabIndex = chosen ? 0 : -1;
  }
  for (const body of section.querySelectorAll('[data-tab-body]')) body.hidden = body.dataset.tabBody !== value;
}

// The tab list's keys: the arrows move to the tab beside (wrapping), Home and End to the first
// and the last; the tab reached opens at once and takes the focus.
function wireTabKeys(list, dock) {
  list.addEventListener('keydown', (e) => {
    const tabs = [...list.querySelectorAll('[data-tab]')];
    const at = tabs.indexOf(e.target.closest('[data-tab]'));
    if (at < 0) return;
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    const tab = tabs[(to + tabs.length) % tabs.length];
    dock.select(tab.dataset.tab);
    tab.focus();
  });
}

// Builds the dock in `section`; answers the dock every tab builds on. `fresh()` answers a state
// read at most a quarter of a second ago (the page's state poll).
export function createDock(section, { store, api, fresh = async () => store.get() }) {
  const { bar, list, error } = buildMarkup(section);
  // Refusals are read out politely, at most one a second; the line itself shows each at once.
  const announce = createAnnouncer(bar);
  const refreshers = [];
  // Operations leave in the order they were asked for: one that first reads a fresh state (the
  // column angle's tilt) holds back those asked for after it (a click on 0°) until it is sent.
  let turn = Promise.resolve();
  function inTurn(make) {
    const before = turn;
    let sent;
    turn = new Promise((resolve) => {
      sent = resolve;
    });
    return (async () => {
      try {
        await before;
        const op = await make();
        return op ? api.operate(op) : null;
      } finally {
        sent();
      }
    })();
  }
  async function deliver(make) {
    try {
      const reply = await inTurn(make);
      if (reply === null) return false;
      store.set(reply);
      if (typeof reply?.notice === 'string' && reply.notice !== '') dock.showError(reply.notice);
      else dock.clearError();
      return true;
    } catch (rejection) {
      dock.showError(rejection);
      return false;
    }
  }
  const dock = {
    store,
    api,
    last: null,
    body: (value) => section.querySelector(`[data-tab-body="${value}"]`),
    select: (value) => selectTab(section, value),
    showError(text) {
      const message = String(text);
      if (error.textContent !== message) {
        error.textContent = message;
        announce(message);
      }
    },
    clearError() {
      if (error.textContent !== '') error.textContent = '';
    },
    // Sends one operation; the reply sets the store, and a note the reply carries (an auto
    // focus unsure of its result) stands in the error line. Answers whether it was accepted.
    send: (op) => deliver(async () => op),
    sendBeam: (beam, update) => dock.send({ op: 'set_beam', beam, update }),
    fresh,
    // Sends the operation `build(state)` makes from a fresh state, for a control whose value
    // comes from the state (nothing when it makes none). Answers whether it was accepted.
    sendFresh: (build) => deliver(async () => {
      const state = await fresh();
      return state ? build(state) : null;
    }),
    // Adds a refresher; it runs at once with the newest state when there is one.
    addRefresher(refresher) {
      refreshers.push(refresher);
      if (dock.last) runOne(refresher, dock.last);
    },
    refresh() {
      if (dock.last) for (const refresher of refreshers) runOne(refresher, dock.last);
    },
  };
  bar.addEventListener('click', (e) => {
    const button = e.target.closest('[data-tab]');
    if (button) dock.select(button.dataset.tab);
  });
  wireTabKeys(list, dock);
  dock.select('stage');
  store.subscribe((state) => {
    dock.last = state;
    dock.refresh();
  });
  return dock;
}

// One refresher that fails is reported and never stops the others.
function runOne(refresher, state) {
  try {
    refresher(state);
  } catch (error) {
    console.error('dock refresher failed:', error);
  }
}

// Writes `text` into `el` only when it differs (no needless layout work on every frame).
export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// Sets an input's value from the state unless the trainee is working in it.
export function showValue(input, text) {
  if (document.activeElement !== input && input.value !== text) input.value = text;
}

// An element from markup that holds static texts only; values are written later as text.
export function fromMarkup(markup) {
  const template = document.createElement('template');
  template.innerHTML = markup.trim();
  return template.content.firstElementChild;
}

// Calls `commit(number)` on Enter when the text is a finite number (empty text is 0).
export function onEnterNumber(input, committedNumber, commit) {
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    const value = committedNumber(input.value);
    if (value !== null) commit(value);
  });
}

// Sliders give up the focus when the pointer releases them, so the next state moves them again;
// one worked from the keyboard keeps it (its arrows change it a step at a time).
export function blurOnRelease(slider) {
  let pointer = false;
  slider.addEventListener('pointerdown', () => {
    pointer = true;
  });
  const release = () => {
    if (!pointer) return;
    pointer = false;
    slider.blur();
  };
  slider.addEventListener('pointerup', release);
  slider.addEventListener('change', release);
}
