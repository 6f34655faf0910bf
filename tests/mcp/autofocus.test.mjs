// Auto focus on rendered fields, judged by its outcome: a field with a clear peak gets its working
// distance set within a quarter of the search's depth step of the sample distance and no notice;
// a field without one (a bare grid bar, a flat coat too close up, an astigmatic probe's two line
// foci) keeps the working distance it had and says why. Run on the optimised korvel-server: each
// search renders 89 trial frames, some 15 CPU-seconds, so the table keeps one field of a kind: a
// specimen with clear detail, one without, the astigmatic probe, a coat, the ion beam, a low
// voltage.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { call, connectHttp, startServer, text } from './support.mjs';

const NO_DETAIL = '自动对焦不可靠：视场内没有足够的细节';
const TWO_TOPS = '自动对焦不可靠：焦点两侧各有一个清晰度峰（像散），先消像散再对焦';

let server;
let client;

before(async () => {
  // A gRPC port of its own: another server on the machine may hold the default one.
  server = await startServer({ tiers: 'observe,imaging,motion,destructive', env: { KORVEL_GRPC_ADDR: '127.0.0.1:0' } });
  client = await connectHttp(server.url);
});

after(async () => {
  await client?.close();
  await server?.stop();
});

const scenario = (id, difficulty = 0) => () => call(client, 'reset', { scenario: id, seed: 7, difficulty });

// A kept recording replayed to its end.
const recording = (name) => async () => {
  const file = path.join(path.dirname(new URL(import.meta.url).pathname), `../fixtures/recordings/${name}.json`);
  const kept = JSON.parse(readFileSync(file, 'utf8'));
  const response = await fetch(new URL('/cmd/restore', server.url), {
    method: 'POST',
    body: JSON.stringify({ recording: kept, upto: kept.ops.length }),
  });
  assert.ok(response.ok, await response.text());
};

// The defocus that blurs the probe by two pixels of the search's 768-pixel trial frames.
const depthStep = (column) => ((column.horizontal_field_width / 768) * 2) / column.convergence;

// [field, start, beam, column settings, expected]. `found`: set within `within` depth steps
// (a quarter unless a row says otherwise), no notice; otherwise the notice expected, nothing set.
const FIELDS = [
  ['the test chip at 20 µm', scenario('eucentric'), 'electron', { horizontal_field_width: 2e-5 }, { found: true }],
  ['the chip at 20 µm with an astigmatic probe', scenario('eucentric', 2), 'electron', { horizontal_field_width: 2e-5 },
    { notice: TWO_TOPS }],
  ['a bare grid bar at 20 µm', scenario('lamella'), 'electron', { horizontal_field_width: 2e-5 }, { notice: NO_DETAIL }],
  ['a sputter-coated grid at 80 µm', recording('sputter-coated-grid'), 'electron', {}, { found: true }],
  ['the ion view of a lamella\'s rough trenches at 20 µm', recording('lamella-rough'), 'ion', { horizontal_field_width: 2e-5 },
    { found: true }],
  // The sharpest plane of a polished lamella's field (its slab and the trench walls round it) lies
  // a few micrometres off the centre point's height, a little beyond a quarter step at 2 kV.
  ['a polished lamella at 2 kV', recording('lamella-polished'), 'electron', { voltage: 2000 }, { found: true, within: 0.35 }],
];

test('auto focus sets the working distance on a clear peak and keeps it, saying why, without one', async () => {
  const outcomes = [];
  for (const [field, start, beam, settings, expected] of FIELDS) {
    await start();
    if (Object.keys(settings).length > 0) await call(client, 'set_beam', { beam, ...settings });
    await call(client, 'fast_forward');
    const column = (await call(client, 'get_state'))[beam];
    const result = await client.callTool({ name: 'auto_focus', arguments: { beam } }, undefined, { timeout: 240000 });
    assert.equal(result.isError, false, `${field}: ${text(result)}`);
    const after = (await call(client, 'get_state'))[beam];
    const step = depthStep(column);
    const off = (after.working_distance - column.sample_distance) / step;
    outcomes.push(`${field}: ${off.toFixed(2)} steps of ${(step * 1e6).toFixed(1)} µm, ${result.structuredContent.notice ?? 'no notice'}`);
    if (expected.found) {
      assert.equal(result.structuredContent.notice, null, field);
      assert.ok(Math.abs(off) <= (expected.within ?? 0.25), `${field}: ${off.toFixed(2)} depth steps from the sample`);
    } else {
      assert.equal(result.structuredContent.notice, expected.notice, field);
      assert.equal(after.working_distance, column.working_distance, `${field}: the working distance moved`);
      // Far enough out that setting the search's best would have been wrong.
      assert.ok(Math.abs(column.working_distance - column.sample_distance) > step, field);
    }
  }
  console.log(outcomes.join('\n'));
});
