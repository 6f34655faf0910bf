// The stage and column tabs' texts and rules without a browser: numbers committed by Enter,
// saved positions, the column status, and the preset choices.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LINK_TEXT, angleText, columnAngleLabel, columnStatus, committedNumber, defaultItemName, describePosition, hfwPresetLabel,
  isPosition, presetChoice, signedOffset, touchText, wellFormedItems,
} from '../../app/web/src/tabs/stagecolumntexts.js';

const DEG = Math.PI / 180;

test('Enter commits a finite number; empty text is 0, anything else nothing', () => {
  for (const [text, value] of [['', 0], ['  ', 0], ['1.5', 1.5], [' -2 ', -2], ['1e-3', 0.001], ['abc', null], ['1,5', null], ['Infinity', null]]) {
    assert.equal(committedNumber(text), value, JSON.stringify(text));
  }
});

test('saved positions: description, default names, and only well-formed items from a file', () => {
  const p = { x: 0.001, y: -0.0025, z: 0.03183, tilt: 52 * DEG, rotation: -90 * DEG };
  assert.equal(describePosition(p), 'X 1.000 Y -2.500 Z 31.830 mm · T 52.0° R -90.0°');
  assert.equal(defaultItemName('位置名…', 2), '位置名 3');
  const good = { name: 'a', data: p };
  const items = [
    good,
    { name: 'b', data: { ...p, z: null } },
    { name: 3, data: p },
    { name: 'c', data: 'x' },
    null,
    'text',
    { name: 'd', data: { x: 0, y: 0, z: 0, tilt: 0 } },
    { name: 'e', data: { ...p, extra: 1 } },
  ];
  assert.deepEqual(wellFormedItems(items, isPosition), [good, items[7]]);
  for (const value of [{}, null, 'x', 3]) assert.deepEqual(wellFormedItems(value, isPosition), []);
});

test('stage texts: touch, link, column angle button, signed offsets', () => {
  assert.equal(touchText('fib_lens'), 'Touch Alarm：会撞到FIB 物镜，已停在安全位置');
  assert.deepEqual(Object.values(LINK_TEXT), ['Z 未链接', 'Z 链接：未知', 'Z 链接：粗略', 'Z 链接：正确']);
  assert.equal(columnAngleLabel(0.9075712110370514), '52°');
  assert.equal(columnAngleLabel(54.4 * DEG), '54°');
  assert.equal(signedOffset(12.34), '+12.3 µm');
  assert.equal(signedOffset(-0.04), '-0.0 µm');
});

test('column status and angle', () => {
  assert.equal(columnStatus({ switching: true, active: true, probe_diameter: 1e-9 }), '切换气体中…');
  assert.equal(columnStatus({ switching: false, active: true, probe_diameter: 2.378e-9 }), '束斑 2.4 nm');
  assert.equal(columnStatus({ switching: false, active: true, probe_diameter: 9.93e-8 }), '束斑 99.3 nm');
  assert.equal(columnStatus({ switching: false, active: true, probe_diameter: 1.234e-7 }), '束斑 123 nm');
  assert.equal(columnStatus({ switching: false, active: false }), '束流未到样品');
  assert.equal(angleText({ surface_angle: 0.6632251157578453 }), '束–表面 38.0°');
  assert.equal(angleText({ surface_angle: null }), '束–表面 —°');
});

test('preset choices: labels, and the current value found by its JSON text', () => {
  const presets = {
    voltages: [500, 2000, 30000],
    currents: [1.6e-12, 5e-11, 1.3e-6],
    species: ['xe', 'o2'],
    dwell_times: [2.5e-8, 1e-7, 1e-6, 3e-6, 0.00003],
    resolutions: [[768, 512], [1536, 1024]],
    detectors: [['etd', 'se'], ['ice', 'si']],
  };
  const column = { voltage: 2000, current: 4e-11, species: 'o2', dwell_time: 3e-6, resolution: [1536, 1024], detector: 'ice', mode: 'si' };
  const cases = [
    ['voltage', ['0.5 kV', '2 kV', '30 kV'], 1],
    ['current', ['1.6 pA', '50 pA', '1.3 µA'], -1],
    ['species', ['Xe', 'O₂'], 1],
    ['dwell_time', ['25 ns', '100 ns', '1 µs', '3 µs', '30 µs'], 3],
    ['resolution', ['768×512', '1536×1024'], 1],
    ['detector', ['ETD · SE', 'ICE · SI'], 1],
  ];
  for (const [key, labels, selected] of cases) assert.deepEqual(presetChoice(key, presets, column), { labels, selected }, key);
  assert.deepEqual(presetChoice('voltage', null, column), { labels: [], selected: -1 });
  assert.deepEqual([2000, 1000, 500, 1].map(hfwPresetLabel), ['2 mm', '1 mm', '500 µm', '1 µm']);
});
