// The debrief timeline of the replay: the recording's markers (refusals, checks that turned,
// score changes) on a bar along its time, and the same markers as a list; a click on either
// jumps the replay to the marker's step.

import { t } from '../locale.js';

const KIND_MARK = { refusal: '✗', check: '◆', score: '★' };

// Where a marker stands on the bar, in percent: by time, or by step when all of it is at t 0.
function position(marker, recording) {
  const last = recording.ops.at(-1)?.t ?? 0;
  if (last > 0) return (100 * Math.min(Math.max(marker.t, 0), last)) / last;
  return (100 * marker.index) / Math.max(recording.ops.length, 1);
}

const label = (marker) => t('page.timeline.step_s', { index: marker.index, value: Number(marker.t).toFixed(0), value2: KIND_MARK[marker.kind] ?? '', text: marker.text });

function markerClass(marker) {
  if (marker.kind !== 'check') return `marker ${marker.kind}`;
  return `marker check ${marker.ok ? 'ok' : 'lost'}`;
}

function tick(marker, recording, jump) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = markerClass(marker);
  button.style.left = `${position(marker, recording)}%`;
  button.title = label(marker);
  button.dataset.markerStep = String(marker.index);
  button.addEventListener('click', () => jump(marker.index));
  return button;
}

function line(marker, jump) {
  const li = document.createElement('li');
  const button = document.createElement('button');
  button.type = 'button';
  button.className = markerClass(marker);
  button.textContent = label(marker);
  button.dataset.markerStep = String(marker.index);
  button.addEventListener('click', () => jump(marker.index));
  li.append(button);
  return li;
}

export function clearTimeline(el) {
  el.querySelector('[data-timeline]').replaceChildren();
  el.querySelector('[data-markers]').replaceChildren();
}

// Draws `markers` of `recording`; `jump(step)` restores the replay to a step.
export function showTimeline(el, recording, markers, jump) {
  const bar = el.querySelector('[data-timeline]');
  const list = el.querySelector('[data-markers]');
  bar.replaceChildren(...(markers ?? []).map((marker) => tick(marker, recording, jump)));
  if (!markers?.length) {
    const none = document.createElement('li');
    none.className = 'muted';
    none.textContent = t('page.timeline.no_operation_was_refused');
    list.replaceChildren(none);
    return;
  }
  list.replaceChildren(...markers.map((marker) => line(marker, jump)));
}
