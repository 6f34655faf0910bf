// A view's own scan choices: the fast scan's size and dwell, and the reduced area's pixels,
// region and place on the canvas.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { boxFrom, scanKey, scanRequest } from '../../app/web/src/views/scanarea.js';

const column = { horizontal_field_width: 2e-5, dwell_time: 1e-6 };
const base = { width: 800, height: 600, dwell_time: 4e-7 };
const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 1e-12 * Math.max(Math.abs(b), 1e-18), `${what}: ${a} != ${b}`);

test('a fast scan halves both sides and quarters the dwell; nothing else changes the request', () => {
  assert.deepEqual(scanRequest(base, { fast: false, region: null }, column), { request: base, place: null });
  assert.deepEqual(scanRequest(base, { fast: true, region: null }, column).request, { width: 400, height: 300, dwell_time: 1e-7 });
  // Without a dwell of its own the column's is quartered; never below the simulator's least.
  assert.equal(scanRequest({ ...base, dwell_time: null }, { fast: true }, column).request.dwell_time, 2.5e-7);
  assert.equal(scanRequest({ ...base, dwell_time: 2e-8 }, { fast: true }, column).request.dwell_time, 1e-8);
  assert.deepEqual(scanRequest({ width: 20, height: 16, dwell_time: 1e-6 }, { fast: true }, column).request, { width: 16, height: 16, dwell_time: 2.5e-7 });
});

test('a reduced area keeps the whole frame pixel size and goes into its box', () => {
  // The right half, top quarter: 400 x 150 pixels of 25 nm.
  const { request, place } = scanRequest(base, { region: { x0: 0.5, y0: 0, x1: 1, y1: 0.25 } }, column);
  assert.equal(request.width, 400);
  assert.equal(request.height, 150);
  assert.equal(request.dwell_time, 4e-7);
  near(request.region.width / request.width, 2e-5 / 800, 'pixel size');
  near(request.region.x, 5e-6, 'centre x');
  near(request.region.y, (300 - 75) * 2.5e-8, 'centre y');
  assert.deepEqual(place, { x: 400, y: 0, width: 800, height: 600 });
  // With a fast scan: the same box on the half-size frame.
  const fast = scanRequest(base, { fast: true, region: { x0: 0.5, y0: 0, x1: 1, y1: 0.25 } }, column);
  assert.deepEqual([fast.request.width, fast.request.height, fast.request.dwell_time], [200, 75, 1e-7]);
  assert.deepEqual(fast.place, { x: 200, y: 0, width: 400, height: 300 });
  // A sliver too thin for a request scans the whole frame.
  assert.equal(scanRequest(base, { region: { x0: 0.99, y0: 0, x1: 1, y1: 1 } }, column).place, null);
  // The key tells the choices apart.
  assert.notEqual(scanKey({ fast: true, region: null }), scanKey({ fast: false, region: null }));
});

test('a drawn box is ordered, clamped to the view and refused when tiny', () => {
  assert.deepEqual(boxFrom([0.8, 0.9], [0.2, -0.1], 500, 400), { x0: 0.2, y0: 0, x1: 0.8, y1: 0.9 });
  assert.equal(boxFrom([0.5, 0.5], [0.51, 0.9], 500, 400), null);
});
