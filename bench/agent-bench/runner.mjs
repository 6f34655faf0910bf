// The agent benchmark's runner: each task an exam episode on a fresh korvel-server, the agent
// between the runner and the server's /mcp (which counts its tool calls), the episode scored by
// the server replaying its saved exam recording on a fresh instrument.
//
// Why an exam: while it runs the simulator withholds what would give the answer (the checks'
// details, the thinnest measurement, the hints), it keeps the whole recording, and once ended it
// is saved with a checksum and re-scored from its recording alone (training_verify): the pass rule
// then depends on nothing but the recorded episode.

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const defaultTasks = path.join(root, 'bench/agent-bench/tasks');
export const TIERS = 'observe,imaging,motion,destructive';

// ---- Tasks ----

// The check kinds a pass rule may name (the scenario files' own library).
export const CHECK_KINDS = [
  'link_correct', 'eucentric_height', 'stage_tilt', 'focus', 'material_under_cross', 'lamella_thickness',
  'lifted_out', 'piece_welded_on_grid', 'needle_retracted', 'gis_retracted', 'stigmated', 'beam_shift_centred',
  'scan_rotation', 'field_width_below', 'beams_coincide', 'deposit_under_cross', 'coating', 'stage_temperature',
  'vitreous', 'refusals_below', 'valve_open_below',
];
const TASK_KEYS = ['id', 'title', 'kind', 'start', 'goal', 'budget', 'time_limit', 'pass', 'ci'];
const ID = /^[a-z0-9_-]{1,64}$/;

// The faults of a task's start: what the problems are of one task object (empty: it is valid).
// `file` is the file's name, whose stem must be the id.
export function taskProblems(task, file) {
  const problems = [];
  const need = (ok, text) => {
    if (!ok) problems.push(text);
  };
  need(task && typeof task === 'object' && !Array.isArray(task), 'a task is a JSON object');
  if (problems.length) return problems;
  for (const key of Object.keys(task)) need(TASK_KEYS.includes(key), `unknown key \`${key}\``);
  need(typeof task.id === 'string' && ID.test(task.id), '`id`: 1 to 64 of a-z, 0-9, _ and -');
  if (file) need(path.basename(file, '.json') === task.id, `\`id\` ${task.id} is not the file's name ${path.basename(file)}`);
  need(typeof task.title === 'string' && task.title.length > 0, '`title`: a text');
  need(['skill', 'workflow'].includes(task.kind), '`kind`: "skill" or "workflow"');
  const start = task.start ?? {};
  need(typeof start.scenario === 'string' && existsSync(scenarioFile(start.scenario)),
    `\`start.scenario\`: a shipped scenario id (${start.scenario})`);
  need(Number.isInteger(start.seed) && start.seed >= 0, '`start.seed`: an integer ≥ 0');
  need(Number.isInteger(start.difficulty) && start.difficulty >= 0 && start.difficulty <= 3, '`start.difficulty`: 0 to 3');
  const goal = task.goal ?? {};
  need(typeof goal.en === 'string' && goal.en.length > 0 && typeof goal.zh === 'string' && goal.zh.length > 0,
    '`goal`: {"en": text, "zh": text}');
  need(Number.isInteger(task.budget) && task.budget > 0, '`budget`: tool calls, an integer > 0');
  need(task.time_limit === undefined || (typeof task.time_limit === 'number' && task.time_limit > 0),
    '`time_limit`: simulated seconds > 0');
  need(task.ci === undefined || typeof task.ci === 'boolean', '`ci`: true or false');
  problems.push(...passProblems(task.pass));
  return problems;
}

function passProblems(pass) {
  if (!pass || typeof pass !== 'object') return ['`pass`: an object'];
  const problems = [];
  for (const key of Object.keys(pass)) {
    if (!['checks', 'min_score'].includes(key)) problems.push(`\`pass\`: unknown key \`${key}\``);
  }
  if (pass.min_score !== undefined && !(typeof pass.min_score === 'number' && pass.min_score >= 0 && pass.min_score <= 100)) {
    problems.push('`pass.min_score`: 0 to 100');
  }
  if (pass.checks === undefined) return problems;
  if (!Array.isArray(pass.checks) || pass.checks.length === 0) return [...problems, '`pass.checks`: a non-empty array'];
  pass.checks.forEach((check, i) => {
    if (!CHECK_KINDS.includes(check?.kind)) problems.push(`\`pass.checks[${i}]\`: unknown kind ${check?.kind}`);
    if (typeof check?.label !== 'string' || !check.label) problems.push(`\`pass.checks[${i}]\`: needs a label`);
  });
  return problems;
}

export function scenarioFile(id) {
  return path.join(root, 'scenarios', `${path.basename(String(id))}.json`);
}

// Every task file of a folder, read and checked: [{file, task, problems}] in file-name order.
export function readTasks(dir = defaultTasks) {
  return readdirSync(dir).filter((name) => name.endsWith('.json')).sort().map((name) => {
    const file = path.join(dir, name);
    let task;
    try {
      task = JSON.parse(readFileSync(file, 'utf8'));
    } catch (error) {
      return { file, task: null, problems: [`not JSON: ${error.message}`] };
    }
    return { file, task, problems: taskProblems(task, file) };
  });
}

// The scenario file an episode of `task` runs: the shipped scenario's start, faults and score, its
// id the task's, its goal the task's, its checks the task's pass rule (or its own), and the task's
// exam time limit.
export function taskScenario(task) {
  const base = JSON.parse(readFileSync(scenarioFile(task.start.scenario), 'utf8'));
  const scenario = { ...base, id: task.id, title: task.title, goal: task.goal.zh };
  if (task.pass.checks) scenario.checks = task.pass.checks;
  if (task.time_limit) scenario.time_limit = task.time_limit;
  return scenario;
}

// ---- The server ----

export function serverPath() {
  return process.env.KORVEL_SERVER ?? path.join(root, 'build/korvel-server');
}

// korvel-server on loopback with a data folder of its own holding `scenarios` (objects).
export function startServer({ scenarios = [], token = randomBytes(16).toString('hex') } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), 'korvel-bench-'));
  const data = path.join(home, 'data');
  mkdirSync(path.join(data, 'Scenarios'), { recursive: true });
  for (const s of scenarios) writeFileSync(path.join(data, 'Scenarios', `${s.id}.json`), JSON.stringify(s, null, 2));
  const env = { ...process.env, HOME: home, KORVEL_RENDERER: process.env.KORVEL_RENDERER ?? 'cpu', KORVEL_TOKEN: token };
  for (const name of ['KORVEL_GRPC_ADDR', 'KORVEL_HTTP_ADDR', 'KORVEL_TOKEN_FILE', 'KORVEL_VIEWER_TOKEN_FILE',
    'KORVEL_VIEWER_TOKEN', 'KORVEL_AGENT_TIERS', 'GTEST_TOTAL_SHARDS', 'GTEST_SHARD_INDEX']) delete env[name];
  const args = ['--http', '127.0.0.1:0', '--grpc', '127.0.0.1:0', '--data-dir', data, '--agent-tiers', TIERS];
  const child = spawn(serverPath(), args, { env, stdio: ['ignore', 'pipe', process.env.KORVEL_BENCH_SERVER_LOG ? 'inherit' : 'ignore'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('korvel-server did not start')), 60000);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`korvel-server exited with ${code}`)));
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      const match = /^listening on (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(line);
      if (!match) return reject(new Error(`unexpected first line: ${line}`));
      const url = match[1];
      resolve({
        url, token, data,
        command: (name, body = {}) => command(url, token, name, body),
        stop: () => stopChild(child).then(() => rmSync(home, { recursive: true, force: true })),
      });
    });
  });
}

// Stops a child (with `group`, the whole process group it leads: an agent started through sh).
function stopChild(child, signal = 'SIGTERM', group = false) {
  const kill = (s) => {
    try {
      if (group) process.kill(-child.pid, s);
      else child.kill(s);
    } catch {
      // Gone already.
    }
  };
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      if (group) kill('SIGKILL');
      return resolve();
    }
    const timer = setTimeout(() => kill('SIGKILL'), 20000);
    child.once('exit', () => {
      clearTimeout(timer);
      if (group) kill('SIGKILL');
      resolve();
    });
    kill(signal);
  });
}

// A page command; its JSON reply, or an Error with the server's text.
async function command(url, token, name, body) {
  const response = await fetch(new URL(`/cmd/${name}`, url), {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}` },
    body: JSON.stringify(body),
  });
  const text = await response.text();
  if (response.status !== 200) throw new Error(`${name}: ${response.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// ---- The counting door ----

// An HTTP door in front of the server's /mcp: it forwards each JSON-RPC message, counts the
// `tools/call`s, refuses `reset` (the runner owns the episode's start) and every call past the
// budget, and says when the budget is spent.
export function startDoor(serverUrl, budget, onSpent) {
  const counts = { calls: 0, refused: 0, spent: false };
  const refuse = (id, text) => ({
    jsonrpc: '2.0', id, result: { content: [{ type: 'text', text }], isError: true },
  });
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = Buffer.concat(chunks);
    let message = null;
    try {
      message = JSON.parse(body.toString('utf8'));
    } catch {
      // The server answers what it cannot parse.
    }
    if (req.method === 'POST' && message?.method === 'tools/call') {
      counts.calls += 1;
      let refusal = null;
      if (counts.calls > budget) refusal = `the task's budget of ${budget} tool calls is spent`;
      else if (message.params?.name === 'reset') refusal = 'reset is refused: the benchmark starts each episode itself';
      if (refusal) {
        counts.refused += 1;
        if (counts.calls > budget && !counts.spent) {
          counts.spent = true;
          onSpent();
        }
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify(refuse(message.id, refusal)));
      }
    }
    const headers = {};
    for (const name of ['authorization', 'content-type', 'accept', 'mcp-protocol-version']) {
      if (req.headers[name]) headers[name] = req.headers[name];
    }
    try {
      const response = await fetch(new URL('/mcp', serverUrl), {
        method: req.method, headers, body: ['GET', 'HEAD'].includes(req.method) ? undefined : body,
      });
      const out = Buffer.from(await response.arrayBuffer());
      const type = response.headers.get('content-type');
      res.writeHead(response.status, type ? { 'Content-Type': type } : {});
      res.end(out);
    } catch (error) {
      res.writeHead(502);
      res.end(String(error));
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/mcp`, counts, close: () => server.close() });
    });
  });
}

// ---- One episode ----

// Runs `agent` (a shell command) on `task`; the episode's result. The exam file lands in `outDir`.
export async function runTask(task, agent, outDir, { wallGuard = 900 } = {}) {
  mkdirSync(outDir, { recursive: true });
  const scenario = taskScenario(task);
  const server = await startServer({ scenarios: [scenario] });
  let child = null;
  try {
    await server.command('training_start', { id: task.id, seed: task.start.seed, difficulty: task.start.difficulty, exam: true });
    const door = await startDoor(server.url, task.budget, () => child && stopChild(child, 'SIGTERM', true));
    const taskFile = path.join(outDir, 'task.json');
    writeFileSync(taskFile, JSON.stringify(task, null, 2));
    const env = {
      ...process.env,
      KORVEL_MCP_URL: door.url, KORVEL_MCP_TOKEN: server.token, KORVEL_TASK: taskFile,
      KORVEL_TASK_ID: task.id, KORVEL_TASK_BUDGET: String(task.budget),
      KORVEL_TASK_GOAL: task.goal.en, KORVEL_TASK_GOAL_ZH: task.goal.zh,
    };
    for (const name of ['GTEST_TOTAL_SHARDS', 'GTEST_SHARD_INDEX']) delete env[name];
    const log = path.join(outDir, 'agent.log');
    writeFileSync(log, '');
    // The agent leads a process group of its own, so that a stop reaches whatever sh started.
    child = spawn('sh', ['-c', agent], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    const out = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => out.push(d));
    // A guard against an agent that hangs: it never scores, the recording does.
    let guarded = false;
    const guard = setTimeout(() => {
      guarded = true;
      stopChild(child, 'SIGTERM', true);
    }, wallGuard * 1000);
    const exit = await new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    clearTimeout(guard);
    writeFileSync(log, Buffer.concat(out));
    door.close();
    await server.command('training_stop');
    return await scoreEpisode(server, task, outDir, { exit, counts: door.counts, guarded });
  } finally {
    if (child) await stopChild(child, 'SIGKILL', true);
    await server.stop();
  }
}

// The saved exam, copied beside the task, re-scored from its recording by the server.
async function scoreEpisode(server, task, outDir, { exit, counts, guarded }) {
  const names = await server.command('exam_results');
  const result = {
    task: task.id, kind: task.kind, scenario: task.start.scenario, difficulty: task.start.difficulty,
    pass: false, score: 0, tool_calls: Math.min(counts.calls, task.budget), budget: task.budget,
    budget_spent: counts.spent, agent_exit: exit.code ?? exit.signal, stopped_by_guard: guarded,
    verified: false, reason: '', checks: [], recording: null,
  };
  if (names.length !== 1) {
    result.reason = `expected one saved exam, found ${names.length}`;
    return result;
  }
  const name = path.basename(names[0], '.json');
  const recording = path.join(outDir, 'episode.json');
  copyFileSync(path.join(server.data, 'Exams', `${name}.json`), recording);
  result.recording = recording;
  const verdict = await server.command('training_verify', { name });
  return judge(result, task, verdict);
}

// The pass rule on the replayed evaluation: every check passed and the score at least the task's
// minimum.
export function judge(result, task, verdict) {
  result.verified = verdict.ok;
  result.reason = verdict.reason;
  const evaluation = verdict.evaluation;
  if (!evaluation) return result;
  result.score = Math.round(evaluation.total * 10) / 10;
  result.checks = evaluation.checks.map((c) => ({ label: c.label, ok: c.ok, detail: c.detail }));
  result.pass = verdict.ok && evaluation.done && evaluation.total >= (task.pass.min_score ?? 0);
  return result;
}

// Re-checks saved episodes (exam files) on a fresh server: [{file, ok, reason, total}].
export async function verifyFiles(files) {
  const server = await startServer();
  try {
    const out = [];
    for (const [i, file] of files.entries()) {
      const name = `episode-${i}`;
      mkdirSync(path.join(server.data, 'Exams'), { recursive: true });
      copyFileSync(file, path.join(server.data, 'Exams', `${name}.json`));
      try {
        const verdict = await server.command('training_verify', { name });
        out.push({ file, ok: verdict.ok, reason: verdict.reason, total: verdict.evaluation?.total ?? null });
      } catch (error) {
        out.push({ file, ok: false, reason: error.message, total: null });
      }
    }
    return out;
  } finally {
    await server.stop();
  }
}

// ---- The leaderboard ----

const escape = (s) => String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);

// One page: each agent's pass rate, then per task each agent's pass, score and tool calls.
export function leaderboard(runs) {
  const agents = runs.map((run) => run.agent);
  const rows = runs[0]?.results.map((r) => r.task) ?? [];
  const rate = (run) => `${run.passed}/${run.results.length} (${Math.round((100 * run.passed) / Math.max(run.results.length, 1))} %)`;
  const summary = runs.map((run) => `<tr><td>${escape(run.agent)}</td><td>${rate(run)}</td></tr>`).join('\n');
  const cell = (r) => (r
    ? `<td class="${r.pass ? 'pass' : 'fail'}">${r.pass ? 'pass' : 'fail'}</td><td>${r.score}</td><td>${r.tool_calls}/${r.budget}</td>`
    : '<td></td><td></td><td></td>');
  const body = rows.map((id) => {
    const cells = runs.map((run) => cell(run.results.find((r) => r.task === id))).join('');
    return `<tr><td>${escape(id)}</td>${cells}</tr>`;
  }).join('\n');
  const heads = agents.map((a) => `<th colspan="3">${escape(a)}</th>`).join('');
  const sub = agents.map(() => '<th>pass</th><th>score</th><th>tool calls</th>').join('');
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Korvel agent benchmark</title>
<style>body{font:14px sans-serif;margin:2em}table{border-collapse:collapse;margin-bottom:2em}
td,th{border:1px solid #ccc;padding:3px 8px;text-align:left}.pass{background:#d8f5d0}.fail{background:#f8d8d8}</style>
</head><body>
<h1>Korvel agent benchmark</h1>
<h2>Pass rate</h2>
<table><tr><th>agent</th><th>tasks passed</th></tr>
${summary}
</table>
<h2>Tasks</h2>
<table><tr><th rowspan="2">task</th>${heads}</tr><tr>${sub}</tr>
${body}
</table>
<p>Each episode is an exam on the task's scenario, seed and difficulty, scored by the simulator replaying its recording (episode.json beside each task's results).</p>
</body></html>
`;
}
