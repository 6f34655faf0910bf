// The other beam's field on each view, from the column angle, the stage tilt and both field widths.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { otherFieldOutline } from '../../app/web/src/views/coincidence.js';

const DEG = Math.PI / 180;
const stateAt = (tilt, sem = 2e-5, fib = 4e-5) => ({
  machine: { column_angle: 52 * DEG },
  stage: { tilt },
  electron: { horizontal_field_width: sem },
  ion: { horizontal_field_width: fib },
});
const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-6, `${what}: ${a} != ${b}`);
const size = (corners) => [corners[1][0] - corners[0][0], corners[3][1] - corners[0][1]];

test('a flat stage: the FIB field on the SEM image is stretched along y by 1 / cos 52°', () => {
  const view = { width: 400, height: 300 };
  const corners = otherFieldOutline(stateAt(0), 'electron', view, { width: 400, height: 300 });
  const [w, h] = size(corners);
  // 40 um of FIB field over 20 um of SEM field: twice the view's width.
  near(w, 800, 'width');
  near(h, 600 / Math.cos(52 * DEG), 'height');
  // Centred.
  near((corners[0][0] + corners[1][0]) / 2, 200, 'centre x');
  near((corners[0][1] + corners[3][1]) / 2, 150, 'centre y');
});

test('tilted to face the FIB: the SEM field on the FIB image is its width by height / cos 52°', () => {
  const view = { width: 300, height: 200 };
  const corners = otherFieldOutline(stateAt(52 * DEG, 3e-5, 3e-5), 'ion', view, { width: 300, height: 200 });
  const [w, h] = size(corners);
  near(w, 300, 'width');
  near(h, 200 / Math.cos(52 * DEG), 'height');
});

test('nothing to draw without the figures or when the beam grazes the surface', () => {
  assert.equal(otherFieldOutline({}, 'electron', { width: 100, height: 100 }, { width: 100, height: 100 }), null);
  assert.equal(otherFieldOutline(stateAt(-38 * DEG), 'electron', { width: 100, height: 100 }, { width: 100, height: 100 }), null);
});
