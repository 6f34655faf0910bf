// Shared by the MCP tests: the official TypeScript SDK's client (from app/web's packages) against
// korvel-server, over Streamable HTTP at /mcp and over standard input and output.
//
//   const server = await startServer({ tiers: 'observe,imaging,motion,destructive' });
//   const client = await connectHttp(server.url);        // or connectStdio({ tiers })
//   const result = await client.callTool({ name: 'get_state', arguments: {} });
//   await client.close(); await server.stop();

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';

const webDir = process.env.KORVEL_WEB_DIR;
export const serverPath = process.env.KORVEL_SERVER;
if (!webDir || !serverPath) throw new Error('KORVEL_WEB_DIR and KORVEL_SERVER must be set (ctest sets them)');

const sdk = (file) =>
  import(pathToFileURL(path.join(webDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm', file)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

// The environment of a server: a throw-away HOME, none of the caller's korvel settings.
export function serverEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, KORVEL_RENDERER: 'cpu', ...extra };
  for (const name of ['KORVEL_GRPC_ADDR', 'KORVEL_HTTP_ADDR', 'KORVEL_DATA_DIR', 'KORVEL_TOKEN_FILE',
    'KORVEL_VIEWER_TOKEN_FILE', 'KORVEL_AGENT_TIERS']) {
    if (!(name in extra)) delete env[name];
  }
  return env;
}

// korvel-server on loopback, both doors on ports of their own (another server on the machine may
// hold the default gRPC port); `tiers` for --agent-tiers, `env` for tokens.
export function startServer({ tiers, env = {} } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), 'korvel-mcp-'));
  const grpc = 'KORVEL_GRPC_ADDR' in env ? [] : ['--grpc', '127.0.0.1:0'];
  const args = ['--http', '127.0.0.1:0', ...grpc, ...(tiers ? ['--agent-tiers', tiers] : [])];
  const child = spawn(serverPath, args, { env: serverEnv(home, env), stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('korvel-server did not start')), 60000);
    child.once('exit', (code) => reject(new Error(`korvel-server exited with ${code}`)));
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      const match = /^listening on (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(line);
      if (!match) return reject(new Error(`unexpected first line: ${line}`));
      resolve({ url: match[1], home, stop: () => stop(child, home) });
    });
  });
}

function stop(child, home) {
  return new Promise((resolve) => {
    const done = () => {
      rmSync(home, { recursive: true, force: true });
      resolve();
    };
    if (child.exitCode !== null || child.signalCode !== null) return done();
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.once('exit', () => {
      clearTimeout(timer);
      done();
    });
    child.kill('SIGTERM');
  });
}

const clientInfo = { name: 'korvel-tests', version: '1.0.0' };

// The SDK's client over Streamable HTTP; `token` goes as a bearer token.
export async function connectHttp(baseUrl, { token } = {}) {
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  const transport = new StreamableHTTPClientTransport(new URL('/mcp', baseUrl), { requestInit: { headers } });
  const client = new Client(clientInfo);
  await client.connect(transport);
  return client;
}

// The SDK's client over standard input and output of a korvel-server --mcp-stdio of its own.
// `errors` collects what the transport could not read (anything on standard output that is no
// JSON-RPC message).
export async function connectStdio({ tiers, env = {} } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), 'korvel-mcp-'));
  const transport = new StdioClientTransport({
    command: serverPath,
    args: ['--mcp-stdio', ...(tiers ? ['--agent-tiers', tiers] : [])],
    env: serverEnv(home, env),
    stderr: 'ignore',
  });
  const errors = [];
  const client = new Client(clientInfo);
  client.onerror = (error) => errors.push(error);
  await client.connect(transport);
  return {
    client,
    errors,
    async close() {
      await client.close();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// The names of the tools a client is offered, sorted.
export async function toolNames(client) {
  const { tools } = await client.listTools();
  return tools.map((tool) => tool.name).sort();
}

// The tools of each tier as the server lists them (stops aside: they sit in the lowest acting
// tier armed).
export const TIERS = {
  observe: ['estimate_patterns', 'get_state', 'grab_image', 'score', 'thinnest', 'training_status'],
  imaging: ['auto_contrast_brightness', 'auto_focus', 'auto_stigmator', 'set_beam', 'set_detector', 'set_scan'],
  motion: ['fast_forward', 'home_stage', 'link_z', 'move_stage', 'needle_insert', 'needle_move', 'needle_retract',
    'needle_rotate', 'reset'],
  destructive: ['lift_out', 'place_down', 'pump', 'set_gas', 'sputter_coat', 'start_patterning', 'vent'],
};
export const STOPS = ['needle_stop', 'stop_patterning', 'stop_stage'];

// The text of a result's first text item.
export function text(result) {
  return result.content.find((item) => item.type === 'text')?.text ?? '';
}

// The structured content of a call that must succeed.
export async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) throw new Error(`${name} failed: ${text(result)}`);
  return result.structuredContent;
}

// The diff entry of `member`, or undefined.
export function changed(diff, member) {
  return diff.find((entry) => entry.member === member);
}

// A relative stage move: its diff holds the target before and after, the stage starts moving,
// and it made the next recording entry; fast_forward ends it where it was sent.
export async function checkStageMove(assert, client) {
  const before = await call(client, 'get_state');
  const moved = await call(client, 'move_stage', { x: 1e-4, relative: true });
  const target = changed(moved.diff, 'stage_target.x');
  assert.ok(target, JSON.stringify(moved.diff));
  assert.equal(target.before, before.stage_target.x);
  assert.ok(Math.abs(target.after - (before.stage_target.x + 1e-4)) < 1e-12);
  assert.deepEqual(changed(moved.diff, 'moving'), { member: 'moving', before: false, after: true });
  assert.equal(typeof moved.recording_index, 'number');
  const ended = await call(client, 'fast_forward', { which: ['stage'] });
  // A move that ended already by itself leaves nothing to fast-forward, and nothing is recorded.
  assert.ok([null, moved.recording_index + 1].includes(ended.recording_index), `${ended.recording_index}`);
  assert.ok(Math.abs((await call(client, 'get_state')).stage.x - target.after) < 1e-12);
}

// A grab: one image item whose bytes are a PNG of the size asked for, and the scan settings
// with the pixel size of the field across the width.
export async function checkPng(assert, client) {
  const result = await client.callTool({ name: 'grab_image', arguments: { beam: 'electron', width: 64, height: 48 } });
  assert.equal(result.isError, false, text(result));
  const images = result.content.filter((item) => item.type === 'image');
  assert.equal(images.length, 1);
  assert.equal(images[0].mimeType, 'image/png');
  const png = Buffer.from(images[0].data, 'base64');
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(png.toString('latin1', 12, 16), 'IHDR');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [64, 48]);
  const { structuredContent: image } = result;
  assert.equal(image.beam, 'electron');
  assert.ok(Math.abs(image.pixel_size - image.scan.horizontal_field_width / 64) < 1e-15);
}
