#!/usr/bin/env node
// What korvel-server costs: starts it on loopback with a throw-away HOME and data folder, then
// reports
//   ready      milliseconds from the start of the process to the first 200 from /readyz;
//   idle       its processor use over --idle seconds with no client at all (in cores: 1.00 is
//              one core busy all the time), and its resident memory then;
//   scanning   its resident memory after --minutes of the page open in chromium with both
//              image views scanning (and at the end of every minute), and its processor use
//              meanwhile.
//
//   node scripts/server-cost.mjs [--program build/korvel-server] [--idle 60] [--minutes 10]
//
// KORVEL_RENDERER passes through (the figures in the README are taken with cpu).

import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const { chromium } = createRequire(path.join(root, 'app/web/package.json'))('playwright-core');

function options() {
  const args = process.argv.slice(2);
  const value = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
  };
  return {
    program: path.resolve(value('--program', path.join(root, 'build/korvel-server'))),
    idle: Number(value('--idle', '60')),
    minutes: Number(value('--minutes', '10')),
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// Processor ticks (user and system) and resident memory of one process.
function usage(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const rss = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return { ticks: Number(fields[11]) + Number(fields[12]), rssMiB: rss ? Number(rss[1]) / 1024 : NaN };
}

const cores = (before, after, seconds) => (after.ticks - before.ticks) / ticksPerSecond / seconds;

function status(url) {
  return new Promise((resolve) => {
    http.get(url, (res) => {
      res.resume();
      resolve(res.statusCode);
    }).on('error', () => resolve(0));
  });
}

async function start(program, home) {
  const began = Date.now();
  const env = { ...process.env, HOME: home };
  for (const name of ['KORVEL_HTTP_ADDR', 'KORVEL_GRPC_ADDR', 'KORVEL_DATA_DIR', 'KORVEL_TOKEN', 'KORVEL_TOKEN_FILE']) {
    delete env[name];
  }
  const child = spawn(program, ['--http', '127.0.0.1:0', '--grpc', '127.0.0.1:0'], {
    env,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
  const base = /^listening on (\S+)$/.exec(line)[1];
  while ((await status(new URL('/readyz', base).href)) !== 200) await sleep(2);
  return { child, base, readyMs: Date.now() - began };
}

async function main() {
  const o = options();
  const home = mkdtempSync(path.join(tmpdir(), 'korvel-cost-'));
  const { child, base, readyMs } = await start(o.program, home);
  try {
    console.log(`ready      ${readyMs} ms after the start`);
    await sleep(2000);
    const idleStart = usage(child.pid);
    await sleep(o.idle * 1000);
    const idleEnd = usage(child.pid);
    console.log(`idle       ${cores(idleStart, idleEnd, o.idle).toFixed(4)} cores over ${o.idle} s; ` +
      `RSS ${idleEnd.rssMiB.toFixed(1)} MiB`);

    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    await page.goto(base);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 120000 });
    const scanStart = usage(child.pid);
    const framesStart = await page.evaluate(() => [window.korvel.views.sem.frames, window.korvel.views.fib.frames]);
    // Memory each minute: a leak shows as steady growth, caches as a plateau.
    const perMinute = [];
    for (let m = 0; m < o.minutes; ++m) {
      await sleep(60000);
      perMinute.push(usage(child.pid).rssMiB.toFixed(0));
    }
    const scanEnd = usage(child.pid);
    const framesEnd = await page.evaluate(() => [window.korvel.views.sem.frames, window.korvel.views.fib.frames]);
    await browser.close();
    console.log(`scanning   ${o.minutes} min, SEM ${framesEnd[0] - framesStart[0]} and FIB ` +
      `${framesEnd[1] - framesStart[1]} frames: ${cores(scanStart, scanEnd, o.minutes * 60).toFixed(2)} cores; ` +
      `RSS ${scanEnd.rssMiB.toFixed(1)} MiB (each minute: ${perMinute.join(', ')} MiB)`);
    await sleep(5000);
    console.log(`afterwards RSS ${usage(child.pid).rssMiB.toFixed(1)} MiB`);
  } finally {
    child.kill('SIGTERM');
    await new Promise((resolve) => child.once('exit', resolve));
    rmSync(home, { recursive: true, force: true });
  }
}

await main();
