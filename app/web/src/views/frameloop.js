// The frame loop of an image view: asks for frames sized to the view, hands them to the
// painter, stores their state under the in-flight rule, and waits between frames until the
// view changes. Every store update ends a pending wait early.

import { frameKey, requestSize } from './imaging.js';
import { scanKey, scanRequest } from './scanarea.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The beam is on and blanked: the scan stands still.
const scanStopped = (column) => Boolean(column?.on && column?.blanked);

// One wait at a time that a store update can end early (when `until()` holds).
function createWaker() {
  let waker = null;
  return {
    wait(ms, until = () => true) {
      return new Promise((resolve) => {
        const done = () => {
          clearTimeout(timer);
          waker = null;
          resolve();
        };
        const timer = setTimeout(done, ms);
        waker = () => {
          if (until()) done();
        };
      });
    },
    wake() {
      if (waker) waker();
    },
  };
}

// `handle` is the view's handle (stopped flag, frames count, lastKey); `controls` the view's
// toolbar and overlays; `painter` paints; `freshness` marks old frames (freshness.js). Answers
// { wake, cancelFrame, done }: cancelFrame gives up the frame in bands under way.
export function startFrameLoop(view, beam, { store, api, inflight, frameStateMayApply, painter, controls, handle, freshness }) {
  const waker = createWaker();
  let cancelFrame = () => {};

  // A frame's key: what it shows, and the view's own scan choices.
  const keyOf = (state, request) => frameKey(state, beam, request.width, request.height) + scanKey(handle.scan);

  // A live frame of the whole field comes in bands, each painted as it arrives with the scan
  // line under it; a preview or a reduced-area frame comes whole. Null: given up.
  async function grabFrame(request, preview, place) {
    if (!freshness) return api.grab({ beam, ...request }, preview);
    const token = freshness.grabStarted();
    if (preview || place) {
      const frame = await api.grab({ beam, ...request }, preview);
      freshness.rowsArrived(token);
      return frame;
    }
    const cancel = { cancelled: false, wake: null };
    cancelFrame = () => {
      cancel.cancelled = true;
      if (cancel.wake) cancel.wake();
    };
    // The rows of this frame as they came ([from, to, exact] each), and those of the last whole
    // frame, for the page's own diagnostics.
    const bands = [];
    try {
      const frame = await api.grabBands({ beam, ...request }, (partial, from, to, exact) => {
        if (handle.stopped || cancel.cancelled) return;
        bands.push([from, to, exact]);
        freshness.rowsArrived(token);
        if (exact) return;
        const shown = painter.paintBand(partial, from, to);
        freshness.scanLineAt(shown && to < partial.height ? to / partial.height : null);
      }, cancel);
      if (frame !== null) handle.lastBands = bands;
      return frame;
    } finally {
      cancelFrame = () => {};
      freshness.scanLineAt(null);
    }
  }

  async function grabAndPaint(request, preview, place = null) {
    const frame = await grabFrame(request, preview, place);
    if (frame === null) return null;
    // A view stopped while its grab was under way shows nothing more.
    if (handle.stopped) return { frame, cutShort: false };
    handle.frames += 1;
    controls.clearError();
    if (preview) {
      // Painted as if milling, so that only the pattern areas are pasted into the frozen image.
      frame.state = { ...frame.state, patterning: frame.state?.patterning ?? {} };
    }
    const key = keyOf(frame.state, request);
    const cutShort = await painter.paint(frame, key, place);
    controls.afterFrame(frame);
    handle.lastKey = key;
    return { frame, cutShort };
  }

  // After a milling run the frozen FIB image gets the milled areas once.
  async function preview() {
    const { canvas } = painter;
    try {
      await grabAndPaint({ width: canvas.width, height: canvas.height, dwell_time: null }, true);
    } catch (error) {
      controls.showError(error);
    }
  }

  // Before a grab: the FIB view's preview after a milling run, and whether a stopped scan
  // keeps its image (answers true when nothing is to be grabbed).
  async function beforeGrab(loopState) {
    const state = store.get();
    const blanked = scanStopped(state?.[beam]);
    const patterning = Boolean(state?.patterning);
    if (beam === 'ion' && loopState.patterningBefore && !patterning && blanked) await preview();
    loopState.patterningBefore = patterning;
    return handle.lastKey !== null && blanked && !patterning;
  }

  // One pass of the loop for a visible view.
  async function pass(cssWidth, cssHeight, loopState) {
    if (await beforeGrab(loopState)) return waker.wait(500);
    const column = store.get()?.[beam];
    const { request, place } = scanRequest(requestSize(cssWidth, cssHeight, window.devicePixelRatio, column), handle.scan, column);
    const generation = inflight.generation;
    // The frame's state is read when the grab starts; rendering it can take seconds.
    const sentAt = performance.now();
    let result;
    try {
      result = await grabAndPaint(request, false, place);
    } catch (error) {
      controls.showError(error);
      return sleep(500);
    }
    // Given up for a frame of a newer state: grab that one at once.
    if (result === null) return undefined;
    // A view stopped while its grab was under way leaves the store alone.
    if (!handle.stopped && frameStateMayApply(generation)) store.set(result.frame.state, sentAt);
    controls.countFrame();
    return settle(request, result.cutShort);
  }

  // Grab again at once while something moves, else wait up to 250 ms for the view to change.
  function settle(request, cutShort) {
    const now = store.get();
    if (cutShort || now?.moving || now?.patterning) return undefined;
    const changed = () => keyOf(store.get(), request) !== handle.lastKey;
    return changed() ? undefined : waker.wait(250, changed);
  }

  async function loop() {
    const loopState = { patterningBefore: false };
    while (!handle.stopped) {
      const cssWidth = view.clientWidth;
      const cssHeight = view.clientHeight;
      if (document.hidden || cssWidth === 0 || cssHeight === 0) await sleep(200);
      else await pass(cssWidth, cssHeight, loopState);
    }
  }

  const done = loop().catch((error) => {
    // Never expected: the loop catches what its commands throw.
    console.error('image view stopped:', error);
    controls.showError(error);
  });
  return { wake: waker.wake, cancelFrame: () => cancelFrame(), done };
}
