// Whether what an image view shows is current: an old frame is always marked as old.
//
// - Marked: from the moment the page sends an operation that changes what the view shows until
//   the first rows of a frame grabbed after it arrive, the view dims its image and says
//   "更新中" (the class is set synchronously, so the next animation frame shows it).
// - Late: while the view's scan runs and its newest rows are older than twice the scan's own
//   frame time plus a second, it says "图像已 N s 未更新".
// - The scan line: a thin mark under the last rows of a frame that is still arriving.

import { frameTime, scanButton } from './imaging.js';
import { t } from '../locale.js';

// The view's texts, in one place.
export const FRESHNESS_TEXTS = {
  updating: () => t('page.freshness.updating'),
  late: (seconds) => t('page.freshness.late', { seconds }),
};

const BEAMS = ['electron', 'ion'];
const CHECK_EVERY_MS = 500;

// The views (beams) a tracked call changes: an operation naming a beam changes that beam's view,
// get_state none, every other operation and call (a restore, a scenario's start) both.
export function viewsChangedBy(name, args) {
  if (name !== 'operate') return BEAMS;
  const op = args?.op;
  if (!op || op.op === 'get_state') return [];
  return BEAMS.includes(op.beam) ? [op.beam] : BEAMS;
}

// Seconds after which a running scan's newest rows count as late.
export function lateAfter(column) {
  const t = frameTime(column);
  return 2 * (Number.isFinite(t) ? t : 0) + 1;
}

// The note for rows last received `ageMs` ago: the late text while the scan runs and they are
// late, else the updating text while marked, else nothing.
export function freshnessText(ageMs, column, marked) {
  const seconds = ageMs / 1000;
  if (scanButton(column).scanning && column?.active !== false && seconds > lateAfter(column)) {
    return FRESHNESS_TEXTS.late(Math.floor(seconds));
  }
  return marked ? FRESHNESS_TEXTS.updating() : '';
}

// `now()` reads the page's clock; `hidden()` whether the page is hidden (nothing is late then).
export function createFreshness(view, beam, { store, now = () => performance.now(), hidden = () => document.hidden }) {
  const note = document.createElement('div');
  note.className = 'freshness-note';
  note.dataset.freshness = '';
  note.hidden = true;
  const scanLine = document.createElement('div');
  scanLine.className = 'scan-line';
  scanLine.hidden = true;
  view.append(note, scanLine);

  // `changes` counts the starts and ends of changing calls; a grab that started with none in
  // flight and no change since is of the new state.
  const self = { marked: false, changes: 0, pending: 0, lastRowsAt: now() };

  const refresh = () => {
    const text = hidden() ? '' : freshnessText(now() - self.lastRowsAt, store.get()?.[beam], self.marked);
    if (note.textContent !== text) note.textContent = text;
    note.hidden = text === '';
  };
  const setMarked = (marked) => {
    self.marked = marked;
    view.classList.toggle('image-stale', marked);
    refresh();
  };

  self.changeStarted = () => {
    self.changes += 1;
    self.pending += 1;
    setMarked(true);
  };
  self.changeEnded = () => {
    self.changes += 1;
    self.pending = Math.max(0, self.pending - 1);
  };
  // What a grab remembers when it starts.
  self.grabStarted = () => ({ changes: self.changes, pending: self.pending });
  // Rows of the grab `token` arrived.
  self.rowsArrived = (token) => {
    self.lastRowsAt = now();
    if (self.marked && token.pending === 0 && token.changes === self.changes) setMarked(false);
    else refresh();
  };
  // The scan line under `fraction` of the image's height; none for null.
  self.scanLineAt = (fraction) => {
    scanLine.hidden = fraction === null;
    if (fraction !== null) scanLine.style.top = `${(fraction * 100).toFixed(3)}%`;
  };

  const timer = setInterval(refresh, CHECK_EVERY_MS);
  self.dispose = () => {
    clearInterval(timer);
    note.remove();
    scanLine.remove();
    view.classList.remove('image-stale');
  };
  return self;
}
