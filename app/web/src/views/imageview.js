// One live image pane (SEM or FIB), put together from its three parts: the view's controls
// (markup, toolbar, menus, overlays), the painter and the frame loop.

import { buildViewMarkup, createViewControls } from './viewcontrols.js';
import { createPainter } from './painter.js';
import { startFrameLoop } from './frameloop.js';
import { mountSaveButton } from './imagesave.js';
import { mountScanChoices, scanKey } from './scanarea.js';
import { frameKey } from './imaging.js';
import { createFreshness, viewsChangedBy } from './freshness.js';
import { onTrackedCall } from '../commands.js';

// A pointer gesture on either view.
const GESTURE_UNDER_WAY = '.view.dragging, .view.focusing';

// A scan resumed after a finished integration starts a new one: the new frames carry the
// finished integration's key, which would otherwise keep the image frozen.
function createResumeWatch(beam, painter) {
  let blankedBefore = false;
  return (state) => {
    const column = state?.[beam];
    const blanked = Boolean(column?.on && column?.blanked);
    if (blankedBefore && !blanked && column?.on) painter.filter.dropFinished();
    blankedBefore = blanked;
  };
}

// Starts the view in `view` (the pane's section) for `beam`; answers its handle, whose stop()
// ends the loop and removes what the view added to the document and the store.
// `clipPolygons()` gives the pattern outlines (view CSS pixels) of the FIB view.
export function startImageView(view, beam, { store, api, inflight, frameStateMayApply, clipPolygons = () => [] }) {
  let painter = null;
  let controls = null;
  let loop = null;
  let unsubscribe = () => {};
  let freshness = null;
  let unhear = () => {};
  const handle = {
    beam,
    view,
    stopped: false,
    frames: 0, // frames received, for the page's own diagnostics
    lastKey: null,
    get canvas() { return painter.canvas; },
    get filter() { return painter.filter; },
    get presets() { return controls.presets.value; },
    get imageShown() { return painter.imageShown; },
    get error() { return controls.error; },
    showError: (error) => controls.showError(error),
    announce: (text) => controls.announce(text),
    stop() {
      handle.stopped = true;
      unsubscribe();
      unhear();
      freshness.dispose();
      controls.dispose();
      loop.wake();
    },
  };
  const el = buildViewMarkup(view, beam);
  painter = createPainter(view, beam, {
    store, clipPolygons, isStopped: () => handle.stopped,
    keyNow: (width, height) => frameKey(store.get(), beam, width, height) + scanKey(handle.scan),
  });
  controls = createViewControls(view, beam, { store, api, painter, el });
  mountSaveButton(view, beam, { api, painter, showNote: (text) => controls.showError(text) });
  handle.scan = mountScanChoices(view, { wake: () => loop?.wake() });
  freshness = createFreshness(view, beam, { store });
  handle.freshness = freshness;
  // An operation that changes this view marks its frame as old at once; when it is done, the
  // frame under way (of the old state) is given up for one of the new state. The steps of a
  // drag or a focus gesture on a view are left out: frames follow them back to back, as the
  // trainee watches them.
  const heard = new WeakSet();
  unhear = onTrackedCall(({ phase, name, args }) => {
    if (phase === 'start') {
      if (!viewsChangedBy(name, args).includes(beam) || document.querySelector(GESTURE_UNDER_WAY)) return;
      heard.add(args);
      freshness.changeStarted();
    } else if (heard.has(args)) {
      heard.delete(args);
      freshness.changeEnded();
      loop.cancelFrame();
    }
  });
  loop = startFrameLoop(view, beam, { store, api, inflight, frameStateMayApply, painter, controls, handle, freshness });
  const resumeWatch = createResumeWatch(beam, painter);
  unsubscribe = store.subscribe((state) => {
    resumeWatch(state);
    controls.refreshToolbar(state);
    controls.refreshInfo(state);
    loop.wake();
  });
  controls.refreshProgress();
  return handle;
}
