// One live image pane (SEM or FIB): the column toolbar in the pane's bar, the frame loop that
// asks for images sized to the pane, painting (progressive for slow scans, clipped to the
// pattern outlines while the ion beam mills), the filter, and the overlays.

import {
  ImageFilter, PROGRESSIVE_FRAME_TIME, chipTexts, columnKey, frameKey, frameTime, integrationText,
  menuItems, requestSize, revealStep, scaleBar, scanButton, scanUpdate, stateInfoText,
} from './imaging.js';
import { frameRateText } from './format.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

const setText = (el, text) => {
  if (el && el.textContent !== text) el.textContent = text;
};

/* eslint-disable complexity, max-lines-per-function -- one closure holding the view, the painter
   and the frame loop, over the limits until it is cut into those three parts. */
// Starts the view in `view` (the pane's section) for `beam`; returns its handle, whose stop()
// ends the loop. `clipPolygons()` gives the pattern outlines (view CSS pixels) of the FIB view.
export function startImageView(view, beam, { store, api, inflight, frameStateMayApply, clipPolygons = () => [] }) {
  const pane = view.closest('.pane');
  const bar = pane.querySelector('.pane-bar');
  bar.classList.add('beam-toolbar');
  bar.innerHTML = toolbarMarkup(beam);
  view.insertAdjacentHTML('afterbegin', VIEW_MARKUP);
  const menu = document.createElement('div');
  menu.className = 'beam-menu';
  menu.hidden = true;
  pane.append(menu);

  const canvas = view.querySelector('canvas.image');
  const ctx = canvas.getContext('2d');
  const offscreen = document.createElement('canvas');
  const offCtx = offscreen.getContext('2d');
  const info = view.querySelector('[data-info]');
  const fps = view.querySelector('[data-fps]');
  const scaleLine = view.querySelector('.scale-bar');
  const scaleLabel = view.querySelector('.scale-label');
  const progress = view.querySelector('.integrate-progress');
  const progressFill = progress.querySelector('.fill');

  const self = {
    beam,
    stopped: false,
    imageShown: false,
    filter: new ImageFilter(),
    reveal: { p: 1, t: 0 },
    lastKey: null,
    presets: null,
    ionSourceSeen: undefined,
    error: null,
    frames: 0, // frames received, for the page's own diagnostics
    stop() {
      this.stopped = true;
    },
  };

  // ---- Wakeable waits: every store update ends a pending wait early ----

  let waker = null;
  function wait(ms, until = () => true) {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        waker = null;
        resolve();
      };
      const timer = setTimeout(done, ms);
      waker = () => {
        if (until()) done();
      };
    });
  }

  // ---- Information line ----

  function refreshInfo(state = store.get()) {
    if (self.error !== null) {
      info.classList.add('error');
      setText(info, self.error);
      return;
    }
    info.classList.remove('error');
    const integration = self.filter.integration;
    setText(info, integration ? integrationText(integration) : stateInfoText(state, beam));
  }

  function showError(error) {
    self.error = String(error);
    refreshInfo();
  }

  function clearError() {
    if (self.error === null) return;
    self.error = null;
    refreshInfo();
  }

  function refreshProgress() {
    const integration = self.filter.integration;
    progress.hidden = self.filter.mode !== 'integrate';
    progressFill.style.width = integration ? `${(100 * integration.count) / integration.n}%` : '0%';
  }

  // ---- Commands from the toolbar ----

  async function operate(op) {
    try {
      store.set(await api.operate(op));
    } catch (error) {
      showError(error);
    }
  }
  const setBeam = (update) => operate({ op: 'set_beam', beam, update });

  // ---- Toolbar ----

  const scan = bar.querySelector('[data-scan]');
  const chips = [...bar.querySelectorAll('[data-menu]')];
  const frameTimeEl = bar.querySelector('[data-frame-time]');
  const wdEl = bar.querySelector('[data-wd]');
  const levels = [...bar.querySelectorAll('[data-level]')];

  let presetsRequest = 0;
  async function fetchPresets() {
    const request = ++presetsRequest;
    try {
      const presets = await api.presets(beam);
      if (request === presetsRequest) self.presets = presets;
    } catch {
      if (request === presetsRequest) self.presets = null;
    }
  }

  function refreshToolbar(state = store.get()) {
    const column = state?.[beam];
    const texts = chipTexts(column, self.filter);
    for (const chip of chips) setText(chip, texts[chip.dataset.menu]);
    setText(frameTimeEl, texts.frameTime);
    setText(wdEl, texts.wd);
    const button = scanButton(column);
    setText(scan, button.text);
    scan.classList.toggle('scanning', button.scanning);
    for (const slider of levels) {
      const value = column?.[slider.dataset.level];
      if (document.activeElement !== slider && Number.isFinite(value) && String(value) !== slider.value) {
        slider.value = String(value);
      }
    }
    const source = state?.machine?.ion_source;
    if (state && source !== self.ionSourceSeen) {
      self.ionSourceSeen = source;
      fetchPresets();
    }
  }

  scan.addEventListener('click', () => setBeam(scanUpdate(store.get()?.[beam])));
  for (const slider of levels) {
    slider.addEventListener('input', () => setBeam({ [slider.dataset.level]: Number(slider.value) }));
  }
  bar.querySelector('[data-auto-cb]').addEventListener('click', () =>
    operate({ op: 'auto_function', beam, function: 'contrast_brightness' }));

  // ---- Menus ----

  let openChip = null;
  function closeMenu() {
    openChip = null;
    menu.hidden = true;
    menu.replaceChildren();
  }

  function openMenu(chip) {
    const column = store.get()?.[beam];
    const items = menuItems(chip.dataset.menu, column, self.presets, self.filter);
    menu.replaceChildren(
      ...items.map((item) => {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = item.current ? 'item current' : 'item';
        button.textContent = item.label;
        button.addEventListener('click', () => {
          closeMenu();
          if (item.filter) {
            self.filter.set(item.filter.mode, item.filter.n);
            refreshToolbar();
            refreshProgress();
            refreshInfo();
          } else {
            setBeam(item.update);
          }
        });
        return button;
      }),
    );
    const chipBox = chip.getBoundingClientRect();
    const paneBox = pane.getBoundingClientRect();
    menu.style.left = `${chipBox.left - paneBox.left}px`;
    menu.style.top = `${chipBox.bottom - paneBox.top + 4}px`;
    menu.hidden = false;
    openChip = chip;
  }

  for (const chip of chips) {
    chip.addEventListener('click', () => {
      if (openChip === chip || !self.presets) closeMenu();
      else openMenu(chip);
    });
  }
  document.addEventListener('pointerdown', (e) => {
    if (openChip && !menu.contains(e.target) && !chips.some((chip) => chip.contains(e.target))) closeMenu();
  }, true);

  // ---- Overlays ----

  function refreshScaleBar(state) {
    const bar = scaleBar(state?.[beam]?.horizontal_field_width, view.clientWidth);
    scaleLine.style.width = bar ? `${bar.pixels}px` : '0px';
    setText(scaleLabel, bar ? bar.label : '');
  }

  // ---- Painting ----

  function resize(width, height) {
    if (canvas.width === width && canvas.height === height) return;
    canvas.width = width;
    canvas.height = height;
    offscreen.width = width;
    offscreen.height = height;
    self.imageShown = false;
  }

  function writeOffscreen(grey, width, height) {
    const image = offCtx.createImageData(width, height);
    const rgba = image.data;
    for (let i = 0, j = 0; i < grey.length; i += 1, j += 4) {
      rgba[j] = grey[i];
      rgba[j + 1] = grey[i];
      rgba[j + 2] = grey[i];
      rgba[j + 3] = 255;
    }
    offCtx.putImageData(image, 0, 0);
  }

  function drawClipped(polygons) {
    const scale = canvas.width / view.clientWidth;
    ctx.save();
    ctx.beginPath();
    for (const polygon of polygons) {
      polygon.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x * scale, y * scale) : ctx.lineTo(x * scale, y * scale)));
      ctx.closePath();
    }
    ctx.clip();
    ctx.drawImage(offscreen, 0, 0);
    ctx.restore();
  }

  // Builds the frame up from the top over its scan time; stops early (keeping its row) when
  // the view changes under it. Answers whether it was cut short.
  async function paintProgressively(key, seconds, width, height) {
    if (self.reveal.p >= 1) self.reveal = { p: 0, t: performance.now() };
    for (;;) {
      const now = performance.now();
      const { q, from, to } = revealStep(self.reveal.p, now - self.reveal.t, seconds, height);
      if (to > from) ctx.drawImage(offscreen, 0, from, width, to - from, 0, from, width, to - from);
      self.reveal = { p: q, t: now };
      if (q >= 1) return false;
      if (self.stopped || frameKey(store.get(), beam, width, height) !== key) return true;
      await sleep(16);
    }
  }

  // Paints one frame; answers whether a progressive paint was cut short.
  async function paint(frame, key) {
    const { width, height, state } = frame;
    resize(width, height);
    const column = state?.[beam];
    const active = column?.active === true;
    let cutShort = false;
    const output = active || !self.imageShown
      ? self.filter.apply(frame.pixels, width, columnKey(column), key)
      : null;
    if (output) {
      writeOffscreen(output, width, height);
      const polygons = beam === 'ion' && state.patterning && self.imageShown ? clipPolygons() : [];
      const seconds = frameTime(column);
      if (polygons.length === 0 && active && self.imageShown && seconds > PROGRESSIVE_FRAME_TIME) {
        cutShort = await paintProgressively(key, seconds, width, height);
      } else if (polygons.length > 0) {
        self.reveal = { p: 1, t: performance.now() };
        drawClipped(polygons);
      } else {
        self.reveal = { p: 1, t: performance.now() };
        ctx.drawImage(offscreen, 0, 0);
      }
      if (active) self.imageShown = true;
    }
    afterFilter(frame);
    return cutShort;
  }

  // Overlays and the integration's end, after every painted (or skipped) frame.
  let blankSent = false;
  function afterFilter(frame) {
    refreshScaleBar(frame.state);
    refreshProgress();
    refreshInfo();
    refreshToolbar();
    const integration = self.filter.integration;
    if (integration && integration.count >= integration.n) {
      if (!blankSent) {
        blankSent = true;
        setBeam({ blanked: true });
      }
    } else {
      blankSent = false;
    }
  }

  // ---- Frame loop ----

  let rateFrames = 0;
  let rateSince = performance.now();
  function countFrame() {
    rateFrames += 1;
    const now = performance.now();
    if (now - rateSince > 1000) {
      setText(fps, frameRateText(rateFrames, now - rateSince));
      rateFrames = 0;
      rateSince = now;
    }
  }

  async function preview() {
    try {
      const frame = await api.grab({ beam, width: canvas.width, height: canvas.height, dwell_time: null }, true);
      self.frames += 1;
      clearError();
      // Painted as if milling, so that only the pattern areas are pasted into the frozen image.
      frame.state = { ...frame.state, patterning: frame.state?.patterning ?? {} };
      const key = frameKey(frame.state, beam, frame.width, frame.height);
      await paint(frame, key);
      self.lastKey = key;
    } catch (error) {
      showError(error);
    }
  }

  async function loop() {
    let patterningBefore = false;
    while (!self.stopped) {
      const cssWidth = view.clientWidth;
      const cssHeight = view.clientHeight;
      if (document.hidden || cssWidth === 0 || cssHeight === 0) {
        await sleep(200);
        continue;
      }
      const state = store.get();
      const column = state?.[beam];
      const patterning = Boolean(state?.patterning);

      if (beam === 'ion' && patterningBefore && !patterning && column?.on && column?.blanked) await preview();
      patterningBefore = patterning;
      if (self.lastKey !== null && column?.on && column?.blanked && !patterning) {
        await wait(500);
        continue;
      }

      const request = requestSize(cssWidth, cssHeight, window.devicePixelRatio, column);
      const generation = inflight.generation;
      let frame;
      try {
        frame = await api.grab({ beam, ...request });
      } catch (error) {
        showError(error);
        await sleep(500);
        continue;
      }
      self.frames += 1;
      clearError();
      const key = frameKey(frame.state, beam, request.width, request.height);
      const cutShort = await paint(frame, key);
      self.lastKey = key;
      if (frameStateMayApply(generation)) store.set(frame.state);
      countFrame();

      const now = store.get();
      if (cutShort || now?.moving || now?.patterning) continue;
      const changed = () => frameKey(store.get(), beam, request.width, request.height) !== self.lastKey;
      if (!changed()) await wait(250, changed);
    }
  }

  store.subscribe((state) => {
    refreshToolbar(state);
    refreshInfo(state);
    if (waker) waker();
  });
  refreshProgress();
  loop().catch((error) => {
    // Never expected: the loop catches what its commands throw.
    console.error('image view stopped:', error);
    showError(error);
  });
  return self;
}
/* eslint-enable complexity, max-lines-per-function */
