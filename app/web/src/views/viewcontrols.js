// The controls half of an image view: the view's markup, the column toolbar in the pane's bar
// with its menus, the information line and the overlays (frame rate, scale bar, integration).

import { chipTexts, imageAlt, integrationText, menuItems, scaleBar, scanButton, scanUpdate, stateInfoText } from './imaging.js';
import { frameRateText } from '../format.js';
import { t } from '../locale.js';
import { createAnnouncer } from '../announce.js';

const SCAN_TITLE = {
  ion: t('page.viewcontrols.a_continuously_scanning_ion'),
  electron: t('page.viewcontrols.stop_scanning_the_beam'),
};

// The toolbar's static markup; every changing text is written later as text.
function toolbarMarkup(beam) {
  const species = beam === 'ion' ? '<button type="button" class="chip" data-menu="species" title="' + t('page.viewcontrols.ion_species') + '"></button>' : '';
  return `
    <span class="tag">${beam === 'ion' ? 'FIB' : 'SEM'}</span>
    <button type="button" class="scan" data-scan title="${SCAN_TITLE[beam]}"></button>
    <button type="button" class="chip" data-menu="voltage" title="${t('page.viewcontrols.accelerating_voltage')}"></button>
    <button type="button" class="chip" data-menu="current" title="${t('page.viewcontrols.beam_current')}"></button>
    ${species}
    <button type="button" class="chip" data-menu="detector" title="${t('page.viewcontrols.detector_signal')}"></button>
    <button type="button" class="chip" data-menu="hfw" title="${t('page.viewcontrols.horizontal_field_width')}"></button>
    <button type="button" class="chip" data-menu="dwell" title="${t('page.viewcontrols.scan_speed_dwell_time')}"></button>
    <button type="button" class="chip" data-menu="resolution" title="${t('page.viewcontrols.scan_resolution')}"></button>
    <button type="button" class="chip" data-menu="li" title="${t('page.viewcontrols.line_integration_scan_each')}"></button>
    <button type="button" class="chip" data-menu="filter" title="${t('page.viewcontrols.imaging_filter_xt_scan')}"></button>
    <span class="chip readout" data-frame-time title="${t('page.viewcontrols.scan_time_per_frame')}"></span>
    <span class="chip readout" data-wd></span>
    <label class="level" title="${t('page.viewcontrols.brightness')}">${t('page.viewcontrols.brightness_short')}<input type="range" min="0" max="1" step="0.005" data-level="brightness" title="${t('page.viewcontrols.brightness')}"></label>
    <label class="level" title="${t('page.viewcontrols.contrast')}">${t('page.viewcontrols.contrast_short')}<input type="range" min="0" max="1" step="0.005" data-level="contrast" title="${t('page.viewcontrols.contrast')}"></label>
    <button type="button" data-auto-cb title="${t('page.viewcontrols.auto_contrast_brightness')}">${t('page.viewcontrols.auto')}</button>`;
}

const VIEW_MARKUP = `
  <canvas class="image" role="img"></canvas>
  <div class="view-top"><span data-info></span><span class="fps" data-fps></span></div>
  <div class="view-bottom"><div class="scale-bar"></div><span class="scale-label"></span></div>
  <div class="centre-cross" title="${t('page.viewcontrols.centre_of_the_field')}"></div>
  <div class="integrate-progress" hidden><div class="fill"></div></div>`;

export const setText = (el, text) => {
  if (el && el.textContent !== text) el.textContent = text;
};

// Writes the markup into the pane; answers the elements the view works with.
export function buildViewMarkup(view, beam) {
  const pane = view.closest('.pane');
  const bar = pane.querySelector('.pane-bar');
  bar.classList.add('beam-toolbar');
  bar.innerHTML = toolbarMarkup(beam);
  view.insertAdjacentHTML('afterbegin', VIEW_MARKUP);
  const menu = document.createElement('div');
  menu.className = 'beam-menu';
  menu.hidden = true;
  pane.append(menu);
  const progress = view.querySelector('.integrate-progress');
  return {
    pane, bar, menu, progress,
    info: view.querySelector('[data-info]'),
    fps: view.querySelector('[data-fps]'),
    scaleLine: view.querySelector('.scale-bar'),
    scaleLabel: view.querySelector('.scale-label'),
    progressFill: progress.querySelector('.fill'),
    canvas: view.querySelector('canvas.image'),
    scan: bar.querySelector('[data-scan]'),
    chips: [...bar.querySelectorAll('[data-menu]')],
    frameTime: bar.querySelector('[data-frame-time]'),
    wd: bar.querySelector('[data-wd]'),
    levels: [...bar.querySelectorAll('[data-level]')],
    auto: bar.querySelector('[data-auto-cb]'),
  };
}

// The column's presets for the menus, fetched again when the machine's ion source changes;
// only the reply to the newest request counts.
function createPresets(api, beam) {
  const self = { value: null, sourceSeen: undefined, request: 0 };
  self.follow = (state) => {
    const source = state?.machine?.ion_source;
    if (!state || source === self.sourceSeen) return;
    self.sourceSeen = source;
    const request = ++self.request;
    api.presets(beam).then(
      (presets) => { if (request === self.request) self.value = presets; },
      () => { if (request === self.request) self.value = null; },
    );
  };
  return self;
}

// The view's toolbar, menus and overlays (`el`, from buildViewMarkup) over `painter`'s filter.
// Answers the view's controls: refreshToolbar(state), refreshInfo(state), showError,
// clearError, afterFrame(frame), countFrame() and dispose().
export function createViewControls(view, beam, { store, api, painter, el }) {
  const presets = createPresets(api, beam);
  // The view's live region: refusals, and what its keys changed, read out at most once a second.
  const controls = { el, error: null, presets, announce: createAnnouncer(view) };

  controls.refreshInfo = (state = store.get()) => {
    el.info.classList.toggle('error', controls.error !== null);
    if (controls.error !== null) return setText(el.info, controls.error);
    const integration = painter.filter.integration;
    return setText(el.info, integration ? integrationText(integration) : stateInfoText(state, beam));
  };
  controls.showError = (error) => {
    const text = String(error);
    if (text !== controls.error) controls.announce(text);
    controls.error = text;
    controls.refreshInfo();
  };
  controls.clearError = () => {
    if (controls.error === null) return;
    controls.error = null;
    controls.refreshInfo();
  };

  controls.refreshProgress = () => {
    const integration = painter.filter.integration;
    el.progress.hidden = painter.filter.mode !== 'integrate';
    el.progressFill.style.width = integration ? `${(100 * integration.count) / integration.n}%` : '0%';
  };

  controls.operate = async (op) => {
    try {
      store.set(await api.operate(op));
    } catch (error) {
      controls.showError(error);
    }
  };
  controls.setBeam = (update) => controls.operate({ op: 'set_beam', beam, update });

  wireToolbar(controls, beam, store, painter);
  const closeOnOutside = wireMenus(controls, beam, store, painter);
  wireOverlays(controls, beam, view, painter);

  controls.dispose = () => document.removeEventListener('pointerdown', closeOnOutside, true);
  return controls;
}

function refreshLevels(levels, column) {
  for (const slider of levels) {
    const value = column?.[slider.dataset.level];
    if (document.activeElement !== slider && Number.isFinite(value) && String(value) !== slider.value) {
      slider.value = String(value);
    }
  }
}

function wireToolbar(controls, beam, store, painter) {
  const { el } = controls;
  controls.refreshToolbar = (state = store.get()) => {
    const column = state?.[beam];
    const texts = chipTexts(column, painter.filter);
    for (const chip of el.chips) setText(chip, texts[chip.dataset.menu]);
    setText(el.frameTime, texts.frameTime);
    setText(el.wd, texts.wd);
    const button = scanButton(column);
    setText(el.scan, button.text);
    el.scan.classList.toggle('scanning', button.scanning);
    refreshLevels(el.levels, column);
    const alt = imageAlt(column, beam);
    if (el.canvas.getAttribute('aria-label') !== alt) el.canvas.setAttribute('aria-label', alt);
    controls.presets.follow(state);
  };
  el.scan.addEventListener('click', () => controls.setBeam(scanUpdate(store.get()?.[beam])));
  for (const slider of el.levels) {
    slider.addEventListener('input', () => controls.setBeam({ [slider.dataset.level]: Number(slider.value) }));
  }
  el.auto.addEventListener('click', () => controls.operate({ op: 'auto_function', beam, function: 'contrast_brightness' }));
}

function menuButton(item, choose) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = item.current ? 'item current' : 'item';
  button.setAttribute('role', 'menuitemradio');
  button.setAttribute('aria-checked', String(Boolean(item.current)));
  button.tabIndex = -1;
  button.textContent = item.label;
  button.addEventListener('click', () => choose(item));
  return button;
}

// The menu's keys: the arrows, Home and End move among the items, Escape closes it and gives
// the focus back to its chip; Tab closes it.
function wireMenuKeys(menu, close) {
  menu.addEventListener('keydown', (e) => {
    const items = [...menu.querySelectorAll('[role="menuitemradio"]')];
    const at = items.indexOf(document.activeElement);
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
    if (to !== undefined && items.length > 0) {
      e.preventDefault();
      items[(to + items.length) % items.length].focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      close(true);
    } else if (e.key === 'Tab') {
      close(false);
    }
  });
}

// Menus under the chips; answers the document listener that closes them on a click elsewhere.
function wireMenus(controls, beam, store, painter) {
  const { el } = controls;
  let openChip = null;
  el.menu.setAttribute('role', 'menu');
  for (const chip of el.chips) {
    chip.setAttribute('aria-haspopup', 'menu');
    chip.setAttribute('aria-expanded', 'false');
  }
  // `refocus`: the focus goes back to the chip (a choice or Escape made from the keyboard).
  const closeMenu = (refocus = false) => {
    const chip = openChip;
    openChip = null;
    el.menu.hidden = true;
    el.menu.replaceChildren();
    chip?.setAttribute('aria-expanded', 'false');
    if (refocus && chip && el.menu.contains(document.activeElement) === false) chip.focus();
  };
  wireMenuKeys(el.menu, closeMenu);
  const choose = (item) => {
    closeMenu(el.menu.contains(document.activeElement));
    if (!item.filter) return controls.setBeam(item.update);
    painter.filter.set(item.filter.mode, item.filter.n);
    controls.refreshToolbar();
    controls.refreshProgress();
    return controls.refreshInfo();
  };
  const openMenu = (chip) => {
    const items = menuItems(chip.dataset.menu, store.get()?.[beam], controls.presets.value, painter.filter);
    el.menu.replaceChildren(...items.map((item) => menuButton(item, choose)));
    const chipBox = chip.getBoundingClientRect();
    const paneBox = el.pane.getBoundingClientRect();
    el.menu.style.left = `${chipBox.left - paneBox.left}px`;
    el.menu.style.top = `${chipBox.bottom - paneBox.top + 4}px`;
    el.menu.hidden = false;
    el.menu.setAttribute('aria-label', chip.title);
    chip.setAttribute('aria-expanded', 'true');
    openChip = chip;
  };
  for (const chip of el.chips) {
    chip.addEventListener('click', (e) => {
      if (openChip === chip || !controls.presets.value) return closeMenu();
      openMenu(chip);
      // Opened from the keyboard (a click without a pointer): the focus goes to the current item.
      if (e.detail === 0) (el.menu.querySelector('.current') ?? el.menu.querySelector('.item'))?.focus();
      return undefined;
    });
    chip.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowDown' || openChip === chip || !controls.presets.value) return;
      e.preventDefault();
      chip.click();
    });
  }
  const closeOnOutside = (e) => {
    if (openChip && !el.menu.contains(e.target) && !el.chips.some((chip) => chip.contains(e.target))) closeMenu();
  };
  document.addEventListener('pointerdown', closeOnOutside, true);
  return closeOnOutside;
}

function wireOverlays(controls, beam, view, painter) {
  const { el } = controls;
  const refreshScaleBar = (state) => {
    const bar = scaleBar(state?.[beam]?.horizontal_field_width, view.clientWidth);
    el.scaleLine.style.width = bar ? `${bar.pixels}px` : '0px';
    setText(el.scaleLabel, bar ? bar.label : '');
  };

  // After every frame that arrives, painted or not: the overlays, and the end of an
  // integration, which stops the scan once.
  let blankSent = false;
  controls.afterFrame = (frame) => {
    refreshScaleBar(frame.state);
    controls.refreshProgress();
    controls.refreshInfo();
    controls.refreshToolbar();
    const integration = painter.filter.integration;
    const finished = Boolean(integration && integration.count >= integration.n);
    if (finished && !blankSent) controls.setBeam({ blanked: true });
    blankSent = finished;
  };

  let rateFrames = 0;
  let rateSince = performance.now();
  controls.countFrame = () => {
    rateFrames += 1;
    const now = performance.now();
    if (now - rateSince <= 1000) return;
    setText(el.fps, frameRateText(rateFrames, now - rateSince));
    rateFrames = 0;
    rateSince = now;
  };
}
