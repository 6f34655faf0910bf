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

import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { command, median, optionValue as value, processorMs, root, startServer, stepAndBack } from './page_host.mjs';

const kTargetMs = 80;

function options() {
  return {
    program: path.resolve(value('--program', path.join(root, 'build/korvel-server'))),
    frames: Number(value('--frames', '15')),
    width: Number(value('--width', '768')),
    height: Number(value('--height', '512')),
    recording: value('--recording', null),
    port: Number(value('--port', '22000')),
  };
}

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
