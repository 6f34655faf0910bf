#!/usr/bin/env node
// What slow, idle and hostile clients cost the others at korvel-server's HTTP door. Starts the
// server on loopback (with a token and a viewer token) and prints, as a Markdown table:
//
//   idle N        /healthz and a command's latency (median and worst of 5) while N connections
//                 are open and send nothing;
//   slowloris N   the same while N connections send a request head a byte at a time;
//   lockout       behind the proxy option: the share of a trainee's requests admitted with the
//                 right token while a stranger at the same proxy sends about 19 wrong tokens a
//                 second (each client named by the X-Forwarded-For entry the proxy adds);
//   viewer grabs  the trainee's 768 x 512 frames (median and p95, ms) alone, then while four
//                 viewer-token clients grab 4096 x 4096 images in a loop, then 2048 x 2048 ones
//                 (their answers counted by status: the viewer's images are capped in size and
//                 taken one at a time, so most are refused at once);
//   agent grabs   the same frames while four full-token agents at /mcp grab 2048 x 2048 images
//                 in a loop (not capped: their renders queue behind the trainee's live view).
//
//   node bench/doors.mjs [--program build/korvel-server] [--floods 70,300] [--lockout-seconds 30]
//                        [--frames 40] [--port-base 23000] [--only doors|renders]
//
// Everything goes to loopback only, is bounded in count and time, and stops by itself. The
// figures depend on the machine and what else runs on it: they are indicative.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const TOKEN = 'bench-doors-full-token-3f9a1c';
const VIEWER = 'bench-doors-viewer-token-77e2';

function options() {
  const o = { program: path.join(root, 'build/korvel-server'), floods: [70, 300], lockoutSeconds: 30, frames: 40,
    portBase: 23000, only: null };
  const args = process.argv.slice(2);
  for (let i = 0; i < args.length; i += 2) {
    const [name, value] = [args[i], args[i + 1]];
    if (name === '--program') o.program = path.resolve(value);
    else if (name === '--floods') o.floods = value.split(',').map(Number);
    else if (name === '--lockout-seconds') o.lockoutSeconds = Number(value);
    else if (name === '--frames') o.frames = Number(value);
    else if (name === '--port-base') o.portBase = Number(value);
    else if (name === '--only') o.only = value;
    else throw new Error(`unknown option ${name}`);
  }
  return o;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function startServer(o, port, extra = []) {
  const home = mkdtempSync(path.join(tmpdir(), 'korvel-doors-'));
  writeFileSync(path.join(home, 'token'), TOKEN);
  writeFileSync(path.join(home, 'viewer'), VIEWER);
  const child = spawn(o.program, ['--http', `127.0.0.1:${port}`, '--grpc', `127.0.0.1:${port + 1}`,
    '--data-dir', path.join(home, 'data'), '--token-file', path.join(home, 'token'),
    '--viewer-token-file', path.join(home, 'viewer'), ...extra], {
    env: { ...process.env, HOME: home, KORVEL_RENDERER: 'cpu' }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.resume();
  child.stderr.resume();
  for (let i = 0; i < 600; ++i) {
    if ((await request(port, 'GET', '/healthz', {}, '', 1000).catch(() => null))?.status === 200) {
      return { child, home, port };
    }
    await sleep(100);
  }
  child.kill('SIGKILL');
  throw new Error('the server did not start');
}

async function stopServer(server) {
  server.child.kill('SIGTERM');
  await new Promise((resolve) => {
    const timer = setTimeout(() => { server.child.kill('SIGKILL'); resolve(); }, 10000);
    server.child.on('exit', () => { clearTimeout(timer); resolve(); });
  });
  rmSync(server.home, { recursive: true, force: true });
}

// One request on a connection of its own: { status, ms, body }.
function request(port, method, pathname, headers, body = '', timeout = 60000) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const req = http.request({ host: '127.0.0.1', port, method, path: pathname, agent: false, timeout,
      headers: { ...headers, 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, ms: performance.now() - start,
        body: Buffer.concat(chunks) }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
    req.end(body);
  });
}

const bearer = (token) => ({ Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' });
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
};
const ms = (v) => `${v.toFixed(v < 10 ? 1 : 0)} ms`;

// Opens n connections; `drip` sends a request head a byte every 100 ms on each.
async function flood(port, n, drip) {
  const sockets = [];
  const head = `POST /cmd/grpc_status HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Length: 2\r\n\r\n{}`;
  await Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', resolve);
    s.on('error', resolve);
    s.on('data', () => {});
    sockets.push(s);
  })));
  let at = 0;
  const timer = drip ? setInterval(() => {
    for (const s of sockets) if (!s.destroyed && at < head.length) s.write(head[at]);
    at += 1;
  }, 100) : null;
  return () => {
    if (timer) clearInterval(timer);
    for (const s of sockets) s.destroy();
  };
}

async function measureDoor(port) {
  const health = [];
  const command = [];
  for (let i = 0; i < 5; ++i) {
    health.push((await request(port, 'GET', '/healthz', {}, '', 60000).catch(() => ({ ms: Infinity }))).ms);
    command.push((await request(port, 'POST', '/cmd/grpc_status', bearer(TOKEN), '{}', 60000)
      .catch(() => ({ ms: Infinity }))).ms);
    await sleep(200);
  }
  return `healthz ${ms(percentile(health, 0.5))} (worst ${ms(Math.max(...health))}), ` +
    `command ${ms(percentile(command, 0.5))} (worst ${ms(Math.max(...command))})`;
}

async function lockout(o, port) {
  const server = await startServer(o, port, ['--behind-tls-proxy']);
  try {
    const until = performance.now() + o.lockoutSeconds * 1000;
    let stop = false;
    const stranger = (async () => {
      while (!stop) {
        await request(port, 'POST', '/cmd/grpc_status', { ...bearer('wrong-wrong-wrong-wrong'),
          'X-Forwarded-For': '203.0.113.66' }, '{}').catch(() => null);
        await sleep(1000 / 19);
      }
    })();
    let admitted = 0;
    let sent = 0;
    while (performance.now() < until) {
      const r = await request(port, 'POST', '/cmd/grpc_status', { ...bearer(TOKEN),
        'X-Forwarded-For': '198.51.100.7' }, '{}').catch(() => null);
      sent += 1;
      if (r?.status === 200) admitted += 1;
      await sleep(500);
    }
    stop = true;
    await stranger;
    return `${admitted} of ${sent} of the trainee's requests admitted over ${o.lockoutSeconds} s`;
  } finally {
    await stopServer(server);
  }
}

async function frames(port, n) {
  const body = (w, h, i) => JSON.stringify({ request: { beam: 'electron', width: w, height: h,
    dwell_time: 1e-7 * (1 + (i % 7) / 100) } });
  const times = [];
  for (let i = 0; i < n; ++i) {
    const r = await request(port, 'POST', '/cmd/grab_image', bearer(TOKEN), body(768, 512, i), 300000);
    if (r.status === 200) times.push(r.ms);
  }
  return times;
}

// One large image by the viewer at the page's door, or by a full-token agent at /mcp.
function otherGrab(port, side, agent) {
  if (!agent) {
    return request(port, 'POST', '/cmd/grab_image', bearer(VIEWER),
      JSON.stringify({ request: { beam: 'electron', width: side, height: side } }), 300000);
  }
  return request(port, 'POST', '/mcp', bearer(TOKEN), JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call',
    params: { name: 'grab_image', arguments: { beam: 'electron', width: side, height: side } } }), 300000);
}

async function viewerGrabs(o, port, side, agent = false) {
  const server = await startServer(o, port);
  try {
    await frames(port, 5);
    const alone = await frames(port, o.frames);
    let stop = false;
    const statuses = {};
    const viewers = Array.from({ length: 4 }, async () => {
      while (!stop) {
        const r = await otherGrab(port, side, agent).catch(() => null);
        const key = r ? r.status : 'error';
        statuses[key] = (statuses[key] ?? 0) + 1;
        if (r && r.status !== 200) await sleep(50);
      }
    });
    await sleep(500);
    const loaded = await frames(port, o.frames);
    stop = true;
    await Promise.all(viewers);
    const line = (t) => `median ${ms(percentile(t, 0.5))}, p95 ${ms(percentile(t, 0.95))}`;
    const who = agent ? 'agents' : 'viewers';
    return [`alone: ${line(alone)}`, `with four ${who}: ${line(loaded)} (${(percentile(loaded, 0.5) /
      percentile(alone, 0.5)).toFixed(2)}x); ${who}' answers ${JSON.stringify(statuses)}`];
  } finally {
    await stopServer(server);
  }
}

async function main() {
  const o = options();
  const rows = [];
  let port = o.portBase;
  if (o.only !== 'renders') await doors(o, port, rows);
  port += 10;
  if (o.only !== 'doors') {
    for (const side of [4096, 2048]) {
      port += 10;
      const [alone, loaded] = await viewerGrabs(o, port, side);
      rows.push(['trainee 768 x 512 frames', alone]);
      rows.push([`... with four viewer grabs of ${side} x ${side}`, loaded]);
    }
    port += 10;
    const [alone, loaded] = await viewerGrabs(o, port, 2048, true);
    rows.push(['trainee 768 x 512 frames', alone]);
    rows.push(['... with four full-token agents grabbing 2048 x 2048 at /mcp', loaded]);
  }
  console.log(`program: ${o.program}\n`);
  console.log('| case | figures |\n|---|---|');
  for (const [name, text] of rows) console.log(`| ${name} | ${text} |`);
}

async function doors(o, firstPort, rows) {
  let port = firstPort;
  const server = await startServer(o, port);
  try {
    rows.push(['quiet', await measureDoor(port)]);
    for (const n of o.floods) {
      for (const drip of [false, true]) {
        const end = await flood(port, n, drip);
        await sleep(500);
        rows.push([`${drip ? 'slowloris' : 'idle'} ${n}`, await measureDoor(port)]);
        end();
        await sleep(2500);
      }
    }
  } finally {
    await stopServer(server);
  }
  port += 10;
  rows.push(['lockout behind the proxy option', await lockout(o, port)]);
}

await main();
