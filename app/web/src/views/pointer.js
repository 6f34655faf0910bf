// Pointer control of an image view: drags move the stage (or the inserted needle), modifier
// drags focus, correct astigmatism or shift the beam, the wheel zooms and a double click
// centres. Gestures add up deltas; one sender per view turns them into operations, one at a
// time, so a fast drag becomes a few larger moves.

import {
  Z_REPEAT_MS, addDeltas, addDrag, centringDeltas, cursorClass, emptyDeltas, gestureMode, hasDeltas, keyReadout,
  needleDragActive, planSends, viewKeyAction, wheelFactor, zRepeatStep,
} from './gestures.js';
import { createAnnouncer } from '../announce.js';
import { t } from '../locale.js';

// The per-view sender: a second call while it runs returns at once; a refusal other than the
// needle's height step shows in the information line and ends it. Each batch is planned from
// a fresh state: the field width, the tilt and the column settings it starts from may have
// changed since the state the page holds (a slow frame brings its state late).
function createSender(imageView, beam, { store, api, needleDrag, fresh }) {
  let deltas = emptyDeltas();
  let busy = false;
  async function sendAll() {
    while (hasDeltas(deltas)) {
      const taken = deltas;
      deltas = emptyDeltas();
      const state = await fresh();
      const steps = planSends(state, beam, taken, {
        cssWidth: imageView.view.clientWidth,
        canvasWidth: imageView.canvas.width,
        needleActive: needleDragActive(needleDrag.get(), state),
      });
      for (const { op, tolerant } of steps) {
        try {
          store.set(await api.operate(op));
        } catch (error) {
          imageView.showError(error);
          if (!tolerant) return;
        }
      }
    }
  }
  return {
    get deltas() {
      return deltas;
    },
    async run() {
      if (busy) return;
      busy = true;
      try {
        await sendAll();
      } catch (error) {
        imageView.showError(error); // no state could be read
      } finally {
        busy = false;
      }
    },
  };
}

// The needle's Z repeat: every 100 ms while its drag lasts and the pointer is off its start.
function createRepeat(drag, sender) {
  let timer = null;
  return {
    start() {
      clearInterval(timer);
      timer = setInterval(() => {
        const offset = drag.current?.offset ?? 0;
        if (offset === 0) return;
        sender.deltas.dz += zRepeatStep(offset);
        sender.run();
      }, Z_REPEAT_MS);
    },
    stop() {
      clearInterval(timer);
      timer = null;
    },
  };
}

const pointIn = (view, e) => {
  const box = view.getBoundingClientRect();
  return { x: e.clientX - box.left, y: e.clientY - box.top };
};

const pick = (e) => ({ altKey: e.altKey, ctrlKey: e.ctrlKey, metaKey: e.metaKey, shiftKey: e.shiftKey, button: e.button });

function onPress(e, ctx) {
  const { view, canvas, store, needleDrag, drag, repeat } = ctx;
  if (!store.get() || drag.current) return;
  const { x } = pointIn(view, e);
  const needleActive = needleDragActive(needleDrag.get(), store.get());
  const mode = gestureMode({ ...pick(e), x, viewWidth: view.clientWidth, needleActive });
  // No text selection or native drag; a field left for the image stops holding its value.
  e.preventDefault();
  document.activeElement?.blur?.();
  drag.current = { x: e.clientX, y: e.clientY, y0: e.clientY, offset: 0, mode, pointerId: e.pointerId };
  canvas.setPointerCapture?.(e.pointerId);
  view.classList.add(cursorClass(mode));
  if (mode === 'needleZ') repeat.start();
}

function onMove(e, ctx) {
  const d = ctx.drag.current;
  if (!d || e.pointerId !== d.pointerId) return;
  const sx = e.clientX - d.x;
  const sy = e.clientY - d.y;
  d.x = e.clientX;
  d.y = e.clientY;
  if (d.mode === 'needleZ') {
    d.offset = e.clientY - d.y0;
    return;
  }
  addDrag(ctx.sender.deltas, d.mode, sx, sy);
  ctx.sender.run();
}

// Ends the drag: on release, cancel, lost capture, window blur or a hidden page, so that a
// lost release never keeps the needle moving.
function endDrag(ctx) {
  const d = ctx.drag.current;
  if (!d) return;
  ctx.drag.current = null;
  ctx.repeat.stop();
  ctx.view.classList.remove('dragging', 'focusing');
  if (ctx.canvas.hasPointerCapture?.(d.pointerId)) ctx.canvas.releasePointerCapture(d.pointerId);
}

function onDoubleClick(e, ctx) {
  if (!ctx.store.get()) return;
  const { x, y } = pointIn(ctx.view, e);
  const [dx, dy] = centringDeltas(x, y, ctx.view.clientWidth, ctx.view.clientHeight);
  ctx.sender.deltas.dx += dx;
  ctx.sender.deltas.dy += dy;
  ctx.sender.run();
}

function onWheel(e, ctx) {
  e.preventDefault();
  if (!ctx.store.get()) return;
  ctx.sender.deltas.factor = wheelFactor(ctx.sender.deltas.factor, e.deltaY);
  ctx.sender.run();
}

// ---- The keyboard on the focused view: the same deltas as the pointer's, and a marker whose
// point Enter brings to the centre (as a double click there would). ----

function showMarker(ctx) {
  const { marker, markerEl } = ctx.keys;
  markerEl.hidden = marker === null;
  if (marker) {
    markerEl.style.left = `${marker[0]}px`;
    markerEl.style.top = `${marker[1]}px`;
  }
}

function onKey(e, ctx) {
  if (e.defaultPrevented || e.target !== ctx.view || !ctx.store.get()) return;
  const { keys, view, sender } = ctx;
  const needleActive = needleDragActive(ctx.needleDrag.get(), ctx.store.get());
  const action = viewKeyAction(e, view.clientWidth, { marking: keys.marker !== null, needleActive });
  if (!action) return;
  e.preventDefault();
  const [width, height] = [view.clientWidth, view.clientHeight];
  if (action.kind === 'mark') {
    keys.marker = keys.marker ? null : [width / 2, height / 2];
    keys.say(keys.marker ? t('page.keys.marker_shown') : t('page.keys.marker_hidden'));
  } else if (action.kind === 'marker') {
    const [x, y] = keys.marker;
    keys.marker = [Math.min(width, Math.max(0, x + action.step[0])), Math.min(height, Math.max(0, y + action.step[1]))];
  } else if (action.kind === 'centre') {
    const [dx, dy] = centringDeltas(keys.marker[0], keys.marker[1], width, height);
    keys.marker = null;
    sender.deltas.dx += dx;
    sender.deltas.dy += dy;
    keys.readout = 'stage';
    sender.run();
  } else {
    addDeltas(sender.deltas, action.deltas);
    keys.readout = action.readout;
    sender.run();
  }
  showMarker(ctx);
}

// Makes the view a focusable control named for its beam, with its keys described; answers the
// keyboard's part of the context.
function keyboardContext(view, beam, store, announce) {
  const name = beam === 'ion' ? 'FIB' : 'SEM';
  view.tabIndex = 0;
  view.setAttribute('role', 'application');
  view.setAttribute('aria-roledescription', t('page.keys.view_role'));
  view.setAttribute('aria-label', t('page.keys.view_label', { beam: name }));
  const help = document.createElement('span');
  help.className = 'sr-only';
  help.id = `${view.id}-keys`;
  // The FIB view's patterns take the arrows while a tool is chosen or a pattern selected.
  help.textContent = beam === 'ion' ? `${t('page.keys.view_help')} ${t('page.keys.view_help_patterns')}` : t('page.keys.view_help');
  view.setAttribute('aria-describedby', help.id);
  const markerEl = document.createElement('div');
  markerEl.className = 'key-marker';
  markerEl.hidden = true;
  view.append(help, markerEl);
  const keys = { marker: null, markerEl, readout: null, say: announce ?? createAnnouncer(view) };
  // The change a key asked for is read out from the first state after it.
  const unsubscribe = store.subscribe((state) => {
    if (keys.readout === null) return;
    keys.say(keyReadout(keys.readout, state, beam));
    keys.readout = null;
  });
  keys.stop = () => {
    unsubscribe();
    help.remove();
    markerEl.remove();
  };
  return keys;
}

// Wires the gestures on `imageView`'s canvas; answers { sender, stop() }.
export function attachPointer(imageView, beam, { store, api, needleDrag, fresh = async () => store.get() }) {
  const { view, canvas } = imageView;
  const sender = createSender(imageView, beam, { store, api, needleDrag, fresh });
  const drag = { current: null };
  const keys = keyboardContext(view, beam, store, imageView.announce);
  const ctx = { view, canvas, store, needleDrag, drag, sender, keys, repeat: createRepeat(drag, sender) };
  const end = () => endDrag(ctx);
  const onHidden = () => {
    if (document.hidden) end();
  };
  const listeners = [
    [canvas, 'contextmenu', (e) => e.preventDefault()],
    [canvas, 'pointerdown', (e) => onPress(e, ctx)],
    [canvas, 'pointermove', (e) => onMove(e, ctx)],
    [canvas, 'pointerup', end],
    [canvas, 'pointercancel', end],
    [canvas, 'lostpointercapture', end],
    [canvas, 'dblclick', (e) => onDoubleClick(e, ctx)],
    [canvas, 'wheel', (e) => onWheel(e, ctx), { passive: false }],
    [view, 'keydown', (e) => onKey(e, ctx)],
    [window, 'blur', end],
    [document, 'visibilitychange', onHidden],
  ];
  for (const [target, type, fn, options] of listeners) target.addEventListener(type, fn, options);
  return {
    sender,
    drag,
    stop() {
      end();
      keys.stop();
      for (const [target, type, fn, options] of listeners) target.removeEventListener(type, fn, options);
    },
  };
}
