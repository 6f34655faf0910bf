// The agents' door over Streamable HTTP (/mcp on korvel-server), driven by the official TypeScript
// SDK's client: every tool armed for the full token, the observe tier only for the viewer's, each
// tool once on its main path and once refused, a stage move's diff, a grab's PNG, a seeded reset,
// and the protocol's own answers (405, 202, 400, the JSON-RPC errors) seen on the wire.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  call, changed, checkPng, checkStageMove, connectHttp, startServer, STOPS, text, TIERS, toolNames,
} from './support.mjs';

const TOKEN = 'mcp-test-full-token-5b7d';
const VIEWER = 'mcp-test-viewer-token-0c3e';
const ALL = Object.values(TIERS).flat().concat(STOPS).sort();

let server;
let client;

before(async () => {
  server = await startServer({
    tiers: 'observe,imaging,motion,destructive',
    env: { KORVEL_TOKEN: TOKEN, KORVEL_VIEWER_TOKEN: VIEWER },
  });
  client = await connectHttp(server.url, { token: TOKEN });
});

after(async () => {
  await client?.close();
  await server?.stop();
});

// A page command, as the page sends it.
async function command(name, args) {
  const response = await fetch(new URL(`/cmd/${name}`, server.url), {
    method: 'POST',
    headers: { Authorization: `Bearer ${TOKEN}` },
    body: JSON.stringify(args),
  });
  assert.equal(response.status, 200, await response.clone().text());
  return response.json();
}

test('every tier armed: every tool, each with its schemas and its tier', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name).sort(), ALL);
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, 'object', tool.name);
    assert.equal(tool.outputSchema.type, 'object', tool.name);
    assert.ok(tool.description.length > 20, tool.name);
    const tier = tool._meta['korvel/tier'];
    if (STOPS.includes(tool.name)) assert.equal(tier, 'imaging', tool.name);
    else assert.ok(TIERS[tier].includes(tool.name), `${tool.name} in ${tier}`);
    assert.equal(tool.annotations.readOnlyHint, tier === 'observe', tool.name);
  }
});

test('the viewer token is served the observe tools; an acting call is refused naming its tier', async () => {
  const viewer = await connectHttp(server.url, { token: VIEWER });
  try {
    assert.deepEqual(await toolNames(viewer), TIERS.observe);
    const state = await call(viewer, 'get_state');
    assert.equal(typeof state.stage.x, 'number');
    for (const [name, tier] of [['move_stage', 'motion'], ['stop_stage', 'imaging'], ['vent', 'destructive']]) {
      const refused = await viewer.callTool({ name, arguments: {} });
      assert.equal(refused.isError, true, name);
      assert.match(text(refused), new RegExp(`${name} is in the ${tier} tier; the viewer token is served the observe tier only`));
    }
  } finally {
    await viewer.close();
  }
});

test('a stage move answers with its diff and its recording entry', async () => {
  await checkStageMove(assert, client);
});

test('grab_image answers with a PNG and the scan settings', async () => {
  await checkPng(assert, client);
});

test('a reset with a seed starts the same episode again; another seed another one', async () => {
  const start = async (seed) => {
    const reset = await call(client, 'reset', { scenario: 'eucentric', seed, difficulty: 2 });
    assert.equal(typeof reset.recording_index, 'number');
    const { ops } = await command('recording_current', {});
    assert.equal(reset.recording_index, ops.length - 1);
    return { ops, state: await call(client, 'get_state') };
  };
  const first = await start(42);
  await call(client, 'move_stage', { x: 2e-4, relative: true });
  await call(client, 'fast_forward');
  const again = await start(42);
  assert.deepEqual(again.ops, first.ops);
  // The stage creeps after a move when the faults say so, and what the columns see with it; the
  // columns' settings, their faults and the machine stand still.
  assert.deepEqual(again.state.machine, first.state.machine);
  for (const beam of ['electron', 'ion']) {
    for (const key of ['voltage', 'current', 'working_distance', 'horizontal_field_width', 'stigmator', 'image_offset']) {
      assert.deepEqual(again.state[beam][key], first.state[beam][key], `${beam}.${key}`);
    }
  }
  const other = await start(43);
  assert.notDeepEqual(other.ops, first.ops);
  const score = await call(client, 'score');
  assert.equal(score.running, true);
  assert.equal(score.scenario, 'eucentric');
  assert.ok(score.max > 0 && score.checks_total > 0);
  // An exam: the status withholds the hints as the simulator does, and carries the time limit.
  await call(client, 'reset', { scenario: 'eucentric', exam: true });
  const { status } = await call(client, 'training_status');
  assert.deepEqual(status.info.hints, []);
  assert.ok(status.exam.time_limit > 0);
  await command('training_stop', {});
});

// Each tool on its main path, then refused: by an argument it does not take, or by the
// simulator's own check, whose text comes through unchanged.
const pattern = { shape: 'rectangle', centre: [0, 0], size: [2e-6, 1e-6], depth: 1e-7 };
// The needle goes in only with Z linked, which needs the electron column focused first.
const focus = async () => ({ beam: 'electron', working_distance: (await call(client, 'get_state')).electron.sample_distance });
// The chamber is vented only with the cold stage warm: its heat exchanger out of the dewar (no
// tool of the agents'; the page's command does it).
const warm = async () => {
  await command('operate', { op: { op: 'set_cryo', update: { heat_exchanger_in: false } } });
  await call(client, 'fast_forward');
  return {};
};
const CALLS = [
  ['reset', { scenario: 'eucentric' }, { scenario: 'no-such-scenario' }, /unknown variant `no-such-scenario`/],
  ['get_state', {}, { verbose: true }, /takes no argument `verbose`/],
  ['grab_image', { beam: 'ion', width: 32, height: 32 }, { beam: 'ion', width: 8, height: 8 }, /width/],
  ['estimate_patterns', { patterns: [pattern] }, { patterns: [{ ...pattern, shape: 'hexagon' }] }, /hexagon/],
  ['training_status', {}, { id: 'x' }, /takes no argument `id`/],
  ['thinnest', {}, { at: 1 }, /takes no argument `at`/],
  ['score', {}, { x: 1 }, /takes no argument `x`/],
  ['set_beam', { beam: 'electron', horizontal_field_width: 5e-5 }, { beam: 'electron', voltage: -1 }, /voltage/],
  ['set_detector', { beam: 'electron', contrast: 0.55 }, { beam: 'electron', detector: 'eds' }, /eds/],
  ['set_scan', { beam: 'electron', dwell_time: 1e-7, resolution: [192, 128] }, { beam: 'gamma' }, /gamma/],
  ['set_beam', focus, { beam: 'electron', voltage: -1 }, /voltage/],
  ['auto_contrast_brightness', { beam: 'electron' }, {}, /needs the argument `beam`/],
  ['auto_focus', { beam: 'electron' }, { beam: 'electron', range: 1e-4 }, /takes no argument `range`/],
  ['auto_stigmator', { beam: 'electron' }, { beam: 'neutron' }, /neutron/],
  ['move_stage', { y: 5e-5, relative: true }, { x: 'left' }, /invalid args/],
  ['stop_stage', {}, { now: true }, /takes no argument `now`/],
  ['link_z', {}, { wd: 0.004 }, /takes no argument `wd`/],
  ['home_stage', {}, { axis: 'x' }, /takes no argument `axis`/],
  ['needle_insert', {}, { depth: 1 }, /takes no argument `depth`/],
  ['fast_forward', {}, { which: ['lunch'] }, /lunch/],
  ['needle_move', { z: 1e-5, relative: true }, { z: 'up' }, /invalid args/],
  ['needle_rotate', { rotation: 0.1 }, {}, /needs the argument `rotation`/],
  ['needle_stop', {}, { hard: true }, /takes no argument `hard`/],
  ['needle_retract', {}, { fast: true }, /takes no argument `fast`/],
  ['set_gas', { gas: 'pt_dep', heat: true, temperature: 313.15 }, { gas: 'xenon' }, /xenon/],
  ['start_patterning', { patterns: [pattern] }, { patterns: 'mill' }, /invalid args/],
  ['stop_patterning', {}, { all: true }, /takes no argument `all`/],
  ['sputter_coat', { duration: 5, current: 0.02 }, { duration: 5 }, /needs the argument `current`/],
  ['vent', warm, { fast: true }, /takes no argument `fast`/],
  ['pump', {}, { fast: true }, /takes no argument `fast`/],
  // Their main paths need a cut piece at the needle: the test below.
  ['lift_out', null, { weld: 1 }, /takes no argument `weld`/],
  ['place_down', null, {}, /./],
];

test('each tool once on its main path and once refused', async () => {
  for (const [name, main, refused, why] of CALLS) {
    if (main) {
      const args = typeof main === 'function' ? await main() : main;
      // An auto function renders frame after frame: longer than the client's minute under a sanitizer.
      const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 240000 });
      assert.equal(result.isError, false, `${name}: ${text(result)}`);
      assert.ok(result.structuredContent, name);
      // Let what it started end before the next tool.
      if (['move_stage', 'home_stage', 'needle_insert', 'needle_move', 'needle_retract', 'start_patterning',
        'set_gas', 'vent', 'pump', 'sputter_coat'].includes(name)) await call(client, 'fast_forward');
    }
    const result = await client.callTool({ name, arguments: refused });
    assert.equal(result.isError, true, `${name} was not refused`);
    assert.equal(result.structuredContent, undefined, name);
    assert.match(text(result), why, name);
  }
});

// The recording `name` restored up to its first `op`: the state just before it.
async function restoreBefore(name, op) {
  const fixture = path.join(path.dirname(new URL(import.meta.url).pathname), `../fixtures/recordings/${name}.json`);
  const recording = JSON.parse(readFileSync(fixture, 'utf8'));
  const upto = recording.ops.findIndex((entry) => entry.op.op === op);
  await command('restore', { recording, upto });
  return upto;
}

test('lift_out and place_down on their main paths, each from a lift-out restored to just before it', async () => {
  const lift = await restoreBefore('liftout-on-needle', 'lift_out');
  const lifted = await call(client, 'lift_out');
  assert.deepEqual(changed(lifted.diff, 'manipulator.carrying'), { member: 'manipulator.carrying', before: false, after: true });
  assert.equal(lifted.recording_index, lift);

  const place = await restoreBefore('liftout-done', 'place_down');
  const placed = await call(client, 'place_down');
  assert.deepEqual(changed(placed.diff, 'manipulator.carrying'), { member: 'manipulator.carrying', before: true, after: false });
  assert.equal(placed.recording_index, place);
});

test('the wire: 405 for GET, 202 for a notification, 400 and JSON-RPC errors for what is no call', async () => {
  const url = new URL('/mcp', server.url);
  const auth = { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' };
  const post = (body, headers = auth) => fetch(url, { method: 'POST', headers, body });
  const get = await fetch(url, { headers: { ...auth, Accept: 'text/event-stream' } });
  assert.equal(get.status, 405);
  assert.equal(get.headers.get('allow'), 'POST');
  const notification = await post(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
  assert.equal(notification.status, 202);
  assert.equal(await notification.text(), '');
  assert.equal((await post('{}', { 'Content-Type': 'application/json' })).status, 401);
  assert.equal((await post('{}', { ...auth, Origin: 'http://evil.example' })).status, 403);
  assert.equal((await post('{}', { ...auth, 'MCP-Protocol-Version': '1999-01-01' })).status, 400);
  const cases = [
    ['{"jsonrpc":"2.0","id":1,', 400, -32700],
    ['[{"jsonrpc":"2.0","id":1,"method":"ping"}]', 400, -32600],
    ['{"id":1,"method":"ping"}', 400, -32600],
    ['{"jsonrpc":"2.0","id":1,"method":"resources/list"}', 200, -32601],
    ['{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"warp_drive"}}', 200, -32602],
    ['{"jsonrpc":"2.0","id":1,"method":"tools/call","params":[]}', 200, -32602],
  ];
  for (const [body, status, code] of cases) {
    const response = await post(body);
    assert.equal(response.status, status, body);
    assert.equal((await response.json()).error.code, code, body);
  }
  const ping = await (await post('{"jsonrpc":"2.0","id":"p-1","method":"ping"}')).json();
  assert.deepEqual(ping, { jsonrpc: '2.0', id: 'p-1', result: {} });
});
