// The pattern overlay on the FIB view: an SVG layer that draws every pattern (and the one being
// drawn), selects, moves and resizes them, the tool bar with the shape tools, delete, milling
// start and stop and its status, and the keys. It also tells the image view where to paint
// while the ion beam mills.

import {
  KEY_STEP_SHARE, SHAPES, SHAPE_LABELS, clipPolygons, cycledSelection, drawnPattern, drawnSizeValid, fieldScale, fromScreen,
  handles, isCrossSection, isDepositFile, keyChange, keyDraft, keyReadoutText, lamellaLine, lineEnds, outline, resized,
  runningText, sizeLabel, toField, toScreen,
} from './patterns.js';
import { createAnnouncer } from '../announce.js';
import { announceTool, onOtherTool } from '../views/tools.js';
import { placeLabels } from './labelplace.js';
import { t } from '../locale.js';
import { setPressed } from '../pressed.js';

const SVG = 'http://www.w3.org/2000/svg';
const FINISHED_TEXT = t('page.patternoverlay.milling_done_patterns_kept');

function svg(name, attributes = {}) {
  const el = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) el.setAttribute(key, String(value));
  return el;
}

const points = (list) => list.map(([x, y]) => `${x},${y}`).join(' ');

function toolbarMarkup() {
  const shapes = SHAPES.map((s) => `<button type="button" data-shape="${s}" title="${t('page.patternoverlay.draw')}${SHAPE_LABELS[s]}${t('page.patternoverlay.selected_once_drawn_esc')}">${SHAPE_LABELS[s]}</button>`);
  return `${shapes.join('')}
    <button type="button" data-shape="lamella" title="${t('page.patternoverlay.lamella_template_drag_a')}">${t('page.patternoverlay.lamella')}</button>
    <button type="button" data-delete title="${t('page.patternoverlay.delete_the_selected_pattern')}">${t('page.patternoverlay.delete')}</button>
    <button type="button" data-mill>${t('page.patternoverlay.start_milling')}</button>
    <button type="button" class="fast-forward" data-mill-skip title="${t('page.patternoverlay.skip_the_simulated_time')}" hidden>${t('page.patternoverlay.fast_forward')}</button>
    <span class="mill-status" data-mill-status hidden></span>`;
}

// The outline element of one pattern on screen.
function shapeElement(p, view) {
  if (p.shape === 'circle') {
    const [cx, cy] = toScreen(p.centre, view);
    return svg('circle', { cx, cy, r: p.size[0] / 2 / view.scale, class: 'outline' });
  }
  if (p.shape === 'line') {
    const [[x1, y1], [x2, y2]] = lineEnds(p).map((e) => toScreen(e, view));
    return svg('line', { x1, y1, x2, y2, class: 'outline' });
  }
  return svg('polygon', { points: points(outline(p).map((q) => toScreen(q, view))), class: 'outline' });
}

// The outline points a size label is placed under.
function labelPoints(p, view) {
  if (p.shape === 'circle') return [toScreen([p.centre[0], p.centre[1] - p.size[0] / 2], view)];
  if (p.shape === 'line') return lineEnds(p).map((e) => toScreen(e, view));
  return outline(p).map((q) => toScreen(q, view));
}

function textAt(x, y, text, className) {
  const el = svg('text', { x, y, class: className });
  el.textContent = text;
  return el;
}

// The extras of a cross-section: its face, and the scan line while it runs.
function crossSectionMarks(p, view, progress) {
  const [[x1, y1], [x2, y2]] = outline(p).slice(0, 2).map((q) => toScreen(q, view));
  const marks = [svg('line', { x1, y1, x2, y2, class: 'face' })];
  if (progress !== null) {
    const [w, h] = p.size;
    const v = h / 2 - h * progress;
    const [[a1, b1], [a2, b2]] = [[-w / 2, v], [w / 2, v]].map((q) => toScreen(toField(p, q), view));
    marks.push(svg('line', { x1: a1, y1: b1, x2: a2, y2: b2, class: 'scan-line' }));
  }
  return marks;
}

function handleElements(p, view) {
  return handles(p).map(([name, point]) => {
    const [x, y] = toScreen(point, view);
    return svg('rect', { x: x - 4, y: y - 4, width: 8, height: 8, class: 'handle', 'data-handle': name });
  });
}

function patternClasses(p, running, { selected, patternStore }) {
  const classes = ['pattern', p.shape];
  if (running) classes.push('running');
  if (isDepositFile(patternStore.file(p.application))) classes.push('deposit');
  if (p.id === selected) classes.push('selected');
  return classes.join(' ');
}

// What the label placement needs of one pattern: its outline on screen, the mean x of the
// points the label usually sits under, and its text.
function labelItem(p, view, estimate) {
  const under = labelPoints(p, view);
  const anchorX = under.reduce((sum, [x]) => sum + x, 0) / under.length;
  const points = p.shape === 'circle' ? circleBox(p, view) : under;
  return { points, anchorX, text: sizeLabel(p, estimate) };
}

function circleBox(p, view) {
  const [cx, cy] = toScreen(p.centre, view);
  const r = p.size[0] / 2 / view.scale;
  return [[cx - r, cy - r], [cx + r, cy + r]];
}

// One pattern's group: classes, outline, face, number, scan line, label and handles. The
// pattern being drawn has index -1.
function patternGroup(p, index, ctx) {
  const { view, job, selected } = ctx;
  const running = job !== null && index === job.current;
  const g = svg('g', { 'data-id': p.id, class: patternClasses(p, running, ctx) });
  g.append(shapeElement(p, view));
  if (isCrossSection(p.shape)) g.append(...crossSectionMarks(p, view, running ? (job.current_progress ?? 0) : null));
  const [cx, cy] = toScreen(p.centre, view);
  if (index >= 0) g.append(textAt(cx, cy + 4, String(index + 1), 'number'));
  g.append(textAt(ctx.label[0], ctx.label[1], ctx.labelText, 'size-label'));
  if (p.id === selected && job === null) g.append(...handleElements(p, view));
  return g;
}

// Mounts the overlay on the FIB view (`imageView`, the view's handle). Answers the overlay with
// clipPolygons() for the image view.
export function mountPatternOverlay(view, { store, patternStore }) {
  const layer = svg('svg', { class: 'patterns' });
  const bar = document.createElement('div');
  bar.className = 'pattern-tools';
  bar.innerHTML = toolbarMarkup();
  view.append(layer, bar);
  const el = {
    mill: bar.querySelector('[data-mill]'),
    skip: bar.querySelector('[data-mill-skip]'),
    status: bar.querySelector('[data-mill-status]'),
    del: bar.querySelector('[data-delete]'),
  };
  const o = { drag: null, draft: null };

  const geometry = () => {
    const width = view.clientWidth;
    const height = view.clientHeight;
    return { width, height, scale: fieldScale(store.get(), width) };
  };

  function draw() {
    const s = patternStore.get();
    // A keyboard draft goes with the tool that made it.
    if (o.keyDraft && s.tool !== o.keyDraft.tool) {
      o.keyDraft = null;
      o.draft = null;
    }
    const ctx = { view: geometry(), job: store.get()?.patterning ?? null, selected: s.selected, patternStore };
    const drawn = s.patterns.map((p, i) => [p, i]);
    if (o.draft) drawn.push([{ ...o.draft, id: 'draft' }, -1]);
    const items = drawn.map(([p, i]) => labelItem(p, ctx.view, i >= 0 ? s.estimates[i] : null));
    const places = placeLabels(items, ctx.view);
    const groups = drawn.map(([p, i], k) => patternGroup(p, i, {
      ...ctx, selected: i >= 0 ? ctx.selected : null, label: places[k], labelText: items[k].text,
    }));
    layer.replaceChildren(...groups);
    view.classList.toggle('drawing-mode', s.tool !== null);
    layer.classList.toggle('active', s.tool !== null || o.drag !== null);
    layer.classList.toggle('milling', ctx.job !== null);
    for (const b of bar.querySelectorAll('[data-shape]')) setPressed(b, b.dataset.shape === s.tool);
    el.del.disabled = s.selected === null;
  }

  const overlay = {
    layer,
    bar,
    draw,
    clipPolygons: () => clipPolygons(patternStore.get().patterns, geometry()),
  };
  overlay.setStatus = (text, error = false) => {
    el.status.textContent = text;
    el.status.hidden = text === '';
    el.status.classList.toggle('error', error);
  };

  wireToolbar(bar, el, { store, patternStore, overlay });
  wirePointer(layer, view, { store, patternStore, o, geometry, draw });
  wireViewKeys(view, { store, patternStore, o, geometry, draw, say: createAnnouncer(bar) });
  const removers = [
    wireKeys(patternStore),
    patternStore.subscribe(draw),
    store.subscribe(draw),
    followMilling(el, store, patternStore, overlay),
    onOtherTool('patterns', () => patternStore.cancelTool()),
  ];
  const onReset = () => {
    patternStore.clearAll();
    overlay.setStatus('');
  };
  window.addEventListener('korvel-reset', onReset);
  const resize = new ResizeObserver(draw);
  resize.observe(view);
  overlay.stop = () => {
    resize.disconnect();
    window.removeEventListener('korvel-reset', onReset);
    removers.forEach((remove) => remove());
  };
  return overlay;
}

// The speed chosen in the processing tab, 10 without it.
const chosenSpeed = () => Number(document.querySelector('[data-pp-speed]')?.value) || 10;

function wireToolbar(bar, el, { store, patternStore, overlay }) {
  for (const button of bar.querySelectorAll('[data-shape]')) {
    button.addEventListener('click', () => {
      if (patternStore.get().tool !== button.dataset.shape) announceTool('patterns');
      patternStore.toggleTool(button.dataset.shape);
    });
  }
  el.del.addEventListener('click', () => patternStore.delete());
  el.mill.addEventListener('click', async () => {
    const { text, error } = await patternStore.mill(chosenSpeed());
    // A started run shows its progress at once rather than the start's empty report.
    const job = store.get()?.patterning;
    if (!error && text === '' && job) overlay.setStatus(runningText(job));
    else overlay.setStatus(text, error);
  });
  el.skip.addEventListener('click', async () => {
    try {
      store.set(await window.korvel.api.fastForward(['patterning']));
    } catch (rejection) {
      overlay.setStatus(String(rejection), true);
    }
  });
}

// Milling status on every state: button text, skip button, progress, and the end of a run.
function followMilling(el, store, patternStore, overlay) {
  let before = false;
  return store.subscribe((state) => {
    const job = state?.patterning ?? null;
    const text = job ? t('page.patternoverlay.stop_milling') : t('page.patternoverlay.start_milling');
    if (el.mill.textContent !== text) el.mill.textContent = text;
    el.skip.hidden = !job;
    if (job) overlay.setStatus(runningText(job));
    else if (before) overlay.setStatus(patternStore.get().stoppedByTrainee ? t('page.patternoverlay.stopped_what_was_milled') : FINISHED_TEXT);
    before = Boolean(job);
  });
}

const typing = () => ['INPUT', 'SELECT', 'TEXTAREA'].includes(document.activeElement?.tagName);

function wireKeys(patternStore) {
  const onKey = (e) => {
    if (typing()) return;
    const s = patternStore.get();
    if (e.key === 'Escape') {
      if (s.tool !== null) patternStore.cancelTool();
      else patternStore.select(null);
    } else if ((e.key === 'Delete' || e.key === 'Backspace') && s.selected !== null) {
      e.preventDefault();
      patternStore.delete(s.selected);
    }
  };
  window.addEventListener('keydown', onKey);
  return () => window.removeEventListener('keydown', onKey);
}

// ---- The keyboard on the focused FIB view: with a shape tool, the arrows move a new pattern
// (Shift: size it) and Enter places it; without one, [ and ] select the previous and the next
// pattern, and the arrows move the selected one (Shift: resize it). Other keys, and the arrows
// with nothing to work on, go on to the view (the stage). ----

function keyDraftStep(e, deps, step, minSize) {
  const { patternStore, o } = deps;
  const s = patternStore.get();
  if (e.key !== 'Enter' && !e.key.startsWith('Arrow')) return null;
  if (!o.keyDraft) {
    o.keyDraft = { tool: s.tool };
    o.draft = { ...keyDraft(s.tool, deps.geometry().width * deps.geometry().scale), depth: s.defaults.depth };
    if (e.key !== 'Enter') return t('page.keys.draft_started');
  }
  if (e.key === 'Enter') {
    const p = o.draft;
    o.keyDraft = null;
    o.draft = null;
    if (s.tool === 'lamella') patternStore.roughPair(p.centre, p.size[0]);
    else patternStore.add(p.shape, p.centre, p.size, p.rotation);
    const added = patternStore.get();
    const index = added.patterns.findIndex((q) => q.id === added.selected);
    return index >= 0 ? keyReadoutText(added.patterns[index], index + 1) : '';
  }
  const change = keyChange(o.draft, e.key, e.shiftKey, step, minSize);
  if (change) Object.assign(o.draft, change);
  return change ? keyReadoutText(o.draft, 0) : null;
}

function keySelected(e, deps, step, minSize) {
  const { patternStore } = deps;
  const s = patternStore.get();
  if (e.key === '[' || e.key === ']') {
    const id = cycledSelection(s.patterns, s.selected, e.key === ']' ? 1 : -1);
    if (id === null) return null;
    patternStore.select(id);
  } else {
    const p = s.selected === null ? null : patternStore.pattern(s.selected);
    const change = p ? keyChange(p, e.key, e.shiftKey, step, minSize) : null;
    if (!change) return null;
    patternStore.update(p.id, change, false);
    patternStore.estimateSoon();
  }
  const after = patternStore.get();
  const index = after.patterns.findIndex((q) => q.id === after.selected);
  return keyReadoutText(after.patterns[index], index + 1);
}

function wireViewKeys(view, deps) {
  const { store, patternStore, geometry, draw, say } = deps;
  const ours = (e) => e.target === view && !e.defaultPrevented && !e.altKey && !e.ctrlKey && !e.metaKey && !store.get()?.patterning;
  view.addEventListener('keydown', (e) => {
    if (!ours(e)) return;
    const g = geometry();
    const step = g.width * g.scale * KEY_STEP_SHARE;
    const said = patternStore.get().tool !== null ? keyDraftStep(e, deps, step, g.scale) : keySelected(e, deps, step, g.scale);
    if (said === null) return;
    e.preventDefault();
    draw();
    if (said) say(said);
  });
}

// The drag a press on the layer starts: drawing with a tool, resizing by a handle, moving a
// pattern, or none (a press on nothing clears the selection).
function startDrag(e, point, patternStore) {
  const s = patternStore.get();
  if (s.tool !== null) return { kind: s.tool === 'lamella' ? 'lamella' : 'draw', tool: s.tool, start: point };
  const group = e.target.closest?.('g.pattern');
  const pattern = group ? patternStore.pattern(Number(group.dataset.id)) : null;
  if (!pattern) {
    patternStore.select(null);
    return null;
  }
  const handle = e.target.dataset?.handle;
  const start = { ...pattern, centre: [...pattern.centre], size: [...pattern.size] };
  if (handle && pattern.id === s.selected) return { kind: 'resize', id: pattern.id, handle, start };
  patternStore.select(pattern.id);
  return { kind: 'move', id: pattern.id, start, from: point };
}

// The draft a drawing drag shows, from its press point to `point`.
function draftOf(drag, point) {
  if (drag.kind === 'lamella') {
    const { centre, width } = lamellaLine(drag.start, point);
    return { shape: 'line', centre, size: [width, 0], rotation: 0, depth: drag.depth };
  }
  return { ...drawnPattern(drag.tool, drag.start, point), depth: drag.depth };
}

function dragTo(drag, point, { patternStore, o, geometry }) {
  if (drag.kind === 'lamella' || drag.kind === 'draw') {
    o.draft = draftOf(drag, point);
  } else if (drag.kind === 'move') {
    const centre = [drag.start.centre[0] + point[0] - drag.from[0], drag.start.centre[1] + point[1] - drag.from[1]];
    patternStore.update(drag.id, { centre }, false);
  } else if (drag.kind === 'resize') {
    patternStore.update(drag.id, resized(drag.start, drag.handle, point, geometry().scale), false);
  }
}

function finishDrag(drag, point, { patternStore }) {
  if (drag.kind === 'lamella') {
    const { centre, width } = lamellaLine(drag.start, point);
    if (width > 0) patternStore.roughPair(centre, width);
  } else if (drag.kind === 'draw') {
    const p = drawnPattern(drag.tool, drag.start, point);
    if (drawnSizeValid(p)) patternStore.add(p.shape, p.centre, p.size, p.rotation);
  } else {
    patternStore.estimateSoon();
  }
}

function wirePointer(layer, view, deps) {
  const { store, patternStore, o, geometry, draw } = deps;
  const pointOf = (e) => {
    const box = view.getBoundingClientRect();
    return fromScreen([e.clientX - box.left, e.clientY - box.top], geometry());
  };
  layer.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || store.get()?.patterning) return;
    e.preventDefault();
    e.stopPropagation();
    const drag = startDrag(e, pointOf(e), patternStore);
    if (!drag) return;
    drag.depth = patternStore.get().defaults.depth;
    o.drag = drag;
    layer.setPointerCapture(e.pointerId);
    draw();
  });
  layer.addEventListener('pointermove', (e) => {
    if (!o.drag) return;
    dragTo(o.drag, pointOf(e), deps);
    draw();
  });
  const end = (e, finish) => {
    const drag = o.drag;
    o.drag = null;
    o.draft = null;
    if (drag && finish) finishDrag(drag, pointOf(e), deps);
    draw();
  };
  layer.addEventListener('pointerup', (e) => end(e, true));
  layer.addEventListener('pointercancel', (e) => end(e, false));
  // A press on the image itself (no pattern under it) clears the selection.
  view.querySelector('canvas.image')?.addEventListener('pointerdown', (e) => {
    if (e.button === 0 && patternStore.get().selected !== null && !e.altKey && !e.ctrlKey && !e.shiftKey && !e.metaKey) {
      patternStore.select(null);
    }
  });
  // The wheel still zooms while a tool holds the pointer.
  layer.addEventListener('wheel', (e) => {
    e.preventDefault();
    view.querySelector('canvas.image')?.dispatchEvent(new WheelEvent('wheel', e));
  }, { passive: false });
}
