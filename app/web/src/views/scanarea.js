// A view's own scan choices, never recorded and never sent to the column: a fast scan (half the
// width and half the height at a quarter of the dwell: a frame in a sixteenth of the time, for
// focusing or driving the stage) and a reduced area (a box drawn on the view, scanned alone at
// the whole frame's pixel size). The column's field stays what it is, and with it what the beam
// doses, cures and wears away.

import { MIN_DWELL, MIN_IMAGE_SIZE } from './imaging.js';
import { t } from '../locale.js';
import { setPressed } from '../pressed.js';

const MIN_BOX_PX = 8;
const KEYBOARD_BOX = { x0: 0.25, y0: 0.25, x1: 0.75, y1: 0.75 };

// The request for `base` (the whole frame's {width, height, dwell_time}) under the view's
// choices. `column` gives the field width and, for a fast scan without a dwell, the dwell.
// Answers the request and where its pixels go on a canvas of the whole frame's size.
export function scanRequest(base, scan, column) {
  const whole = scan?.fast ? fastRequest(base, column) : { ...base };
  const { width, height, dwell_time: dwell } = whole;
  const hfw = column?.horizontal_field_width;
  const box = scan?.region;
  if (!box || !(hfw > 0)) return { request: whole, place: null };
  const pixel = hfw / width;
  const x = Math.round(box.x0 * width);
  const y = Math.round(box.y0 * height);
  const w = Math.min(width - x, Math.max(MIN_IMAGE_SIZE, Math.round((box.x1 - box.x0) * width)));
  const h = Math.min(height - y, Math.max(MIN_IMAGE_SIZE, Math.round((box.y1 - box.y0) * height)));
  if (w < MIN_IMAGE_SIZE || h < MIN_IMAGE_SIZE) return { request: whole, place: null };
  const region = { x: (x + w / 2 - width / 2) * pixel, y: (height / 2 - y - h / 2) * pixel, width: w * pixel };
  return { request: { width: w, height: h, dwell_time: dwell, region }, place: { x, y, width, height } };
}

function fastRequest({ width, height, dwell_time: dwell }, column) {
  const d = dwell ?? column?.dwell_time;
  return {
    width: Math.max(MIN_IMAGE_SIZE, Math.round(width / 2)),
    height: Math.max(MIN_IMAGE_SIZE, Math.round(height / 2)),
    dwell_time: Number.isFinite(d) ? Math.max(MIN_DWELL, d / 4) : null,
  };
}

// The key part a change of the view's choices adds: a new box or a toggle makes a new frame.
export const scanKey = (scan) => JSON.stringify([Boolean(scan?.fast), scan?.region ?? null]);

// A box from two points in view fractions, or null when it is too small to scan.
export function boxFrom(a, b, cssWidth, cssHeight) {
  const clamp = (v) => Math.min(1, Math.max(0, v));
  const box = { x0: clamp(Math.min(a[0], b[0])), y0: clamp(Math.min(a[1], b[1])), x1: clamp(Math.max(a[0], b[0])), y1: clamp(Math.max(a[1], b[1])) };
  if ((box.x1 - box.x0) * cssWidth < MIN_BOX_PX || (box.y1 - box.y0) * cssHeight < MIN_BOX_PX) return null;
  return box;
}

function button(text, title) {
  const el = document.createElement('button');
  el.type = 'button';
  el.className = 'chip toggle';
  el.textContent = text;
  el.title = title;
  return el;
}

// Draws a box once on an overlay over the view; calls done(box or null).
function drawBox(view, done) {
  const layer = document.createElement('div');
  layer.className = 'scan-draw';
  view.append(layer);
  let start = null;
  const at = (e) => {
    const r = view.getBoundingClientRect();
    return [(e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height];
  };
  layer.addEventListener('pointerdown', (e) => {
    start = at(e);
    layer.setPointerCapture(e.pointerId);
  });
  layer.addEventListener('pointerup', (e) => {
    layer.remove();
    done(start ? boxFrom(start, at(e), view.clientWidth, view.clientHeight) : null);
  });
}

// The two toggles in the pane's bar and the box outline on the view. `wake()` asks the frame
// loop for a new frame. Answers the view's scan choices (read by the frame loop).
export function mountScanChoices(view, { wake }) {
  const scan = { fast: false, region: null };
  const bar = view.closest('.pane').querySelector('.pane-bar');
  const fast = button(t('page.scanarea.fast'), t('page.scanarea.fast_scan_half_the'));
  const area = button(t('page.scanarea.area'), t('page.scanarea.reduced_area_scan_drag'));
  const outline = document.createElement('div');
  outline.className = 'scan-box';
  outline.hidden = true;
  view.append(outline);
  bar.append(fast, area);
  setPressed(fast, false);
  setPressed(area, false);
  const refresh = () => {
    setPressed(fast, scan.fast);
    setPressed(area, scan.region !== null);
    outline.hidden = scan.region === null;
    if (scan.region) {
      const b = scan.region;
      Object.assign(outline.style, { left: `${b.x0 * 100}%`, top: `${b.y0 * 100}%`, width: `${(b.x1 - b.x0) * 100}%`, height: `${(b.y1 - b.y0) * 100}%` });
    }
    wake();
  };
  fast.addEventListener('click', () => {
    scan.fast = !scan.fast;
    refresh();
  });
  area.addEventListener('click', (e) => {
    if (scan.region) {
      scan.region = null;
      return refresh();
    }
    // From the keyboard (a click without a pointer): the middle of the view, half its width and
    // height.
    if (e.detail === 0) {
      scan.region = KEYBOARD_BOX;
      return refresh();
    }
    area.classList.add('active');
    return drawBox(view, (box) => {
      scan.region = box;
      refresh();
    });
  });
  return scan;
}
