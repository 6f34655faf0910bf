// What the page benchmarks share: their options, one korvel-server on loopback, a command as the
// page sends it, the server's processor time, and the stage step that makes the next frame cold.

import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');

// `--name value` from the command line, or `fallback`.
export function optionValue(name, fallback, args = process.argv.slice(2)) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// Processor time (user and system) of one process so far, in ms.
export function processorMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / ticksPerSecond;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const agent = new http.Agent({ keepAlive: true, maxSockets: 2 });

// One command as the page sends it: the reply's bytes, or an error with the status. `via`: the
// connections to send it on (a keep-alive agent of two sockets unless a caller gives its own).
export function command(port, name, args, { via = agent } = {}) {
  const body = JSON.stringify(args);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: `/cmd/${name}`, method: 'POST', agent: via,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        const data = Buffer.concat(chunks);
        if (res.statusCode === 200) resolve(data);
        else reject(new Error(`${name}: ${res.statusCode} ${data.toString().slice(0, 200)}`));
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The status of a GET of `urlPath`; 0 when nothing answers.
export function status(port, urlPath) {
  return new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port, path: urlPath }, (res) => {
      res.resume();
      resolve(res.statusCode);
    }).on('error', () => resolve(0));
  });
}

// `program` serving on `port` (gRPC on port + 1000) from a throw-away home; processor renderer
// unless KORVEL_RENDERER says otherwise.
// `portOption` names the caller's option for the port in the message when it is taken.
export async function startServer(program, port, { portOption = '--port', prefix = 'korvel-page-bench-' } = {}) {
  // Another program answering on the port would be measured in this one's place.
  if ((await status(port, '/healthz')) !== 0) throw new Error(`port ${port} is taken: choose another ${portOption}`);
  const home = mkdtempSync(path.join(tmpdir(), prefix));
  const child = spawn(program, ['--http', `127.0.0.1:${port}`, '--grpc', `127.0.0.1:${port + 1000}`,
    '--data-dir', path.join(home, 'data')], {
    env: { ...process.env, HOME: home, KORVEL_RENDERER: process.env.KORVEL_RENDERER ?? 'cpu' },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const start = Date.now();
  while ((await status(port, '/readyz')) !== 200) {
    if (Date.now() - start > 120000 || child.exitCode !== null) throw new Error(`server on ${port} not ready`);
    await sleep(50);
  }
  return { child, port, home };
}

export const operate = (port, op) => command(port, 'operate', { op });

// The stage 1 µm along x and back, both moves run to rest: the next frame is traced anew at the
// same pose.
export async function stepAndBack(port) {
  for (const x of [1e-6, -1e-6]) {
    await operate(port, { op: 'move_stage', relative: true, x });
    await operate(port, { op: 'fast_forward', which: [] });
  }
}

export const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
