// The FIB view's dose meter: what it counts, when it starts again, and where it warns.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createDoseMeter, doseText, visibleDose } from '../../app/web/src/views/dosemeter.js';

const imagingState = (changes = {}) => ({
  stage: { x: 0, y: 0, z: 0.004, tilt: 0, rotation: 0 },
  ion: { on: true, blanked: false, current: 1e-10, horizontal_field_width: 3e-5, species: 'ga', scan_rotation: 0, beam_shift: [0, 0], ...changes.ion },
  patterning: changes.patterning ?? null,
  centre_layers: changes.centre_layers ?? [{ material: 'ice', thickness: 1e-5 }],
});

test('the erosion threshold is 10 nm worn by the material table', () => {
  // Ice under gallium: 8 um^3/nC, so 10 nm takes 0.01 / 8 nC/um^2.
  assert.equal(visibleDose('ice', 'ga'), 0.01 / 8.0);
  assert.equal(visibleDose('silicon', 'xe'), 0.01 / 0.35);
  // Unknown material or species: ice, and the first species.
  assert.equal(visibleDose('unobtainium', 'ga'), visibleDose('ice', 'ga'));
  assert.equal(visibleDose('ice', 'he'), 0.01 / 18.5);
});

test('the dose counts scanning time over the field, starts again on a new field, and warns', () => {
  const meter = createDoseMeter();
  // 100 pA over 30 x 20 um: 0.1 nC/s over 600 um^2.
  assert.equal(meter.update(imagingState(), 0).dose, 0);
  let r = meter.update(imagingState(), 1000);
  assert.ok(Math.abs(r.dose - 0.1 / 600) < 1e-12);
  assert.equal(r.eroding, false);
  // A blanked beam, a running job or a switched-off column add nothing.
  for (const ion of [{ blanked: true }, { on: false }]) {
    const m = createDoseMeter();
    m.update(imagingState({ ion }), 0);
    assert.equal(m.update(imagingState({ ion }), 5000).dose, 0);
  }
  const milling = createDoseMeter();
  milling.update(imagingState({ patterning: { progress: 0.1 } }), 0);
  assert.equal(milling.update(imagingState({ patterning: { progress: 0.2 } }), 1000).dose, 0);
  // A long gap counts as 2 s.
  r = meter.update(imagingState(), 60000);
  assert.ok(Math.abs(r.dose - 3 * (0.1 / 600)) < 1e-12);
  // Ice under gallium: 10 nm at 1.25e-3 nC/um^2, that is after 7.5 s at 100 pA over this field.
  let t = 60000;
  while (!r.eroding && t < 80000) {
    t += 500;
    r = meter.update(imagingState(), t);
  }
  assert.equal(t, 60000 + 4500);
  assert.equal(r.limit, 0.01 / 8.0);
  // A new field width starts again; so does a stage move.
  assert.equal(meter.update(imagingState({ ion: { horizontal_field_width: 2e-5 } }), t + 500).dose, 0);
  const moved = imagingState();
  moved.stage.x = 1e-5;
  assert.equal(meter.update(moved, t + 1000).dose, 0);
  // Silicon under the cross takes 37 times more.
  const si = createDoseMeter();
  si.update(imagingState({ centre_layers: [{ material: 'silicon', thickness: 1e-3 }] }), 0);
  assert.equal(si.update(imagingState({ centre_layers: [{ material: 'silicon', thickness: 1e-3 }] }), 2000).eroding, false);
  assert.equal(doseText(1.25e-3), '剂量 1.3 pC/µm²');
  assert.equal(doseText(0.05), '剂量 50 pC/µm²');
});
