// The needle-drag overlay on an image view (badge, Z strip, gap readout), shown while needle
// dragging is active, and the needle-drag flag that follows the needle's insertion and toggles
// with Ctrl/⌘+J.

import { gapReadout, needleDragActive } from './gestures.js';
import { t } from '../locale.js';

const MARKUP = `
  <div class="needle-badge" title="${t('page.needleoverlay.ctrl_j_back_to')}">${t('page.needleoverlay.easylift_drag_to_move')}</div>
  <div class="z-strip" title="${t('page.needleoverlay.hold_the_left_button')}">
    <span class="z-end">Z+</span>
    <span class="z-mid">⇕</span>
    <span class="gap" data-gap title="${t('page.needleoverlay.from_the_needle_tip')}"></span>
    <span class="z-end">Z−</span>
  </div>`;

export function mountNeedleOverlay(view, { store, needleDrag }) {
  const overlay = document.createElement('div');
  overlay.className = 'needle-mode';
  overlay.hidden = true;
  overlay.innerHTML = MARKUP;
  view.append(overlay);
  const gap = overlay.querySelector('[data-gap]');
  const refresh = () => {
    const state = store.get();
    overlay.hidden = !needleDragActive(needleDrag.get(), state);
    const { text, kind } = gapReadout(state?.manipulator);
    if (gap.textContent !== text) gap.textContent = text;
    gap.dataset.kind = kind;
  };
  const removers = [store.subscribe(refresh), needleDrag.subscribe(refresh)];
  return { overlay, stop: () => removers.forEach((remove) => remove()) };
}

// The flag is set to the needle's inserted state whenever that changes; Ctrl/⌘+J toggles it
// while the needle is inserted.
export function followNeedle({ store, needleDrag }) {
  // The flag starts off, as for a retracted needle.
  let insertedBefore = false;
  const unsubscribe = store.subscribe((state) => {
    const inserted = state?.manipulator?.status === 'inserted';
    if (inserted !== insertedBefore) needleDrag.set(inserted);
    insertedBefore = inserted;
  });
  const onKey = (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== 'j') return;
    if (store.get()?.manipulator?.status !== 'inserted') return;
    e.preventDefault();
    needleDrag.set(!needleDrag.get());
  };
  window.addEventListener('keydown', onKey);
  return () => {
    unsubscribe();
    window.removeEventListener('keydown', onKey);
  };
}
