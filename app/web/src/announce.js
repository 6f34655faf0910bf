// Polite announcements for screen readers: one live region per part of the page, written at most
// once a gap (a second), so that a readout that changes with every frame does not drown the
// reader. A text asked for within the gap waits for its end; a newer one replaces it.

export const ANNOUNCE_GAP_MS = 1000;

// The throttle alone: `write(text)` runs at most once per `gap` ms of `now()`; `later(fn, ms)`
// schedules. Answers say(text); an empty text is not said.
export function createThrottle(write, { gap = ANNOUNCE_GAP_MS, now = () => performance.now(), later = setTimeout } = {}) {
  let lastAt = -Infinity;
  let waiting = null;
  let timer = null;
  const flush = () => {
    timer = null;
    if (waiting === null) return;
    const text = waiting;
    waiting = null;
    lastAt = now();
    write(text);
  };
  return (text) => {
    if (text === '') {
      waiting = null;
      return;
    }
    waiting = text;
    const wait = lastAt + gap - now();
    if (wait <= 0 && timer === null) flush();
    else if (timer === null) timer = later(flush, Math.max(wait, 0));
  };
}

// A visually hidden live region (role status) appended to `parent`; answers say(text).
export function createAnnouncer(parent, options) {
  const region = document.createElement('span');
  region.className = 'sr-only';
  region.setAttribute('role', 'status');
  region.setAttribute('aria-live', 'polite');
  region.setAttribute('aria-atomic', 'true');
  parent.append(region);
  return createThrottle((text) => {
    region.textContent = text;
  }, options);
}
