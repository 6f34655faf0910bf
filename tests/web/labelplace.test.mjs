// Size labels of the FIB view's patterns: apart from each other, off the other patterns when
// there is room, and inside the view above its tool bar.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LABEL_HEIGHT, RESERVED_BOTTOM, RESERVED_TOP, labelsOverlap, placeLabels, textWidth } from '../../app/web/src/patterns/labelplace.js';

const rect = (left, top, right, bottom) => [[left, top], [right, top], [right, bottom], [left, bottom]];
const item = (points, text = '8 µm × 6 µm · Z 28 µm · 3:20') => ({ points, anchorX: (points[0][0] + points[1][0]) / 2, text });

test('a lone label sits centred below its pattern', () => {
  const [[x, y]] = placeLabels([item(rect(100, 50, 200, 90))], { width: 400, height: 300 });
  assert.equal(x, 150);
  assert.equal(y, 102);
});

test('the lamella pair: the upper label leaves the gap and the lower pattern, neither label overlaps', () => {
  // Two cross-sections 6 px apart, as a rough lamella pair looks at a 30 µm field.
  const items = [item(rect(120, 100, 260, 180)), item(rect(120, 186, 260, 266))];
  const view = { width: 400, height: 340 };
  const places = placeLabels(items, view);
  assert.equal(labelsOverlap(items, places), false);
  // The upper one goes above its pattern rather than into the gap over the lower one.
  assert.ok(places[0][1] <= 100, `upper label at ${places[0][1]}`);
  assert.ok(places[1][1] >= 266, `lower label at ${places[1][1]}`);
});

test('labels near the edges are pulled inside and between the tool bars', () => {
  const view = { width: 300, height: 200 };
  const items = [item(rect(-40, 20, 30, 60)), item(rect(250, 150, 340, 190), 'a fairly long label text here')];
  const places = placeLabels(items, view);
  items.forEach((it, i) => {
    const w = textWidth(it.text);
    assert.ok(places[i][0] - w / 2 >= 0 && places[i][0] + w / 2 <= view.width, `label ${i} x ${places[i][0]}`);
    assert.ok(places[i][1] + LABEL_HEIGHT - 10 <= view.height - RESERVED_BOTTOM, `label ${i} y ${places[i][1]}`);
    assert.ok(places[i][1] - 10 >= RESERVED_TOP, `label ${i} y ${places[i][1]} under the top tools`);
  });
  assert.equal(labelsOverlap(items, places), false);
});

test('many patterns in a row keep their labels apart', () => {
  const items = [0, 1, 2, 3, 4].map((k) => item(rect(20 + k * 70, 100, 80 + k * 70, 130), '12.5 µm × 3 µm · Z 2 µm'));
  const places = placeLabels(items, { width: 400, height: 300 });
  assert.equal(labelsOverlap(items, places), false);
});
