// Saving a view's image as a microscopist keeps it: a frame at the column's scan resolution and
// dwell (taken as a preview, so the save puts no dose on the specimen), with a data bar under it
// (scale bar, field width, beam, voltage, current, dwell, detector, working distance, date). The
// program writes it into the data folder's Images folder (PNG and TIFF, 8-bit grey, with the
// settings the frame was taken with) and answers the PNG's bytes, which the browser downloads:
// the same file on disk and in the download. Under the view's average or integrate filter of n
// frames the saved frame is the mean of n frames, as the view shows it once its filter has
// filled.

import { chipTexts, filterChipText, scaleBar } from './imaging.js';
import { t } from '../locale.js';

// The view's filter as frames to take: n under average or integrate, else 1.
export function filterFrames(filter) {
  const n = filter?.n;
  return (filter?.mode === 'average' || filter?.mode === 'integrate') && Number.isInteger(n) && n > 1 ? n : 1;
}

// The settings saved with a frame of `beam`, from the state that came with it, and the filter
// it was taken under.
export function imageSettings(frame, beam, dataBar = 0, filter = null) {
  const column = frame.state?.[beam] ?? {};
  const stage = frame.state?.stage ?? {};
  return {
    voltage: column.voltage,
    current: column.current,
    dwell_time: column.dwell_time,
    horizontal_field_width: column.horizontal_field_width,
    pixel_size: frame.pixel_size,
    working_distance: column.working_distance,
    stage: { x: stage.x, y: stage.y, z: stage.z, tilt: stage.tilt, rotation: stage.rotation },
    data_bar: dataBar,
    ...(filterFrames(filter) > 1 ? { filter: filterChipText(filter) } : {}),
  };
}

export function toBase64(bytes) {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(binary);
}

const two = (n) => String(n).padStart(2, '0');
const dateText = (d) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;

// The frame to save: the column's own scan size and dwell, and the frames the view's filter
// takes; null when the state does not tell the size and dwell.
export function saveRequest(beam, column, filter = null) {
  const [width, height] = Array.isArray(column?.resolution) ? column.resolution : [];
  if (!Number.isInteger(width) || !Number.isInteger(height) || !Number.isFinite(column.dwell_time)) return null;
  const frames = filterFrames(filter);
  return { beam, width, height, dwell_time: column.dwell_time, ...(frames > 1 ? { frames } : {}) };
}

// The data bar of a frame `width` pixels wide: its height in rows, the scale bar (length in
// pixels and label) and the texts right of it, all from the settings the frame was taken with.
export function dataBar(beam, frame, date) {
  const c = frame.state?.[beam] ?? {};
  const texts = chipTexts(c, { mode: 'live', n: 1 });
  const rows = Math.max(24, Math.round(frame.height * 0.06));
  const items = [
    beam === 'ion' ? `FIB ${texts.species}` : 'SEM', texts.hfw, texts.voltage, texts.current, `dwell ${texts.dwell}`, texts.detector,
    texts.wd,
    dateText(date),
  ];
  return { rows, scale: scaleBar(c.horizontal_field_width, frame.width), items };
}

// The frame with its data bar under it, as grey pixels (a canvas draws the texts).
function withDataBar(frame, bar) {
  const { width, height } = frame;
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height + bar.rows;
  const ctx = canvas.getContext('2d');
  const image = ctx.createImageData(width, height);
  for (let i = 0, j = 0; i < frame.pixels.length; i += 1, j += 4) {
    image.data[j] = image.data[j + 1] = image.data[j + 2] = frame.pixels[i];
    image.data[j + 3] = 255;
  }
  ctx.putImageData(image, 0, 0);
  ctx.fillStyle = '#000';
  ctx.fillRect(0, height, width, bar.rows);
  ctx.fillStyle = '#fff';
  const font = Math.max(10, Math.round(bar.rows * 0.45));
  ctx.font = `${font}px sans-serif`;
  ctx.textBaseline = 'middle';
  const pad = Math.round(bar.rows * 0.3);
  let x = pad;
  if (bar.scale) {
    const line = Math.max(2, Math.round(bar.rows * 0.1));
    ctx.fillRect(x, height + bar.rows * 0.7, bar.scale.pixels, line);
    ctx.fillText(bar.scale.label, x, height + bar.rows * 0.35);
    x += Math.max(bar.scale.pixels, ctx.measureText(bar.scale.label).width) + 2 * pad;
  }
  ctx.fillText(bar.items.join('   '), x, height + bar.rows / 2, Math.max(1, width - x - pad));
  const rgba = ctx.getImageData(0, 0, width, height + bar.rows).data;
  const grey = new Uint8Array(width * (height + bar.rows));
  for (let i = 0; i < grey.length; i += 1) grey[i] = rgba[4 * i];
  return { width, height: height + bar.rows, pixels: grey };
}

function offerDownload(base64, name) {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

const viewFilter = (painter) => (painter.filter ? { mode: painter.filter.mode, n: painter.filter.n } : null);

// Takes the frame at the scan's resolution, saves it with its data bar, and downloads the saved
// PNG; answers the program's reply ({png, tiff, png_base64}).
export async function saveShownImage({ api, painter, beam, now = new Date() }) {
  const shown = painter.shown;
  if (!shown) throw t('page.imagesave.no_image_to_save');
  const filter = viewFilter(painter);
  const request = saveRequest(beam, shown.state?.[beam], filter);
  if (!request) throw t('page.imagesave.the_column_s_scan');
  const frame = await api.grab(request, true);
  const bar = dataBar(beam, frame, now);
  const out = withDataBar(frame, bar);
  const reply = await api.saveImage({
    beam,
    width: out.width,
    height: out.height,
    pixels: toBase64(out.pixels),
    settings: imageSettings(frame, beam, bar.rows, filter),
  });
  const name = String(reply?.png ?? '').split('/').pop() || `${beam}.png`;
  if (reply?.png_base64) offerDownload(reply.png_base64, name);
  return reply;
}

// The toolbar's save button, after the view's auto button.
export function mountSaveButton(view, beam, { api, painter, showNote }) {
  const bar = view.closest('.pane').querySelector('.pane-bar');
  const button = document.createElement('button');
  button.type = 'button';
  button.dataset.saveImage = '';
  button.textContent = t('page.imagesave.save_image');
  button.title = t('page.imagesave.takes_one_frame_at');
  bar.append(button);
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      const reply = await saveShownImage({ api, painter, beam });
      showNote(t('page.imagesave.saved', { png: reply.png }));
    } catch (error) {
      showNote(String(error));
    } finally {
      button.disabled = false;
    }
  });
  return button;
}
