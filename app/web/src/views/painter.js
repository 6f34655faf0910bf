// The painting half of an image view: the visible canvas and its off-screen twin, the filter,
// progressive reveal of slow scans and the clip to the pattern outlines while the ion beam mills.

import { ImageFilter, PROGRESSIVE_FRAME_TIME, columnKey, frameKey, frameTime, revealStep } from './imaging.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function greyToRgba(grey, image) {
  const rgba = image.data;
  for (let i = 0, j = 0; i < grey.length; i += 1, j += 4) {
    rgba[j] = grey[i];
    rgba[j + 1] = grey[i];
    rgba[j + 2] = grey[i];
    rgba[j + 3] = 255;
  }
}

// `clipPolygons()` gives the pattern outlines in view CSS pixels; `isStopped()` ends a
// progressive paint early when the view stops; `keyNow(width, height)` is the key a frame of
// that size would have now, in the form of the keys `paint` is given (the frame loop adds the
// view's own scan choices to the state's), so that a paint goes on while its frame is current.
export function createPainter(view, beam, {
  store, clipPolygons = () => [], isStopped = () => false,
  keyNow = (width, height) => frameKey(store.get(), beam, width, height),
}) {
  const canvas = view.querySelector('canvas.image');
  const ctx = canvas.getContext('2d');
  const offscreen = document.createElement('canvas');
  const offCtx = offscreen.getContext('2d');
  const painter = {
    canvas,
    filter: new ImageFilter(),
    imageShown: false,
    reveal: { p: 1, t: 0 },
  };

  function resize(width, height) {
    if (canvas.width === width && canvas.height === height) return;
    canvas.width = width;
    canvas.height = height;
    offscreen.width = width;
    offscreen.height = height;
    painter.imageShown = false;
  }

  function writeOffscreen(grey, width, height) {
    const image = offCtx.createImageData(width, height);
    greyToRgba(grey, image);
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

  // A canvas resized for a frame arriving in bands keeps the old image, in its own shape
  // (letterboxed), under the rows still to come.
  function resizeKeeping(width, height) {
    if (canvas.width === width && canvas.height === height) return;
    const old = document.createElement('canvas');
    old.width = canvas.width;
    old.height = canvas.height;
    if (old.width > 0 && old.height > 0) old.getContext('2d').drawImage(canvas, 0, 0);
    resize(width, height);
    if (old.width === 0 || old.height === 0) return;
    const scale = Math.min(width / old.width, height / old.height);
    const w = old.width * scale;
    const h = old.height * scale;
    ctx.drawImage(old, (width - w) / 2, (height - h) / 2, w, h);
  }

  // Rows from..to (end exclusive) of a frame still arriving, straight onto the canvas over the
  // previous frame. Only a live view of a scanning column takes them: the average and the
  // integration filter whole frames, and the clip to the pattern outlines paints whole frames.
  painter.paintBand = (frame, from, to) => {
    const { width, height, state } = frame;
    if (painter.filter.mode !== 'live' || state?.[beam]?.active !== true || polygonsFor(state).length > 0) return false;
    if (to <= from) return true;
    resizeKeeping(width, height);
    const rows = ctx.createImageData(width, to - from);
    greyToRgba(frame.pixels.subarray(from * width, to * width), rows);
    ctx.putImageData(rows, 0, from);
    return true;
  };

  const completeReveal = () => {
    painter.reveal = { p: 1, t: performance.now() };
  };

  // Builds the frame up from the top over its scan time; stops early (keeping its row) when
  // the view changes under it. Answers whether it was cut short.
  async function paintProgressively(key, seconds, width, height) {
    if (painter.reveal.p >= 1) painter.reveal = { p: 0, t: performance.now() };
    for (;;) {
      const now = performance.now();
      const { q, from, to } = revealStep(painter.reveal.p, now - painter.reveal.t, seconds, height);
      if (to > from) ctx.drawImage(offscreen, 0, from, width, to - from, 0, from, width, to - from);
      painter.reveal = { p: q, t: now };
      if (q >= 1) return false;
      if (isStopped() || keyNow(width, height) !== key) return true;
      await sleep(16);
    }
  }

  // The pattern outlines to paint within: only over an image shown while the ion beam mills.
  const polygonsFor = (state) => (beam === 'ion' && state?.patterning && painter.imageShown ? clipPolygons() : []);

  // Draws the filtered image: progressively, clipped, or whole. Answers whether cut short.
  async function show(frame, key, active) {
    const { width, height, state } = frame;
    const polygons = polygonsFor(state);
    const seconds = frameTime(state?.[beam]);
    const slow = active && painter.imageShown && seconds > PROGRESSIVE_FRAME_TIME;
    if (polygons.length === 0 && slow) {
      return paintProgressively(key, seconds, width, height);
    }
    completeReveal();
    if (polygons.length > 0) drawClipped(polygons);
    else ctx.drawImage(offscreen, 0, 0);
    return false;
  }

  // A reduced-area frame goes into its box on a canvas of the whole frame's size, over what
  // the view showed before.
  function paintPart(frame, key, place) {
    const { width, height, state } = frame;
    const output = painter.filter.apply(frame.pixels, width, columnKey(state?.[beam]), key);
    if (!output) return;
    painter.shown = { pixels: output, width, height, pixelSize: frame.pixel_size, state };
    resize(place.width, place.height);
    writeOffscreen(output, frame.width, frame.height);
    ctx.drawImage(offscreen, 0, 0, frame.width, frame.height, place.x, place.y, frame.width, frame.height);
    completeReveal();
  }

  // Paints one frame under its key; answers whether a progressive paint was cut short. An
  // inactive column keeps the image already shown. `place` puts a reduced-area frame.
  painter.paint = async (frame, key, place = null) => {
    const { width, height, state } = frame;
    if (place) return paintPart(frame, key, place) ?? false;
    resize(width, height);
    const column = state?.[beam];
    const active = column?.active === true;
    if (!active && painter.imageShown) return false;
    const output = painter.filter.apply(frame.pixels, width, columnKey(column), key);
    if (!output) return false;
    writeOffscreen(output, width, height);
    // What a save writes: the image as shown, with the state and pixel size it came with.
    painter.shown = { pixels: output, width, height, pixelSize: frame.pixel_size, state };
    const cutShort = await show(frame, key, active);
    if (active) painter.imageShown = true;
    return cutShort;
  };

  return painter;
}
