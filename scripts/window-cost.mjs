#!/usr/bin/env node
// What the desktop window costs the processor: starts the real program in a virtual display
// (Xvfb) with a throw-away HOME, lets the page settle, then measures the processor time of the
// program and of its web processes over three windows of 30 s:
//   scanning  both image views scanning at the default settings (the chamber view idle);
//   stopped   both scans stopped over the remote-control service (SetBeam blanked);
//   idle      the same, the next 30 s: nothing should be left running.
// Figures are in cores (1.00 = one core busy all the time).
//
//   node scripts/window-cost.mjs [--program build/korvel] [--seconds 30] [--settle 20]
//                                [--shot DIR]
//
// Extra environment (for example WEBKIT_DISABLE_COMPOSITING_MODE=1, KORVEL_WINDOW_ACCELERATION)
// passes through to the program. --shot saves a picture of the screen after each window.

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');

function options() {
  const args = process.argv.slice(2);
  const value = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
  };
  return {
    program: path.resolve(value('--program', path.join(root, 'build/korvel'))),
    seconds: Number(value('--seconds', '30')),
    settle: Number(value('--settle', '20')),
    shot: value('--shot', null),
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// ---- Processes ----

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = text.lastIndexOf(')');
    const name = text.slice(text.indexOf('(') + 1, close);
    const fields = text.slice(close + 2).split(' ');
    // After the name: state ppid ... utime (14th field overall) stime (15th).
    return { pid: Number(pid), name, ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;
  }
}

// The program and every process below it, with their processor ticks so far.
function family(pid) {
  const all = readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(stat).filter(Boolean);
  const members = [];
  const wanted = new Set([pid]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const p of all) {
      if (!wanted.has(p.pid) && wanted.has(p.ppid)) {
        wanted.add(p.pid);
        grew = true;
      }
    }
  }
  for (const p of all) if (wanted.has(p.pid)) members.push(p);
  return members;
}

const role = (p, program) => {
  if (p.pid === program) return 'program';
  if (/WebKitWeb/i.test(p.name)) return 'web';
  if (/Network/i.test(p.name)) return 'network';
  return 'other';
};

async function measure(program, seconds) {
  const before = new Map(family(program).map((p) => [p.pid, p.ticks]));
  await sleep(seconds * 1000);
  const sums = { program: 0, web: 0, network: 0, other: 0 };
  for (const p of family(program)) sums[role(p, program)] += p.ticks - (before.get(p.pid) ?? 0);
  for (const k of Object.keys(sums)) sums[k] /= ticksPerSecond * seconds;
  return sums;
}

// ---- The remote-control service, spoken directly over HTTP/2 ----

// SetBeamRequest { beam = 1 (enum); blanked = 10 (bool) }, as protobuf bytes.
const setBlanked = (beam, blanked) => Buffer.from([0x08, beam, 0x50, blanked ? 1 : 0]);

function call(address, method, message) {
  return new Promise((resolve, reject) => {
    const client = http2.connect(`http://${address}`);
    client.on('error', reject);
    const frame = Buffer.alloc(5 + message.length);
    frame.writeUInt32BE(message.length, 1);
    message.copy(frame, 5);
    const request = client.request({
      ':method': 'POST', ':path': `/korvel.v1.Microscope/${method}`, 'content-type': 'application/grpc', te: 'trailers',
    });
    let status = null;
    request.on('trailers', (t) => (status = t['grpc-status']));
    request.on('response', (h) => (status = h['grpc-status'] ?? status));
    request.on('data', () => {});
    request.on('end', () => {
      client.close();
      if (status === '0') resolve();
      else reject(new Error(`${method}: grpc-status ${status}`));
    });
    request.on('error', reject);
    request.end(frame);
  });
}

async function waitForService(address, ms) {
  const until = Date.now() + ms;
  for (;;) {
    try {
      return await call(address, 'GetState', Buffer.alloc(0));
    } catch (error) {
      if (Date.now() > until) throw error;
      await sleep(500);
    }
  }
}

// ---- Display and program ----

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  return new Promise((resolve, reject) => {
    xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
    readline.createInterface({ input: xvfb.stdout }).once('line', (n) => resolve({ xvfb, display: `:${n.trim()}` }));
  });
}

function screenshot(dir, display, name) {
  if (!dir) return;
  const file = path.join(dir, `window-cost-${name}.png`);
  execFileSync('import', ['-display', display, '-window', 'root', file]);
  console.log(`  picture: ${file}`);
}

const cores = (v) => v.toFixed(2).padStart(6);

async function main() {
  const opt = options();
  const { xvfb, display } = await startXvfb();
  const home = mkdtempSync(path.join(tmpdir(), 'korvel-cost-'));
  const address = `127.0.0.1:${await freePort()}`;
  const env = { ...process.env, DISPLAY: display, HOME: home, KORVEL_GRPC_ADDR: address };
  for (const k of ['XDG_DATA_HOME', 'XDG_CACHE_HOME', 'WAYLAND_DISPLAY']) delete env[k];
  const program = spawn(opt.program, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  try {
    await waitForService(address, 60000);
    console.log(`program ${opt.program} (pid ${program.pid}) on ${display}; settling ${opt.settle} s`);
    await sleep(opt.settle * 1000);
    const rows = [];
    rows.push(['scanning', await measure(program.pid, opt.seconds)]);
    screenshot(opt.shot, display, 'scanning');
    await call(address, 'SetBeam', setBlanked(1, true));
    await call(address, 'SetBeam', setBlanked(2, true));
    await sleep(3000);
    rows.push(['stopped', await measure(program.pid, opt.seconds)]);
    rows.push(['idle', await measure(program.pid, opt.seconds)]);
    screenshot(opt.shot, display, 'stopped');
    console.log(`processor use over ${opt.seconds} s, in cores:`);
    console.log('  window     program     web  network   other');
    for (const [name, s] of rows) {
      console.log(`  ${name.padEnd(9)} ${cores(s.program)}  ${cores(s.web)}   ${cores(s.network)}  ${cores(s.other)}`);
    }
  } finally {
    program.kill('SIGTERM');
    await sleep(500);
    xvfb.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(`window-cost: ${error.message ?? error}`);
  process.exit(1);
});
