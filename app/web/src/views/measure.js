// Measuring on an image view: a ruler and a box drawn over the image, kept in field
// coordinates (metres from the image centre, y up) so that they stay on the specimen when the
// field width changes, with optional correction for a tilted surface.

import { fieldToScreen, measureLabel, screenToField, tiltFactor, viewScale } from './gestures.js';
import { announceTool, onOtherTool } from './tools.js';
import { t } from '../locale.js';
import { setPressed } from '../pressed.js';
import { createAnnouncer } from '../announce.js';

const SVG = 'http://www.w3.org/2000/svg';

const TOOLBAR = `
  <button type="button" data-measure="line" title="${t('page.measure.drag_to_measure_a')}">${t('page.measure.line')}</button>
  <button type="button" data-measure="box" title="${t('page.measure.drag_to_measure_width')}">${t('page.measure.box')}</button>
  <label title="${t('page.measure.y_lengths_divided_by')}"><input type="checkbox" data-measure-tilt>${t('page.measure.tilt_correction')}</label>
  <button type="button" data-measure-clear title="${t('page.measure.clear_all_measurements')}">${t('page.measure.clear')}</button>`;

function svgElement(name, attributes) {
  const el = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) el.setAttribute(key, String(value));
  return el;
}

function labelAt(x, y, text) {
  const label = svgElement('text', { x, y });
  label.textContent = text;
  return label;
}

// The SVG shapes of one measurement, given its corners on screen.
function shapes(kind, a, b, text) {
  if (kind === 'line') {
    return [
      svgElement('line', { x1: a.x, y1: a.y, x2: b.x, y2: b.y }),
      svgElement('circle', { cx: a.x, cy: a.y, r: 2.5 }),
      svgElement('circle', { cx: b.x, cy: b.y, r: 2.5 }),
      labelAt(b.x + 6, b.y - 4, text),
    ];
  }
  const left = Math.min(a.x, b.x);
  const top = Math.min(a.y, b.y);
  return [
    svgElement('rect', { x: left, y: top, width: Math.abs(b.x - a.x), height: Math.abs(b.y - a.y) }),
    labelAt(left, Math.max(a.y, b.y) + 14, text),
  ];
}

// The keyboard with a tool chosen on the focused view: the first arrow starts a measurement
// from the centre, the arrows move its end and Shift with them its start, by a fiftieth of the
// field; Enter keeps it and reads out its label.
export const MEASURE_KEY_SHARE = 0.02;
const MEASURE_ARROWS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, 1], ArrowDown: [0, -1] };

const measureKeyFor = (e, m, view) => Boolean(m.tool) && e.target === view && !e.altKey && !e.ctrlKey && !e.metaKey
  && (e.key in MEASURE_ARROWS || e.key === 'Enter');

// The measurement the keyboard starts: from the centre, ten steps right (and five down for a box).
const keyStart = (tool, step) => ({ kind: tool, a: { x: 0, y: 0 }, b: tool === 'line' ? { x: step * 10, y: 0 } : { x: step * 10, y: -step * 5 } });

function measureKey(e, { view, m, geometry, draw, say, factor }) {
  if (!measureKeyFor(e, m, view)) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  const { width, scale } = geometry();
  const step = width * scale * MEASURE_KEY_SHARE;
  const arrow = MEASURE_ARROWS[e.key];
  if (!m.drawing) {
    m.drawing = keyStart(m.tool, step);
  } else if (arrow) {
    const point = e.shiftKey ? 'a' : 'b';
    m.drawing[point] = { x: m.drawing[point].x + arrow[0] * step, y: m.drawing[point].y + arrow[1] * step };
  } else {
    const item = m.drawing;
    m.drawing = null;
    if (item.a.x !== item.b.x || item.a.y !== item.b.y) m.list.push(item);
    say(measureLabel(item, factor()));
  }
  draw();
}

export function mountMeasure(view, beam, { store }) {
  const bar = document.createElement('div');
  bar.className = 'measure-tools';
  bar.innerHTML = TOOLBAR;
  const layer = svgElement('svg', { class: 'measure-layer' });
  view.append(layer, bar);
  const tilt = bar.querySelector('[data-measure-tilt]');
  const m = { tool: null, list: [], drawing: null };
  const say = createAnnouncer(bar);

  const geometry = () => {
    const width = view.clientWidth;
    const height = view.clientHeight;
    return { width, height, scale: viewScale(store.get(), beam, width) };
  };

  function draw() {
    const { width, height, scale } = geometry();
    const factor = tiltFactor(tilt.checked, store.get()?.[beam]);
    const items = m.drawing ? [...m.list, m.drawing] : m.list;
    layer.replaceChildren(...items.flatMap((item) => {
      const a = fieldToScreen(item.a, width, height, scale);
      const b = fieldToScreen(item.b, width, height, scale);
      return shapes(item.kind, a, b, measureLabel(item, factor));
    }));
  }

  function setTool(tool) {
    m.tool = tool;
    m.drawing = null;
    layer.classList.toggle('active', tool !== null);
    for (const button of bar.querySelectorAll('[data-measure]')) setPressed(button, button.dataset.measure === tool);
    draw();
  }

  for (const button of bar.querySelectorAll('[data-measure]')) {
    button.addEventListener('click', () => {
      const tool = m.tool === button.dataset.measure ? null : button.dataset.measure;
      if (tool) announceTool('measure');
      setTool(tool);
    });
  }
  bar.querySelector('[data-measure-clear]').addEventListener('click', () => {
    m.list = [];
    setTool(null);
  });
  tilt.addEventListener('change', draw);

  const fieldPoint = (e) => {
    const box = view.getBoundingClientRect();
    const { width, height, scale } = geometry();
    return screenToField(e.clientX - box.left, e.clientY - box.top, width, height, scale);
  };
  layer.addEventListener('pointerdown', (e) => {
    if (!m.tool || e.button !== 0) return;
    e.preventDefault();
    layer.setPointerCapture(e.pointerId);
    const p = fieldPoint(e);
    m.drawing = { kind: m.tool, a: p, b: p };
    draw();
  });
  layer.addEventListener('pointermove', (e) => {
    if (!m.drawing) return;
    m.drawing.b = fieldPoint(e);
    draw();
  });
  const finish = () => {
    const item = m.drawing;
    m.drawing = null;
    if (item && (item.a.x !== item.b.x || item.a.y !== item.b.y)) m.list.push(item);
    draw();
  };
  layer.addEventListener('pointerup', finish);
  layer.addEventListener('pointercancel', () => {
    m.drawing = null;
    draw();
  });

  // The wheel still zooms while a tool holds the pointer.
  layer.addEventListener('wheel', (e) => {
    e.preventDefault();
    view.querySelector('canvas.image')?.dispatchEvent(new WheelEvent('wheel', e));
  }, { passive: false });

  const onKey = (e) => {
    if (e.key === 'Escape' && m.tool) setTool(null);
  };
  window.addEventListener('keydown', onKey);
  // Before the view's own keys (the stage), which a chosen tool holds back.
  view.addEventListener('keydown', (e) => measureKey(e, { view, m, geometry, draw, say, factor: () => tiltFactor(tilt.checked, store.get()?.[beam]) }), true);
  const removers = [
    store.subscribe(draw),
    onOtherTool('measure', () => setTool(null)),
    () => window.removeEventListener('keydown', onKey),
  ];
  const resize = new ResizeObserver(draw);
  resize.observe(view);
  return {
    get measurements() {
      return m.list;
    },
    get tool() {
      return m.tool;
    },
    stop() {
      resize.disconnect();
      removers.forEach((remove) => remove());
    },
  };
}
