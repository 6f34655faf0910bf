#!/usr/bin/env node
// How soon a change's first new pixels reach the page, and how soon its whole frame: a live
// frame in bands (grab_image with "bands": true, then grab_bands until the finished frame)
// against the same frame whole (grab_image alone, as a page without bands asks for it). Starts
// one korvel-server on loopback (processor renderer unless KORVEL_RENDERER says otherwise); for
// each recording (tests/fixtures/recordings NAME, or a path to a recording file), each beam and
// each size, the stage steps 1 µm along x and back before every frame (the frame is traced anew),
// and the two kinds of grab alternate. Reports per line the medians (ms): `first` the first
// band's reply, `whole` the banded frame's last reply, `replies` the replies a banded frame took,
// `plain` the whole grab; and the goals beside them: first within 100 ms at 768 x 512 and 250 ms
// at 1536 x 1024, the banded whole within the plain one plus 10 %.
//
//   node bench/first_pixels.mjs [--program build/korvel-server] [--frames 7]
//                               [--recordings a,b,/path/c.json] [--sizes 768x512,1536x1024]
//                               [--port 22100]
//
// Without --recordings: every kept recording and the trainee's lift-out in the shared fixtures.
// Pin it as every bench here (taskset -c 2-7 node bench/first_pixels.mjs) on an idle machine.

import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { command, median, optionValue as value, root, startServer, stepAndBack } from './page_host.mjs';

const kShared = '/work/shared/fixtures/trainee-liftout-85.json';
const kFirstGoalMs = { 512: 100, 1024: 250 };

function recordingFiles(list) {
  const dir = path.join(root, 'tests/fixtures/recordings');
  if (list) return list.split(',').map((n) => (n.endsWith('.json') ? path.resolve(n) : path.join(dir, `${n}.json`)));
  const kept = readdirSync(dir).filter((f) => f.endsWith('.json')).sort().map((f) => path.join(dir, f));
  const shared = existsSync(kShared) && !kept.some((f) => path.basename(f) === path.basename(kShared));
  return shared ? [...kept, kShared] : kept;
}

function options() {
  return {
    program: path.resolve(value('--program', path.join(root, 'build/korvel-server'))),
    frames: Number(value('--frames', '7')),
    recordings: recordingFiles(value('--recordings', null)),
    sizes: value('--sizes', '768x512,1536x1024').split(',').map((s) => s.split('x').map(Number)),
    port: Number(value('--port', '22100')),
  };
}

const since = (start) => Number(process.hrtime.bigint() - start) / 1e6;

function bandHeader(reply) {
  const n = reply.readUInt32LE(0);
  return JSON.parse(reply.subarray(4, 4 + n).toString());
}

// One banded frame: ms to its first reply and to its last, and how many replies.
async function banded(port, request) {
  const start = process.hrtime.bigint();
  let header = bandHeader(await command(port, 'grab_image', { request, bands: true }));
  const first = since(start);
  let replies = 1;
  let have = 0;
  while (!header.done) {
    if (!header.exact) have = header.rows[0] + header.rows[1];
    header = bandHeader(await command(port, 'grab_bands', { frame: header.frame, rows: have }));
    replies += 1;
  }
  return { first, whole: since(start), replies };
}

async function plain(port, request) {
  const start = process.hrtime.bigint();
  await command(port, 'grab_image', { request });
  return since(start);
}

async function measure(port, frames, request) {
  await command(port, 'grab_image', { request }); // warm: sizes the pools
  const firsts = [];
  const wholes = [];
  const replies = [];
  const plains = [];
  for (let k = 0; k < frames; k += 1) {
    // Alternating which goes first, so that neither always follows the other.
    const order = k % 2 === 0 ? ['bands', 'plain'] : ['plain', 'bands'];
    for (const kind of order) {
      await stepAndBack(port);
      if (kind === 'plain') {
        plains.push(await plain(port, request));
      } else {
        const b = await banded(port, request);
        firsts.push(b.first);
        wholes.push(b.whole);
        replies.push(b.replies);
      }
    }
  }
  return { first: median(firsts), whole: median(wholes), replies: median(replies), plain: median(plains) };
}

async function main() {
  const o = options();
  console.log(`${o.frames} frames of each kind per line; medians in ms`);
  for (const file of o.recordings) {
    const server = await startServer(o.program, o.port);
    try {
      const recording = JSON.parse(readFileSync(file, 'utf8'));
      await command(o.port, 'restore', { recording, upto: recording.ops.length });
      const name = path.basename(file, '.json');
      for (const [width, height] of o.sizes) {
        for (const beam of ['electron', 'ion']) {
          const r = await measure(o.port, o.frames, { beam, width, height, dwell_time: null });
          const goal = kFirstGoalMs[height] ?? null;
          const within = (goal === null || r.first <= goal) && r.whole <= r.plain * 1.1 ? 1 : 0;
          console.log(`${name.padEnd(28)} ${`${width}x${height}`.padEnd(10)} ${beam.padEnd(8)} ` +
            `first ${r.first.toFixed(1).padStart(7)}  whole ${r.whole.toFixed(1).padStart(7)}  ` +
            `replies ${String(r.replies).padStart(2)}  plain ${r.plain.toFixed(1).padStart(7)}  ` +
            `goal ${goal ?? '-'}  within ${within}`);
        }
      }
    } finally {
      server.child.kill('SIGTERM');
      await new Promise((resolve) => (server.child.exitCode !== null ? resolve() : server.child.once('exit', resolve)));
      rmSync(server.home, { recursive: true, force: true });
    }
  }
}

await main();
