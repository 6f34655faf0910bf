// The controls half of an image view: the view's markup, the column toolbar in the pane's bar
// with its menus, the information line and the overlays (frame rate, scale bar, integration).

import { chipTexts, integrationText, menuItems, scaleBar, scanButton, scanUpdate, stateInfoText } from './imaging.js';
import { frameRateText } from '../format.js';

const SCAN_TITLE = {
  ion: '离子束一直扫会把视场慢慢铣掉（冷冻样品尤其快），不看的时候停掉',
  electron: '停止扫描：束消隐，不再照射样品',
};

// The toolbar's static markup; every changing text is written later as text.
function toolbarMarkup(beam) {
  const species = beam === 'ion' ? '<button type="button" class="chip" data-menu="species" title="离子种类"></button>' : '';
  return `
    <span class="tag">${beam === 'ion' ? 'FIB' : 'SEM'}</span>
    <button type="button" class="scan" data-scan title="${SCAN_TITLE[beam]}"></button>
    <button type="button" class="chip" data-menu="voltage" title="加速电压"></button>
    <button type="button" class="chip" data-menu="current" title="束流"></button>
    ${species}
    <button type="button" class="chip" data-menu="detector" title="探测器 / 信号"></button>
    <button type="button" class="chip" data-menu="hfw" title="视场宽度"></button>
    <button type="button" class="chip" data-menu="dwell" title="扫描速度（每个像素的驻留时间）：越慢噪声越低、帧越慢；FIB 照射同样的时间"></button>
    <button type="button" class="chip" data-menu="resolution" title="扫描分辨率"></button>
    <button type="button" class="chip" data-menu="li" title="线积分：每行扫几遍再走下一行（降噪、减少荷电）"></button>
    <button type="button" class="chip" data-menu="filter" title="成像滤波（xT Scan 菜单）：Live 原始帧；Average 连续滚动平均 N 帧，可以边看边调；Integrate 累加 N 帧后自动暂停，累加中不要动"></button>
    <span class="chip readout" data-frame-time title="一帧扫描时间"></span>
    <span class="chip readout" data-wd></span>
    <label class="level" title="亮度">亮<input type="range" min="0" max="1" step="0.005" data-level="brightness" title="亮度"></label>
    <label class="level" title="对比度">对<input type="range" min="0" max="1" step="0.005" data-level="contrast" title="对比度"></label>
    <button type="button" data-auto-cb title="自动亮度对比度">自动</button>`;
}

const VIEW_MARKUP = `
  <canvas class="image"></canvas>
  <div class="view-top"><span data-info></span><span class="fps" data-fps></span></div>
  <div class="view-bottom"><div class="scale-bar"></div><span class="scale-label"></span></div>
  <div class="centre-cross" title="视场中心"></div>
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
  const controls = { el, error: null, presets };

  controls.refreshInfo = (state = store.get()) => {
    el.info.classList.toggle('error', controls.error !== null);
    if (controls.error !== null) return setText(el.info, controls.error);
    const integration = painter.filter.integration;
    return setText(el.info, integration ? integrationText(integration) : stateInfoText(state, beam));
  };
  controls.showError = (error) => {
    controls.error = String(error);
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
  button.textContent = item.label;
  button.addEventListener('click', () => choose(item));
  return button;
}

// Menus under the chips; answers the document listener that closes them on a click elsewhere.
function wireMenus(controls, beam, store, painter) {
  const { el } = controls;
  let openChip = null;
  const closeMenu = () => {
    openChip = null;
    el.menu.hidden = true;
    el.menu.replaceChildren();
  };
  const choose = (item) => {
    closeMenu();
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
    openChip = chip;
  };
  for (const chip of el.chips) {
    chip.addEventListener('click', () => (openChip === chip || !controls.presets.value ? closeMenu() : openMenu(chip)));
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
