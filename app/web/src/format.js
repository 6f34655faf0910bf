// Number formats shared by the page. Values arrive in SI units; a value that is not a finite
// number (the program writes infinity and NaN as null) prints as "—".

import { t } from './locale.js';

export const MISSING = '—';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// Fixed decimals, or "—".
export function fixed(value, decimals) {
  return finite(value) ? value.toFixed(decimals) : MISSING;
}

// Metres: "1.234 mm", "12.35 µm" (one decimal fewer), "250 nm".
export function length(metres, decimals = 3) {
  if (!finite(metres)) return MISSING;
  const m = Math.abs(metres);
  if (m >= 1e-3) return `${(metres * 1e3).toFixed(decimals)} mm`;
  if (m >= 1e-6) return `${(metres * 1e6).toFixed(Math.max(0, decimals - 1))} µm`;
  return `${(metres * 1e9).toFixed(0)} nm`;
}

// Three significant digits without trailing zeros and never in exponent form: 1.6, 50, 100, 1000.
function significant3(x) {
  const rounded = Number(x.toPrecision(3));
  if (rounded === 0) return '0';
  const digits = Math.min(100, Math.max(0, 2 - Math.floor(Math.log10(Math.abs(rounded)))));
  const text = rounded.toFixed(digits);
  return text.includes('.') ? text.replace(/\.?0+$/, '') : text;
}

// Amperes: "1.3 µA", "2.7 nA", "50 pA".
export function current(amperes) {
  if (!finite(amperes)) return MISSING;
  const a = Math.abs(amperes);
  if (a >= 1e-6) return `${significant3(amperes * 1e6)} µA`;
  if (a >= 1e-9) return `${significant3(amperes * 1e9)} nA`;
  return `${significant3(amperes * 1e12)} pA`;
}

// Volts: "0.5 kV" below 1000 V, else "30 kV".
export function voltage(volts) {
  if (!finite(volts)) return MISSING;
  return `${(volts / 1000).toFixed(Math.abs(volts) < 1000 ? 1 : 0)} kV`;
}

// Pixel dwell: "100 ns" below a microsecond, else "1 µs", "1.5 µs".
export function dwell(seconds) {
  if (!finite(seconds)) return MISSING;
  if (seconds < 1e-6) return `${Math.round(seconds * 1e9)} ns`;
  return `${Number((seconds * 1e6).toFixed(1))} µs`;
}

// The largest of 5t, 2t, t (t the power of ten not above L) that is not above L; null for a
// length that is not a positive finite number.
export function niceLength(metres) {
  if (!finite(metres) || metres <= 0) return null;
  // Parsed from text so that t is exactly the decimal power (10 ** -5 is not 1e-5 here).
  let t = Number(`1e${Math.floor(Math.log10(metres))}`);
  if (t > metres) t /= 10;
  for (const candidate of [5 * t, 2 * t, t]) {
    if (candidate <= metres) return candidate;
  }
  return t;
}

const SPECIES = { xe: 'Xe', ar: 'Ar', o2: 'O₂', n2: 'N₂', ga: 'Ga' };

export function speciesLabel(species) {
  return SPECIES[species] ?? '';
}

// Scan time of one frame, as the toolbar shows it: "帧 157 ms", "帧 1.6 s", "帧 2.5 min".
export function frameTimeText(seconds) {
  if (!finite(seconds)) return t('page.format.frame', { missing: MISSING });
  if (seconds >= 60) return t('page.format.frame_min', { value: (seconds / 60).toFixed(1) });
  if (seconds >= 1) return t('page.format.frame_s', { value: seconds.toFixed(1) });
  return t('page.format.frame_ms', { value: Math.round(seconds * 1000) });
}

// Frame rate over a measuring interval: "12 fps", or "2.5 s/帧" below one frame a second.
export function frameRateText(frames, elapsedMs) {
  if (!(frames > 0) || !(elapsedMs > 0)) return '';
  const rate = (frames * 1000) / elapsedMs;
  if (rate >= 1) return `${rate.toFixed(0)} fps`;
  return t('page.format.seconds_per_frame', { value: (elapsedMs / 1000 / frames).toFixed(1) });
}
