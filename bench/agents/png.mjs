// Just enough PNG reading for the expert to look at a grabbed image: 8-bit grey, grey and alpha,
// RGB or RGBA, not interlaced, read as grey levels (the first channel).

import { inflateSync } from 'node:zlib';

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// {width, height, grey: Float64Array of width·height levels, row 0 at the top}.
export function readPng(png) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 1;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error('only 8-bit, non-interlaced PNG');
      channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[body[9]];
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      const predictor = [0, a, b, (a + b) >> 1, paeth(a, b, c)][filter];
      out[y * stride + x] = (line[x] + predictor) & 0xff;
    }
  }
  const grey = new Float64Array(width * height);
  for (let i = 0; i < width * height; i++) grey[i] = out[i * channels];
  return { width, height, grey };
}

// Bright round spots about `radius` pixels across: the centres of the local maxima of the mean
// level over a (2·radius+1)² box that stand `sigmas` standard deviations above the image's box
// means, best first: [{x, y, score}] in pixels.
export function brightSpots({ width, height, grey }, radius, sigmas = 4) {
  const sum = new Float64Array((width + 1) * (height + 1));
  for (let y = 0; y < height; y++) {
    let row = 0;
    for (let x = 0; x < width; x++) {
      row += grey[y * width + x];
      sum[(y + 1) * (width + 1) + x + 1] = sum[y * (width + 1) + x + 1] + row;
    }
  }
  const box = (x, y) => {
    const x0 = x - radius;
    const y0 = y - radius;
    const x1 = x + radius + 1;
    const y1 = y + radius + 1;
    const w = width + 1;
    return (sum[y1 * w + x1] - sum[y0 * w + x1] - sum[y1 * w + x0] + sum[y0 * w + x0]) / ((2 * radius + 1) ** 2);
  };
  const means = [];
  for (let y = radius; y < height - radius; y++) {
    for (let x = radius; x < width - radius; x++) means.push({ x, y, score: box(x, y) });
  }
  const average = means.reduce((s, m) => s + m.score, 0) / means.length;
  const spread = Math.sqrt(means.reduce((s, m) => s + (m.score - average) ** 2, 0) / means.length);
  const spots = [];
  for (const m of means.filter((c) => c.score > average + sigmas * spread).sort((p, q) => q.score - p.score)) {
    if (spots.every((s) => Math.hypot(s.x - m.x, s.y - m.y) > 3 * radius)) spots.push(m);
  }
  return spots;
}

// The centre of the bright pixels (two standard deviations above the image's mean) within
// `reach` pixels of a spot: a ring's centre, where the box means' maximum leans to its rim.
export function centroid({ width, height, grey }, spot, reach) {
  const mean = grey.reduce((s, v) => s + v, 0) / grey.length;
  const spread = Math.sqrt(grey.reduce((s, v) => s + (v - mean) ** 2, 0) / grey.length);
  let n = 0;
  let sx = 0;
  let sy = 0;
  for (let y = Math.max(0, spot.y - reach); y < Math.min(height, spot.y + reach + 1); y++) {
    for (let x = Math.max(0, spot.x - reach); x < Math.min(width, spot.x + reach + 1); x++) {
      if (Math.hypot(x - spot.x, y - spot.y) > reach || grey[y * width + x] < mean + 2 * spread) continue;
      n += 1;
      sx += x;
      sy += y;
    }
  }
  return n > 10 ? { x: sx / n, y: sy / n } : spot;
}
