#!/usr/bin/env node
// What one trainee of a class costs: runs 1, 2, 4 and 8 korvel-server processes at once on
// loopback, each with one trainee replaying a session at real pace (bench/class_sessions: a
// eucentric run, a lamella run, idling) while both live views scan as the page does, and reports
// per trainee
//   cpu       processor seconds per minute of the server (user + system);
//   rss       its resident memory at the end (MiB);
//   frame     latency of a grab_image, p50 and p95 over both views (ms);
//   state     latency of the page's get_state poll, p95 (ms).
// The trainees talk to their servers as the page does, over HTTP: each view grabs a frame the
// size of a 640x480 view, again at once while the stage moves or the beam mills, else once the
// page has painted it (a frame whose scan takes longer than 0.15 s is built up over its scan
// time, 0.157 s at the default 1536 x 1024 and 100 ns) and 250 ms more; the state poll runs
// every 200 ms.
//
//   node bench/class_cost.mjs [--program build/korvel-server] [--counts 1,2,4,8]
//                             [--warmup 20] [--duration 120] [--sessions eucentric,idle,lamella]
//                             [--frame-limit 1000] [--state-limit 100] [--port-base 21000]
//                             [--json FILE]
// --duration is the measured time per count, in seconds (or with a unit: 90s, 2m); --seconds is
// the same option. Trainee i replays the i-th of the sessions (in name order), round and round.
//
// After every count it prints one line per trainee and the count's summary; at the end, the
// summary and the trainees per node as Markdown tables for deploy/README.md. A count is within
// the limits when every one of its trainees has frame p95 <= --frame-limit and get_state p95 <=
// --state-limit; the largest such count is the measured trainees per node for this machine's
// processors, and larger nodes are extrapolated from it (marked so): the node keeps one core for
// itself and the trainees share the others as they did here.
//
// The machine should be otherwise idle: other work on it shows up as latency.

import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { availableParallelism, loadavg } from 'node:os';
import path from 'node:path';

import { command as pageCommand, sleep, startServer as startPageServer } from './page_host.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');

// A duration in seconds: 90, 90s or 2m.
function seconds(text) {
  const match = /^(\d+(?:\.\d+)?)(s|m)?$/.exec(String(text).trim());
  if (!match) throw new Error(`not a duration: ${text} (seconds, or 90s, 2m)`);
  return Number(match[1]) * (match[2] === 'm' ? 60 : 1);
}

function options() {
  const args = process.argv.slice(2);
  const value = (names, fallback) => {
    for (const name of [].concat(names)) {
      const i = args.indexOf(name);
      if (i >= 0 && i + 1 < args.length) return args[i + 1];
    }
    return fallback;
  };
  const counts = value('--counts', '1,2,4,8').split(',').map(Number);
  if (counts.some((n) => !Number.isInteger(n) || n < 1 || n > 50)) throw new Error('--counts: whole numbers 1 to 50');
  return {
    program: path.resolve(value('--program', path.join(root, 'build/korvel-server'))),
    counts,
    warmup: seconds(value('--warmup', '20')),
    seconds: seconds(value(['--duration', '--seconds'], '120')),
    json: value('--json', null),
    sessions: value('--sessions', null)?.split(','),
    frameLimit: Number(value('--frame-limit', '1000')),
    stateLimit: Number(value('--state-limit', '100')),
    portBase: Number(value('--port-base', '21000')),
  };
}

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });

// Processor ticks (user and system) and resident memory of one process.
function usage(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const rss = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return { ticks: Number(fields[11]) + Number(fields[12]), rssMiB: rss ? Number(rss[1]) / 1024 : NaN };
}

// One command as the page sends it, on this script's own connections.
const command = (port, name, args) => pageCommand(port, name, args, { via: agent });

// The state in an image reply's header (u32 length, then JSON).
function frameState(reply) {
  const length = reply.readUInt32LE(0);
  return JSON.parse(reply.subarray(4, 4 + length).toString()).state;
}

// How long the page paints a frame of a still view: a scan slower than 0.15 s over its scan time
// at the column's own resolution, a faster one at once (ms).
const PROGRESSIVE_FRAME_TIME = 0.15;
function paintMs(column) {
  const factors = [column?.dwell_time, column?.line_integration, ...(column?.resolution ?? [])];
  if (factors.length !== 4 || !factors.every(Number.isFinite) || column?.active !== true) return 0;
  const seconds = factors.reduce((a, b) => a * b, 1);
  return seconds > PROGRESSIVE_FRAME_TIME ? seconds * 1000 : 0;
}

function sessions() {
  const folder = path.join(root, 'bench/class_sessions');
  return readdirSync(folder).filter((f) => f.endsWith('.json')).sort()
    .map((f) => JSON.parse(readFileSync(path.join(folder, f), 'utf8')));
}

const startServer = (program, port) =>
  startPageServer(program, port, { portOption: '--port-base', prefix: 'korvel-class-cost-' });

async function stopServer({ child, home }) {
  child.kill('SIGTERM');
  await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
  rmSync(home, { recursive: true, force: true });
}

// One trainee: the session's operations at their times (from the start again when it ends), both
// views scanning and the state poll, until `until`. Latencies after `measureFrom` are kept.
async function trainee(port, session, measureFrom, until) {
  const frames = [];
  const states = [];
  const errors = [];
  let busy = false; // the stage moves or the beam mills: the page grabs again at once
  const started = Date.now();
  const keep = (list, ms) => { if (Date.now() >= measureFrom) list.push(ms); };

  async function replay() {
    let round = 0;
    while (Date.now() < until) {
      const base = started + round * ((session.ops.at(-1)?.at ?? 0) * 1000 + 10000);
      for (const { at, op } of session.ops) {
        const wait = base + at * 1000 - Date.now();
        if (wait > 0) await sleep(wait);
        if (Date.now() >= until) return;
        await command(port, 'operate', { op }).catch((e) => errors.push(e.message));
      }
      round += 1;
      if (session.ops.length <= 2) await sleep(until - Date.now()); // idling: nothing to repeat
    }
  }

  async function view(beam) {
    while (Date.now() < until) {
      const sent = performance.now();
      try {
        const reply = await command(port, 'grab_image', { request: { beam, width: 640, height: 480, dwell_time: null } });
        keep(frames, performance.now() - sent);
        const state = frameState(reply);
        busy = Boolean(state?.moving || state?.patterning);
        if (!busy) await sleep(paintMs(state?.[beam]));
      } catch (error) {
        errors.push(error.message);
        await sleep(500);
      }
      if (!busy) await sleep(250);
    }
  }

  async function poll() {
    while (Date.now() < until) {
      const sent = performance.now();
      await command(port, 'operate', { op: { op: 'get_state' } }).then(() => keep(states, performance.now() - sent),
        (e) => errors.push(e.message));
      await sleep(200);
    }
  }

  await Promise.all([replay(), view('electron'), view('ion'), poll()]);
  return { frames, states, errors };
}

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function measure(opts, count, all) {
  const servers = [];
  try {
    for (let i = 0; i < count; i++) servers.push(await startServer(opts.program, opts.portBase + 10 * i));
    const measureFrom = Date.now() + opts.warmup * 1000;
    const until = measureFrom + opts.seconds * 1000;
    const runs = servers.map((s, i) => trainee(s.port, all[i % all.length], measureFrom, until));
    await sleep(measureFrom - Date.now());
    const before = servers.map((s) => usage(s.child.pid));
    const results = await Promise.all(runs);
    const after = servers.map((s) => usage(s.child.pid));
    const seconds = opts.seconds;
    const perTrainee = servers.map((_, i) => ({
      session: all[i % all.length].name,
      cpuSecondsPerMinute: ((after[i].ticks - before[i].ticks) / ticksPerSecond / seconds) * 60,
      rssMiB: after[i].rssMiB,
      frames: results[i].frames.length,
      frameP50: percentile(results[i].frames, 50),
      frameP95: percentile(results[i].frames, 95),
      stateP95: percentile(results[i].states, 95),
      errors: results[i].errors.length,
    }));
    const frames = results.flatMap((r) => r.frames);
    const states = results.flatMap((r) => r.states);
    // The limits hold for every trainee, the slowest included (a missing figure fails them).
    const worstFrameP95 = Math.max(...perTrainee.map((t) => (Number.isFinite(t.frameP95) ? t.frameP95 : Infinity)));
    const worstStateP95 = Math.max(...perTrainee.map((t) => (Number.isFinite(t.stateP95) ? t.stateP95 : Infinity)));
    return {
      trainees: count,
      worstFrameP95,
      worstStateP95,
      withinLimits: worstFrameP95 <= opts.frameLimit && worstStateP95 <= opts.stateLimit,
      loadAverage: loadavg()[0],
      cpuSecondsPerMinute: perTrainee.reduce((s, t) => s + t.cpuSecondsPerMinute, 0) / count,
      rssMiB: Math.max(...perTrainee.map((t) => t.rssMiB)),
      frameP50: percentile(frames, 50),
      frameP95: percentile(frames, 95),
      stateP95: percentile(states, 95),
      errors: perTrainee.reduce((s, t) => s + t.errors, 0),
      perTrainee,
    };
  } finally {
    await Promise.all(servers.map(stopServer));
  }
}

const figure = (v, w = 0, d = 0) => (Number.isFinite(v) ? v.toFixed(d) : '-').padStart(w);

// One line per trainee of a count, then the count's summary.
function printCount(row) {
  for (const [i, t] of row.perTrainee.entries()) {
    console.log(`${figure(row.trainees, 8)}  ${figure(i + 1, 7)}  ${t.session.padEnd(10)}  ` +
      `${figure(t.cpuSecondsPerMinute, 9, 1)}  ${figure(t.rssMiB, 7)}  ${figure(t.frames, 6)}  ` +
      `${figure(t.frameP50, 12)}  ${figure(t.frameP95, 12)}  ${figure(t.stateP95, 16)}  ${figure(t.errors, 6)}`);
  }
  console.log(`${figure(row.trainees, 8)}  ${'all'.padStart(7)}  ${'mean/max'.padEnd(10)}  ` +
    `${figure(row.cpuSecondsPerMinute, 9, 1)}  ${figure(row.rssMiB, 7)}  ${''.padStart(6)}  ` +
    `${figure(row.frameP50, 12)}  ${figure(row.frameP95, 12)}  ${figure(row.stateP95, 16)}  ${figure(row.errors, 6)}  ` +
    `load ${figure(row.loadAverage, 0, 1)}; slowest trainee: frame p95 ${figure(row.worstFrameP95)} ms, get_state p95 ` +
    `${figure(row.worstStateP95)} ms: ${row.withinLimits ? 'within' : 'over'} the limits`);
}

// Trainees per node: the largest count within the limits (and every smaller one too), measured on this machine's `cores`,
// and extrapolated to larger nodes (one core kept for the node, the rest shared as here); beside
// it the count processor time alone allows, from the smallest count's processor seconds.
function perNode(rows, cores) {
  // Counts in rising order up to the first that is over the limits.
  let measured = 0;
  for (const row of [...rows].sort((a, b) => a.trainees - b.trainees)) {
    if (!row.withinLimits) break;
    measured = row.trainees;
  }
  const largestTried = Math.max(...rows.map((row) => row.trainees));
  const smallest = rows.reduce((a, b) => (b.trainees < a.trainees ? b : a));
  const byProcessor = (n) => Math.floor(((n - 1) * 60) / smallest.cpuSecondsPerMinute);
  const scale = (n) => (cores > 1 ? Math.floor((measured * (n - 1)) / (cores - 1)) : NaN);
  let how = 'measured';
  if (measured === 0) how = 'measured: even the smallest count is over the limits';
  else if (measured === largestTried) how = `measured, the largest count tried (try --counts ${largestTried},${2 * largestTried})`;
  const lines = [{ cores, trainees: measured, how }];
  for (const n of [32, 64].filter((c) => c > cores)) {
    lines.push({ cores: n, trainees: measured > 0 ? scale(n) : NaN, how: 'extrapolated' });
  }
  return lines.map((line) => ({ ...line, byProcessor: byProcessor(line.cores) }));
}

function printMarkdown(rows, nodes, opts) {
  console.log('\n| trainees | cpu s/min per trainee | RSS MiB (max) | frame p50 ms | frame p95 ms | get_state p95 ms ' +
    '| slowest trainee frame p95 ms | slowest trainee get_state p95 ms | load | within limits |');
  console.log('| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |');
  for (const row of rows) {
    console.log(`| ${row.trainees} | ${figure(row.cpuSecondsPerMinute, 0, 1)} | ${figure(row.rssMiB)} | ` +
      `${figure(row.frameP50)} | ${figure(row.frameP95)} | ${figure(row.stateP95)} | ${figure(row.worstFrameP95)} | ` +
      `${figure(row.worstStateP95)} | ${figure(row.loadAverage, 0, 1)} | ${row.withinLimits ? 'yes' : 'no'} |`);
  }
  console.log(`\nLargest number of trainees per node with frame p95 <= ${opts.frameLimit} ms and get_state p95 <= ` +
    `${opts.stateLimit} ms for every trainee:\n`);
  console.log('| node | trainees | how | processor time alone allows |');
  console.log('| --- | ---: | --- | ---: |');
  for (const node of nodes) {
    console.log(`| ${node.cores} cores | ${figure(node.trainees)} | ${node.how} | ${figure(node.byProcessor)} |`);
  }
}

async function main() {
  const opts = options();
  const all = sessions().filter((s) => !opts.sessions || opts.sessions.includes(s.name));
  if (all.length === 0) throw new Error(`no session named ${opts.sessions} in bench/class_sessions`);
  const cores = availableParallelism();
  const rows = [];
  console.log(`korvel-server ${opts.program}; ${cores} processors; ${opts.warmup} s warm-up, ${opts.seconds} s ` +
    `measured per count; counts ${opts.counts.join(', ')}; sessions ${all.map((s) => s.name).join(', ')}; load ` +
    `${loadavg()[0].toFixed(1)} before`);
  console.log('trainees  trainee  session     cpu s/min  rss MiB  frames  frame p50 ms  frame p95 ms  get_state p95 ms  errors');
  for (const count of opts.counts) {
    const row = await measure(opts, count, all);
    rows.push(row);
    printCount(row);
  }
  const nodes = perNode(rows, cores);
  printMarkdown(rows, nodes, opts);
  if (opts.json) writeFileSync(opts.json, JSON.stringify({ cores, limits: { frameP95: opts.frameLimit,
    getStateP95: opts.stateLimit }, rows, nodes }, null, 2) + '\n');
  agent.destroy();
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
