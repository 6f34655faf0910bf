// The pane layout: what a stored layout yields, and the limits of moving and resizing panes
// and the dock.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { defaultLayout, draggedDock, movedPane, parseLayout, resizedPane } from '../../app/web/src/layout.js';

// The defaults as the page has them, taken once: later calls must give equal fresh copies.
const DEFAULTS = defaultLayout();

test('a stored layout is used only when it parses and holds all three panes', () => {
  const stored = {
    panes: { sem: { x: 0.1, y: 0.2, w: 0.3, h: 0.4 }, fib: { x: 0.5, y: 0, w: 0.5, h: 0.5 }, chamber: { x: 0, y: 0.6, w: 0.4, h: 0.4 } },
    dock: 250,
    collapsed: true,
  };
  assert.deepEqual(parseLayout(JSON.stringify(stored)), stored);
  const withoutFib = { ...stored, panes: { sem: stored.panes.sem, chamber: stored.panes.chamber } };
  for (const text of [JSON.stringify(withoutFib), '{"panes":', 'null', '[]', '42', '{}', null,
    JSON.stringify({ ...stored, panes: { ...stored.panes, sem: { x: '0', y: 0, w: 1, h: 1 } } })]) {
    assert.deepEqual(parseLayout(text), DEFAULTS, String(text));
  }
  // Dock and collapsed fall back one by one.
  assert.deepEqual(parseLayout(JSON.stringify({ panes: stored.panes })), { ...stored, dock: 300, collapsed: false });
});

test('every default layout is a fresh copy', () => {
  const first = defaultLayout();
  first.panes.sem.x = 0.5;
  first.dock = 10;
  assert.deepEqual(defaultLayout(), DEFAULTS);
  assert.deepEqual(parseLayout('oops'), DEFAULTS);
});

test('a dragged pane stays inside the workspace', () => {
  const start = { x: 0.6, y: 0, w: 0.4, h: 0.5 };
  const W = 1000;
  const H = 500;
  assert.deepEqual(movedPane(start, -100, 50, W, H), { x: 0.5, y: 0.1, w: 0.4, h: 0.5 });
  assert.deepEqual(movedPane(start, 300, 400, W, H), { x: 0.6, y: 0.5, w: 0.4, h: 0.5 });
  assert.deepEqual(movedPane(start, -5000, -5000, W, H), { x: 0, y: 0, w: 0.4, h: 0.5 });
  // A pane wider than the workspace sits at its left edge.
  assert.deepEqual(movedPane({ x: 0, y: 0, w: 1.2, h: 1 }, 50, 0, W, H), { x: 0, y: 0, w: 1.2, h: 1 });
});

test('a resized pane is at least 160 x 120 px and ends at the workspace edge', () => {
  const start = { x: 0.5, y: 0.5, w: 0.3, h: 0.3 };
  const W = 1000;
  const H = 600;
  assert.deepEqual(resizedPane(start, 100, 60, W, H), { x: 0.5, y: 0.5, w: 0.4, h: 0.4 });
  assert.deepEqual(resizedPane(start, -1000, -1000, W, H), { x: 0.5, y: 0.5, w: 0.16, h: 0.2 });
  assert.deepEqual(resizedPane(start, 1000, 1000, W, H), { x: 0.5, y: 0.5, w: 0.5, h: 0.5 });
});

test('the dock stays between 120 px and the window height minus 200', () => {
  assert.equal(draggedDock(300, -100, 900), 400);
  assert.equal(draggedDock(300, 250, 900), 120);
  assert.equal(draggedDock(300, -600, 900), 700);
  // A window too low for both limits keeps the dock at its minimum.
  assert.equal(draggedDock(300, 0, 250), 120);
});

test('a short window gets a smaller dock and a taller FIB pane', () => {
  const short = defaultLayout(700);
  assert.equal(short.dock, 182);
  assert.equal(short.panes.fib.h, 0.62);
  assert.ok(short.panes.chamber.y >= short.panes.fib.y + short.panes.fib.h);
  assert.ok(short.panes.chamber.y + short.panes.chamber.h <= 1);
  assert.equal(defaultLayout(400).dock, 120);
  assert.deepEqual(defaultLayout(1000), defaultLayout(Infinity));
});
