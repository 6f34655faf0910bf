// The agent benchmark (scripts/agent-bench, bench/agent-bench, bench/agents): every task file and
// the scenario it runs, the door that counts an agent's tool calls, both reference agents on the
// CI subset, and the replay check that proves an episode's score and refuses an edited one.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import {
  readTasks, root, runTask, startServer, taskProblems, taskScenario, verifyFiles,
} from '../../bench/agent-bench/runner.mjs';

const out = mkdtempSync(path.join(tmpdir(), 'korvel-agent-bench-'));
after(() => rmSync(out, { recursive: true, force: true }));

const tasks = readTasks().map(({ file, task, problems }) => {
  assert.deepEqual(problems, [], file);
  return task;
});
const byId = (id) => structuredClone(tasks.find((t) => t.id === id));
const agent = (name, extra = '') => `node ${path.join(root, 'bench/agents', name)}${extra}`;

test('every task file is valid, the set covers each skill at 0-2 and each workflow at 0-1, and the server reads every task\'s scenario', async () => {
  assert.ok(tasks.length >= 24, `${tasks.length} tasks`);
  assert.equal(new Set(tasks.map((t) => t.id)).size, tasks.length);
  const levels = {};
  for (const t of tasks) (levels[`${t.kind} ${t.id.replace(/-d\d$/, '')}`] ??= []).push(t.start.difficulty);
  for (const [family, found] of Object.entries(levels)) {
    assert.deepEqual(found.sort(), family.startsWith('skill') ? [0, 1, 2] : [0, 1], family);
  }
  assert.equal(Object.keys(levels).filter((f) => f.startsWith('workflow')).length, 3);
  assert.ok(tasks.some((t) => t.ci));

  const server = await startServer({ scenarios: tasks.map(taskScenario) });
  try {
    assert.deepEqual(await server.command('training_scenario_errors'), []);
    const listed = JSON.stringify(await server.command('training_scenarios'));
    for (const t of tasks) assert.ok(listed.includes(`"${t.id}"`), t.id);
  } finally {
    await server.stop();
  }
});

test('a task file\'s faults are each named', () => {
  const file = (id) => `/tasks/${id}.json`;
  const cases = [
    [(t) => { t.id = 'other'; }, '`id` other is not the file\'s name'],
    [(t) => { t.hints = []; }, 'unknown key `hints`'],
    [(t) => { t.start.scenario = 'no_such'; }, '`start.scenario`: a shipped scenario id'],
    [(t) => { t.start.difficulty = 4; }, '`start.difficulty`: 0 to 3'],
    [(t) => { delete t.goal.zh; }, '`goal`: {"en": text, "zh": text}'],
    [(t) => { t.budget = 0; }, '`budget`: tool calls'],
    [(t) => { t.pass.checks[0].kind = 'sharpness'; }, '`pass.checks[0]`: unknown kind sharpness'],
    [(t) => { t.pass.min_score = 120; }, '`pass.min_score`: 0 to 100'],
  ];
  for (const [spoil, problem] of cases) {
    const task = byId('sem-focus-d0');
    spoil(task);
    const problems = taskProblems(task, file('sem-focus-d0'));
    assert.ok(problems.some((p) => p.startsWith(problem)), `${problem}: ${JSON.stringify(problems)}`);
  }
  assert.deepEqual(taskProblems(byId('sem-focus-d0'), file('sem-focus-d0')), []);
});

test('the door refuses reset and stops an agent at its budget, whatever sh started; the recording still scores', async () => {
  const task = { ...byId('sem-focus-d0'), budget: 4 };
  const pidFile = path.join(out, 'looping.pid');
  // Behind sh, which waits for it, and deaf to refusals (for half a minute at most, should the
  // stop miss it): the stop has to reach the agent's whole process group.
  const looping = `node --input-type=module -e "
    const { writeFileSync } = await import('node:fs');
    writeFileSync('${pidFile}', String(process.pid));
    const { connect } = await import('${path.join(root, 'bench/agents/client.mjs')}');
    const { call } = await connect('looping');
    await call('reset', { scenario: 'eucentric' }).then(() => console.log('reset served'), (e) => console.log(e.message));
    const end = Date.now() + 30000;
    while (Date.now() < end) await call('get_state').catch(() => {});"; echo after`;
  const result = await runTask(task, looping, path.join(out, 'looping'));
  const log = readFileSync(path.join(out, 'looping', 'agent.log'), 'utf8');
  assert.match(log, /reset is refused: the benchmark starts each episode itself/);
  assert.equal(await gone(Number(readFileSync(pidFile, 'utf8'))), true);
  assert.equal(result.tool_calls, 4);
  assert.equal(result.budget_spent, true);
  assert.equal(result.stopped_by_guard, false);
  assert.equal(result.verified, true, result.reason);
  assert.equal(result.pass, false);
});

// Whether a process is gone (or a zombie waiting to be reaped) within a few seconds.
async function gone(pid) {
  for (let i = 0; i < 50; i++) {
    try {
      if (/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'))) return true;
    } catch {
      return true;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

const expertRuns = [];

test('the CI subset: the expert passes every task and the random agent none; each episode replays to its score', async () => {
  for (const task of tasks.filter((t) => t.ci)) {
    const expert = await runTask(task, agent('expert.mjs'), path.join(out, 'expert', task.id));
    assert.equal(expert.pass, true, `${task.id}: ${JSON.stringify(expert)}`);
    assert.ok(expert.tool_calls <= task.budget);
    expertRuns.push(expert);
    const random = await runTask(task, agent('random.mjs', ' --seed 7'), path.join(out, 'random', task.id));
    assert.equal(random.verified, true, `${task.id}: ${random.reason}`);
    assert.equal(random.pass, false, task.id);
    assert.equal(random.tool_calls, task.budget);
  }
  const verdicts = await verifyFiles(expertRuns.map((r) => r.recording));
  verdicts.forEach((v, i) => {
    assert.equal(v.ok, true, v.reason);
    assert.equal(Math.round(v.total * 10) / 10, expertRuns[i].score);
  });
});

// The file's text without the spaces between its tokens: what its checksum sums, with the
// checksum's own member.
function compact(text) {
  let result = '';
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      result += c;
      if (c === '\\') result += text[++i];
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
      result += c;
    } else if (!/\s/.test(c)) {
      result += c;
    }
  }
  return result;
}

// An episode file's text with `from` (a pattern, its last match) replaced by `to`, its checksum
// summed again when `resum`. The edit goes through the text: the program writes whole numbers of
// its real members as n.0, which JSON.stringify would not keep.
function edited(text, from, to, resum) {
  const matches = [...text.matchAll(from)];
  assert.ok(matches.length > 0, String(from));
  const last = matches.at(-1);
  const changed = text.slice(0, last.index) + to + text.slice(last.index + last[0].length);
  if (!resum) return changed;
  const body = compact(changed).replace(/,"sha256":"[0-9a-f]{64}"}$/, '}');
  return changed.replace(/"sha256": "[0-9a-f]{64}"/, `"sha256": "${createHash('sha256').update(body).digest('hex')}"`);
}

test('a hand-edited recording is refused by the replay check', async () => {
  const run = expertRuns.find((r) => r.task === 'coincidence-d1');
  assert.ok(run, 'the CI subset ran coincidence-d1');
  const original = readFileSync(run.recording, 'utf8');
  // The last beam shift (the ion beam's, which brought the beams together) set to nothing; the
  // saved total raised.
  const shiftAt = /"beam_shift": \[[^\]]*\]/g;
  const totalAt = /"total": [0-9.]+/g;
  const files = {
    resummed: edited(original, totalAt, original.match(totalAt).at(-1), true),
    shift: edited(original, shiftAt, '"beam_shift": [0.0, 0.0]', false),
    shiftResummed: edited(original, shiftAt, '"beam_shift": [0.0, 0.0]', true),
    scoreResummed: edited(original, totalAt, '"total": 100.5', true),
  };
  const paths = Object.entries(files).map(([name, text]) => {
    const file = path.join(out, `${name}.json`);
    writeFileSync(file, text);
    return file;
  });
  const [resummed, shift, shiftResummed, scoreResummed] = await verifyFiles(paths);
  assert.equal(resummed.ok, true, resummed.reason);
  assert.equal(shift.ok, false);
  assert.match(shift.reason, /校验值不符/);
  assert.equal(shiftResummed.ok, false);
  assert.match(shiftResummed.reason, /复核/);
  assert.equal(scoreResummed.ok, false);
  assert.match(scoreResummed.reason, /复核得分 100\.0 和保存的得分 100\.5 不一致/);
});
