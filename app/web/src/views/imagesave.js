// Saving the image a view shows: the pixels after the view's average or integrate filter, with
// the column's settings, into the data folder's Images folder (PNG and TIFF, by the program),
// and the same picture offered to the browser as a PNG download.

import { filterChipText } from './imaging.js';

// The settings saved with an image of `beam` from the state that came with it.
export function imageSettings(shown, beam, filter) {
  const column = shown.state?.[beam] ?? {};
  const stage = shown.state?.stage ?? {};
  return {
    voltage: column.voltage,
    current: column.current,
    dwell_time: column.dwell_time,
    horizontal_field_width: column.horizontal_field_width,
    pixel_size: shown.pixelSize,
    working_distance: column.working_distance,
    stage: { x: stage.x, y: stage.y, z: stage.z, tilt: stage.tilt, rotation: stage.rotation },
    filter: filterChipText(filter),
  };
}

export function toBase64(bytes) {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(binary);
}

// The grey pixels as a PNG blob, through a canvas.
function pngBlob({ pixels, width, height }) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  const image = ctx.createImageData(width, height);
  for (let i = 0, j = 0; i < pixels.length; i += 1, j += 4) {
    image.data[j] = pixels[i];
    image.data[j + 1] = pixels[i];
    image.data[j + 2] = pixels[i];
    image.data[j + 3] = 255;
  }
  ctx.putImageData(image, 0, 0);
  return new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
}

async function offerDownload(shown, name) {
  const blob = await pngBlob(shown);
  if (!blob) return;
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

// Saves what the painter shows; answers the program's reply ({png, tiff}).
export async function saveShownImage({ api, painter, beam }) {
  const shown = painter.shown;
  if (!shown) throw '还没有图像可以保存';
  const reply = await api.saveImage({
    beam,
    width: shown.width,
    height: shown.height,
    pixels: toBase64(shown.pixels),
    settings: imageSettings(shown, beam, painter.filter),
  });
  const name = String(reply?.png ?? '').split('/').pop() || `${beam}.png`;
  await offerDownload(shown, name);
  return reply;
}

// The toolbar's save button, after the view's auto button.
export function mountSaveButton(view, beam, { api, painter, showNote }) {
  const bar = view.closest('.pane').querySelector('.pane-bar');
  const button = document.createElement('button');
  button.type = 'button';
  button.dataset.saveImage = '';
  button.textContent = '存图';
  button.title = '保存屏幕上的图像（含平均/累积滤波）和成像参数：PNG 和 TIFF 存到数据目录的 Images 文件夹，并下载一份 PNG';
  bar.append(button);
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      const reply = await saveShownImage({ api, painter, beam });
      showNote(`已保存 ${reply.png}`);
    } catch (error) {
      showNote(String(error));
    } finally {
      button.disabled = false;
    }
  });
  return button;
}
