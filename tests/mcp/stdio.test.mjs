// The agents' door on standard input and output (korvel-server --mcp-stdio), driven by the
// official TypeScript SDK's client: the tools of each tier set, the tier refusals, a stage move's
// diff and a grab's PNG, and an output that carries nothing but JSON-RPC.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { checkPng, checkStageMove, connectStdio, serverEnv, serverPath, STOPS, text, TIERS, toolNames } from './support.mjs';

// --agent-tiers as given (or the variable), and the tools then listed.
const TIER_SETS = [
  [undefined, [...TIERS.observe, ...TIERS.imaging, ...TIERS.motion, ...STOPS]],
  ['observe', TIERS.observe],
  ['observe,motion', [...TIERS.observe, ...TIERS.motion, ...STOPS]],
  ['motion,destructive', [...TIERS.observe, ...TIERS.motion, ...TIERS.destructive, ...STOPS]],
];

test('each tier set lists its tools; the stops sit in the lowest acting tier armed', async () => {
  for (const [tiers, expected] of TIER_SETS) {
    // The variable stands in for the option.
    const agent = await connectStdio({ env: tiers ? { KORVEL_AGENT_TIERS: tiers } : {} });
    try {
      assert.deepEqual(await toolNames(agent.client), [...expected].sort(), tiers);
      const { tools } = await agent.client.listTools();
      const stop = tools.find((tool) => tool.name === 'stop_stage');
      if (stop) assert.equal(stop._meta['korvel/tier'], tiers === undefined ? 'imaging' : 'motion', tiers);
      assert.deepEqual(agent.errors, []);
    } finally {
      await agent.close();
    }
  }
});

test('a tool outside the armed tiers is refused with its tier named', async () => {
  const cases = [
    ['observe,imaging,motion', 'start_patterning', /start_patterning is in the destructive tier, which is not armed \(armed: observe,imaging,motion\)/],
    ['observe', 'move_stage', /move_stage is in the motion tier, which is not armed \(armed: observe\)/],
    ['observe', 'stop_stage', /stop_stage is in the lowest acting tier armed, and no acting tier is armed/],
  ];
  for (const [tiers, name, why] of cases) {
    const agent = await connectStdio({ tiers });
    try {
      const result = await agent.client.callTool({ name, arguments: {} });
      assert.equal(result.isError, true, name);
      assert.match(text(result), why);
    } finally {
      await agent.close();
    }
  }
});

test('a stage move and a grab over standard input and output', async () => {
  const agent = await connectStdio();
  try {
    await checkStageMove(assert, agent.client);
    await checkPng(assert, agent.client);
    assert.deepEqual(agent.errors, []);
  } finally {
    await agent.close();
  }
});

test('standard output carries nothing but JSON-RPC; the logs go to standard error', async () => {
  const home = mkdtempSync(path.join(tmpdir(), 'korvel-mcp-'));
  try {
    const child = spawn(serverPath, ['--mcp-stdio'], { env: serverEnv(home), stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.stderr.on('data', (chunk) => (err += chunk));
    const requests = [
      { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 't', version: '1' } } },
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', id: 2, method: 'tools/list' },
      { jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'move_stage', arguments: { x: 1e-4 } } },
      { jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 'grab_image', arguments: { beam: 'ion', width: 32, height: 32 } } },
      { jsonrpc: '2.0', id: 5, method: 'tools/call', params: { name: 'vent', arguments: {} } },
      { jsonrpc: '2.0', id: 6, method: 'ping' },
    ];
    child.stdin.end(requests.map((r) => JSON.stringify(r)).join('\n') + '\n');
    const code = await new Promise((resolve) => child.once('exit', resolve));
    assert.equal(code, 0, err);
    const lines = out.split('\n');
    assert.equal(lines.pop(), '');
    const messages = lines.map((line) => JSON.parse(line));
    assert.deepEqual(messages.map((m) => m.id).sort(), [1, 2, 3, 4, 5, 6]);
    for (const m of messages) assert.equal(m.jsonrpc, '2.0');
    assert.match(err, /MCP on standard input and output; agent tiers observe,imaging,motion/);
    assert.doesNotMatch(err, /listening on/);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
