// The page's shared number formats and the toolbar's frame-time and frame-rate texts.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as fmt from '../../app/web/src/format.js';

const table = (fn, cases) => {
  for (const [input, expected] of cases) {
    assert.equal(fn(...(Array.isArray(input) ? input : [input])), expected, `${fn.name}(${JSON.stringify(input)})`);
  }
};

test('length: mm, µm with one decimal fewer, whole nm', () => {
  table(fmt.length, [
    [0.0012346, '1.235 mm'],
    [[0.002, 1], '2.0 mm'],
    [[1e-3, 1], '1.0 mm'],
    [[2e-4, 1], '200 µm'],
    [1.5e-5, '15.00 µm'],
    [[1e-5, 0], '10 µm'],
    [[4e-3, 4], '4.0000 mm'],
    [[1e-7, 1], '100 nm'],
    [2.5e-7, '250 nm'],
    [0, '0 nm'],
    [-0.003, '-3.000 mm'],
  ]);
});

test('current: three significant digits, trailing zeros dropped, never an exponent', () => {
  table(fmt.current, [
    [50e-12, '50 pA'],
    [100e-12, '100 pA'],
    [1.6e-12, '1.6 pA'],
    [2.7e-9, '2.7 nA'],
    [1.3e-6, '1.3 µA'],
    [6.5e-8, '65 nA'],
    [999.6e-12, '1000 pA'],
    [1.23456e-10, '123 pA'],
    [1e-19, '0.0000001 pA'],
    [0, '0 pA'],
  ]);
});

test('voltage, dwell and species labels', () => {
  table(fmt.voltage, [[500, '0.5 kV'], [5000, '5 kV'], [30000, '30 kV'], [999, '1.0 kV'], [1000, '1 kV']]);
  table(fmt.dwell, [[1e-7, '100 ns'], [2.5e-8, '25 ns'], [1e-6, '1 µs'], [1.5e-6, '1.5 µs'], [3e-5, '30 µs'], [2.96e-6, '3 µs']]);
  table(fmt.speciesLabel, [['xe', 'Xe'], ['ar', 'Ar'], ['o2', 'O₂'], ['n2', 'N₂'], ['ga', 'Ga'], [null, '']]);
});

test('nice length: the first of 5t, 2t, t not above L, as exact decimals', () => {
  table(fmt.niceLength, [
    [1e-5, 1e-5], [3e-6, 2e-6], [4e-5, 2e-5], [7e-7, 5e-7], [2e-4, 2e-4], [9.99e-4, 5e-4],
    [1e-3, 1e-3], [1.9999e-5, 1e-5], [0, null], [-1, null], [null, null],
  ]);
});

test('frame time and frame rate texts', () => {
  table(fmt.frameTimeText, [
    [0.157, '帧 157 ms'], [0.0999, '帧 100 ms'], [1.6, '帧 1.6 s'], [59.9, '帧 59.9 s'], [150, '帧 2.5 min'],
    [null, '帧 —'],
  ]);
  table(fmt.frameRateText, [
    [[12, 1000], '12 fps'], [[3, 1500], '2 fps'], [[1, 1000], '1 fps'], [[1, 2500], '2.5 s/帧'],
    [[0, 1200], ''],
  ]);
});

test('a value that is not a finite number prints as a dash', () => {
  for (const value of [null, undefined, NaN, Infinity]) {
    for (const format of [fmt.length, fmt.current, fmt.voltage, fmt.dwell]) {
      assert.equal(format(value), '—', `${format.name}(${value})`);
    }
    assert.equal(fmt.fixed(value, 0), '—');
  }
});
