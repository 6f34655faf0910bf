#!/usr/bin/env node
// What a cold frame costs through the page host, the whole path a page's grab takes: the
// request, the render, the image reply's encoding and the reply read to its last byte. Starts
// one korvel-server on loopback (processor renderer unless KORVEL_RENDERER says otherwise),
// optionally restores a kept recording to its last entry, and then, for each beam, takes
// --frames cold frames: before each, the stage steps 1 µm along x and back (both moves run to
// rest), so that the frame is traced anew at the same pose; each grab is timed alone. Reports
// per beam the median, the fastest and the slowest frame (ms), the server's processor time per
// frame (`cpu`, ms, its median: other load on the machine disturbs it less than the wall time)
// and, beside them, the goal of a fresh frame (`target`, 80 ms at 768 x 512) and whether the
// median meets it.
//
//   node bench/page_frame.mjs [--program build/korvel-server] [--frames 15] [--width 768]
//                             [--height 512] [--recording NAME] [--port 22000]
//
// NAME is a recording in tests/fixtures/recordings (without .json). The machine should be
// otherwise idle: other work on it shows up in the figures. Pin it as every bench here
// (taskset -c 2-7 node bench/page_frame.mjs).

import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const kTargetMs = 80;

function options() {
  const args = process.argv.slice(2);
  const value = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
  };
  return {
    program: path.resolve(value('--program', path.join(root, 'build/korvel-server'))),
    frames: Number(value('--frames', '15')),
    width: Number(value('--width', '768')),
    height: Number(value('--height', '512')),
    recording: value('--recording', null),
    port: Number(value('--port', '22000')),
  };
}

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// Processor time (user and system) of one process so far, in ms.
function processorMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / ticksPerSecond;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const agent = new http.Agent({ keepAlive: true, maxSockets: 2 });

// One command as the page sends it: the reply's bytes, or an error with the status.
function command(port, name, args) {
  const body = JSON.stringify(args);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: `/cmd/${name}`, method: 'POST', agent,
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

function status(port, urlPath) {
  return new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port, path: urlPath }, (res) => {
      res.resume();
      resolve(res.statusCode);
    }).on('error', () => resolve(0));
  });
}

async function startServer(program, port) {
  if ((await status(port, '/healthz')) !== 0) throw new Error(`port ${port} is taken: choose another --port`);
  const home = mkdtempSync(path.join(tmpdir(), 'korvel-page-frame-'));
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
  return { child, home };
}

const operate = (port, op) => command(port, 'operate', { op });

async function stepAndBack(port) {
  for (const x of [1e-6, -1e-6]) {
    await operate(port, { op: 'move_stage', relative: true, x });
    await operate(port, { op: 'fast_forward', which: [] });
  }
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

async function coldFrames(port, pid, o, beam) {
  const request = { beam, width: o.width, height: o.height, dwell_time: null };
  await command(port, 'grab_preview', { request });
  const times = [];
  const cpu = [];
  for (let k = 0; k < o.frames; k += 1) {
    await stepAndBack(port);
    const cpuStart = processorMs(pid);
    const start = process.hrtime.bigint();
    const reply = await command(port, 'grab_preview', { request });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    cpu.push(processorMs(pid) - cpuStart);
    if (reply.length < o.width * o.height) throw new Error('short image reply');
  }
  return { median: median(times), fastest: Math.min(...times), slowest: Math.max(...times), cpu: median(cpu) };
}

async function main() {
  const o = options();
  const server = await startServer(o.program, o.port);
  try {
    if (o.recording) {
      const file = path.join(root, 'tests/fixtures/recordings', `${o.recording}.json`);
      const recording = JSON.parse(readFileSync(file, 'utf8'));
      await command(o.port, 'restore', { recording, upto: recording.ops.length });
    }
    const what = o.recording ?? 'fresh';
    console.log(`${what}, ${o.width} x ${o.height}, ${o.frames} cold frames a beam`);
    for (const beam of ['electron', 'ion']) {
      const r = await coldFrames(o.port, server.child.pid, o, beam);
      const within = r.median <= kTargetMs ? 1 : 0;
      console.log(`${beam.padEnd(8)} median ${r.median.toFixed(1)} ms  fastest ${r.fastest.toFixed(1)}  ` +
        `slowest ${r.slowest.toFixed(1)}  cpu ${r.cpu.toFixed(0)}  target ${kTargetMs}  within ${within}`);
    }
  } finally {
    server.child.kill('SIGTERM');
    await new Promise((resolve) => (server.child.exitCode !== null ? resolve() : server.child.once('exit', resolve)));
    rmSync(server.home, { recursive: true, force: true });
  }
}

await main();
