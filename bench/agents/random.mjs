#!/usr/bin/env node
// The benchmark's floor: a seeded random agent. It spends the task's budget on tool calls drawn
// at random (arguments within each tool's plausible range), refusals included, and never looks at
// what comes back. The same seed and task make the same calls. It leaves out reset (the benchmark
// refuses it) and the auto functions, whose searches cost the server seconds of processor each.
//
//   node bench/agents/random.mjs [--seed N]      (under scripts/agent-bench)

import { connect, task } from './client.mjs';

// mulberry32: a small seeded generator, enough to draw calls.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function hash(text) {
  let h = 2166136261;
  for (const c of text) h = Math.imul(h ^ c.codePointAt(0), 16777619) >>> 0;
  return h;
}

export function draws(seed, id) {
  const random = generator(seed ^ hash(id));
  const pick = (list) => list[Math.floor(random() * list.length)];
  const between = (low, high) => low + (high - low) * random();
  const beam = () => pick(['electron', 'ion']);
  const tools = [
    () => ['get_state', {}],
    () => ['grab_image', { beam: beam(), width: 64, height: 48 }],
    () => ['training_status', {}],
    () => ['set_beam', { beam: beam(), working_distance: between(2e-3, 2e-2) }],
    () => ['set_beam', { beam: beam(), horizontal_field_width: between(1e-5, 1e-3) }],
    () => ['set_beam', { beam: beam(), beam_shift: [between(-2e-5, 2e-5), between(-2e-5, 2e-5)] }],
    () => ['set_beam', { beam: beam(), stigmator: [between(-0.5, 0.5), between(-0.5, 0.5)] }],
    () => ['set_scan', { beam: beam(), scan_rotation: between(-Math.PI, Math.PI) }],
    () => ['move_stage', { x: between(-5e-4, 5e-4), y: between(-5e-4, 5e-4), relative: true }],
    () => ['move_stage', { z: between(-5e-5, 5e-5), relative: true }],
    () => ['move_stage', { tilt: between(-0.2, 1.0) }],
    () => ['link_z', {}],
    () => ['needle_insert', {}],
    () => ['needle_retract', {}],
    () => ['set_gas', { gas: 'pt_dep', heat: random() < 0.5 }],
    () => ['start_patterning', {
      patterns: [{ shape: 'rectangle', centre: [between(-1e-5, 1e-5), between(-1e-5, 1e-5)], size: [2e-6, 2e-6], depth: 2e-7 }],
      speed: 100,
    }],
    () => ['fast_forward', {}],
  ];
  return () => pick(tools)();
}

async function main() {
  const i = process.argv.indexOf('--seed');
  const seed = i >= 0 ? Number(process.argv[i + 1]) : 1;
  const t = task();
  const next = draws(seed, t.id);
  const { client, call } = await connect('korvel-random-agent');
  for (let n = 0; n < t.budget; n++) {
    const [tool, args] = next();
    try {
      await call(tool, args);
    } catch (error) {
      if (!error.refused) throw error;
    }
  }
  await client.close();
}

await main();
