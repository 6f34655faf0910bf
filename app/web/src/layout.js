// The movable panes and the control dock. Pane rectangles are fractions of the workspace, so
// the layout follows the window's size; it is kept in local storage between sessions.

import { t } from './locale.js';

export const LAYOUT_KEY = 'korvel-layout-v1';
export const PANES = ['sem', 'fib', 'chamber'];
export const MIN_PANE_WIDTH = 160;
export const MIN_PANE_HEIGHT = 120;
export const MIN_DOCK = 120;
export const DOCK_HEADROOM = 200;

// Below this window height the dock shrinks with the window and the FIB pane takes more of the
// right column, so that its image stays larger than its tool bars (1024 x 700: a 182 px dock and
// a FIB view about 230 px high).
export const SHORT_WINDOW = 800;

export function defaultLayout(windowHeight = globalThis.window?.innerHeight ?? Infinity) {
  const short = windowHeight < SHORT_WINDOW;
  return {
    panes: {
      sem: { x: 0, y: 0, w: 0.59, h: 1 },
      fib: { x: 0.6, y: 0, w: 0.4, h: short ? 0.62 : 0.495 },
      chamber: short ? { x: 0.6, y: 0.63, w: 0.4, h: 0.37 } : { x: 0.6, y: 0.505, w: 0.4, h: 0.495 },
    },
    dock: short ? clamp(Math.round(windowHeight * 0.26), MIN_DOCK, 300) : 300,
    collapsed: false,
  };
}

// Never below lo, also when hi < lo (a window too small for both limits).
export const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, hi));

const isRect = (r) =>
  r !== null && typeof r === 'object' && ['x', 'y', 'w', 'h'].every((k) => Number.isFinite(r[k]));

// The stored layout when it parses and holds all three panes as rectangles; else the defaults.
export function parseLayout(text) {
  let stored;
  try {
    stored = JSON.parse(text);
  } catch {
    return defaultLayout();
  }
  if (stored === null || typeof stored !== 'object' || stored.panes === null || typeof stored.panes !== 'object' ||
      !PANES.every((name) => isRect(stored.panes[name]))) {
    return defaultLayout();
  }
  const layout = defaultLayout();
  for (const name of PANES) {
    const { x, y, w, h } = stored.panes[name];
    layout.panes[name] = { x, y, w, h };
  }
  if (Number.isFinite(stored.dock)) layout.dock = stored.dock;
  layout.collapsed = stored.collapsed === true;
  return layout;
}

// Dragging a pane's bar by (dx, dy) pixels in a W x H workspace: it stays inside.
export function movedPane(start, dx, dy, W, H) {
  return {
    ...start,
    x: clamp(start.x + dx / W, 0, 1 - start.w),
    y: clamp(start.y + dy / H, 0, 1 - start.h),
  };
}

// Dragging a pane's grip: at least 160 x 120 px, never past the right or bottom edge.
export function resizedPane(start, dx, dy, W, H) {
  return {
    ...start,
    w: clamp(start.w + dx / W, MIN_PANE_WIDTH / W, 1 - start.x),
    h: clamp(start.h + dy / H, MIN_PANE_HEIGHT / H, 1 - start.y),
  };
}

// Dragging the dock bar up by -dy grows the dock, between 120 px and the window height - 200.
export function draggedDock(start, dy, windowHeight) {
  return clamp(start - dy, MIN_DOCK, windowHeight - DOCK_HEADROOM);
}

function loadLayout(storage) {
  try {
    return parseLayout(storage.getItem(LAYOUT_KEY));
  } catch {
    return defaultLayout();
  }
}

function saveLayout(storage, layout) {
  try {
    storage.setItem(LAYOUT_KEY, JSON.stringify(layout));
  } catch {
    // A full or blocked storage only loses the layout.
  }
}

// Follows pointer drags from `handle` between press and release, with capture.
function onDrag(handle, { accept = () => true, start, move, end }) {
  handle.addEventListener('pointerdown', (down) => {
    if (down.button !== 0 || !accept(down)) return;
    down.preventDefault();
    handle.setPointerCapture(down.pointerId);
    const context = start(down);
    const onMove = (e) => move(context, e.clientX - down.clientX, e.clientY - down.clientY);
    const onEnd = () => {
      handle.removeEventListener('pointermove', onMove);
      handle.removeEventListener('pointerup', onEnd);
      handle.removeEventListener('lostpointercapture', onEnd);
      end(context);
    };
    handle.addEventListener('pointermove', onMove);
    handle.addEventListener('pointerup', onEnd);
    handle.addEventListener('lostpointercapture', onEnd);
  });
}

const CONTROLS = 'button, input, select, label';

// Places the panes and the dock from the saved layout and wires every drag.
export function initLayout(doc = document, storage = window.localStorage) {
  const workspace = doc.getElementById('workspace');
  const dock = doc.getElementById('controls');
  const dockBar = doc.getElementById('dock-bar');
  const toggle = dockBar.querySelector('[data-dock-toggle]');
  const root = doc.documentElement;
  let layout = loadLayout(storage);
  let zOrder = 1;

  const size = () => ({ W: workspace.clientWidth || 1, H: workspace.clientHeight || 1 });
  const pane = (name) => workspace.querySelector(`.pane[data-pane="${name}"]`);

  function apply() {
    const { W, H } = size();
    for (const name of PANES) {
      const r = layout.panes[name];
      const el = pane(name);
      el.style.left = `${r.x * W}px`;
      el.style.top = `${r.y * H}px`;
      el.style.width = `${r.w * W}px`;
      el.style.height = `${r.h * H}px`;
    }
    root.style.setProperty('--dock-height', `${layout.dock}px`);
    dock.classList.toggle('collapsed', layout.collapsed);
    toggle.textContent = layout.collapsed ? t('page.layout.expand') : t('page.layout.collapse');
  }

  for (const name of PANES) {
    const el = pane(name);
    el.addEventListener('pointerdown', () => {
      zOrder += 1;
      el.style.zIndex = String(zOrder);
    });

    const bar = el.querySelector('.pane-bar');
    onDrag(bar, {
      accept: (e) => !e.target.closest(CONTROLS),
      start: () => ({ rect: { ...layout.panes[name] }, ...size() }),
      move: (c, dx, dy) => {
        layout.panes[name] = movedPane(c.rect, dx, dy, c.W, c.H);
        apply();
      },
      end: () => saveLayout(storage, layout),
    });

    const grip = doc.createElement('div');
    grip.className = 'pane-resize';
    grip.title = t('page.layout.drag_to_resize');
    el.append(grip);
    onDrag(grip, {
      start: () => ({ rect: { ...layout.panes[name] }, ...size() }),
      move: (c, dx, dy) => {
        layout.panes[name] = resizedPane(c.rect, dx, dy, c.W, c.H);
        apply();
      },
      end: () => saveLayout(storage, layout),
    });
  }

  onDrag(dockBar, {
    accept: (e) => !e.target.closest('button'),
    start: () => {
      if (layout.collapsed) {
        layout.collapsed = false;
        apply();
      }
      return { dock: layout.dock };
    },
    move: (c, dx, dy) => {
      layout.dock = draggedDock(c.dock, dy, window.innerHeight);
      apply();
    },
    end: () => saveLayout(storage, layout),
  });

  toggle.addEventListener('click', () => {
    layout.collapsed = !layout.collapsed;
    apply();
    saveLayout(storage, layout);
  });

  doc.querySelector('[data-reset-layout]').addEventListener('click', () => {
    layout = defaultLayout();
    apply();
    saveLayout(storage, layout);
  });

  new ResizeObserver(apply).observe(workspace);
  apply();
  return { apply, get: () => layout };
}
