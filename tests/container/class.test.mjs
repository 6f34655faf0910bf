// A classroom on one machine: scripts/class --local writes three trainees and the instructor
// console, podman kube play starts them from the korvel-server image (the one the container_image
// test builds, reused when nothing changed), each trainee's server becomes ready with its own
// token, one trainee's page works in chromium with both live views, the console follows every
// trainee, a scenario it pushes to one trainee starts there and a check that trainee then meets
// shows in the console's list, and podman kube down removes everything again, also when a step
// fails. When podman cannot run on this machine at all the test is skipped and says why.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { image, launchBrowser, podman, podmanProblem, podmanScript, run, source } from './podman.mjs';

const TRAINEES = 3;
const work = mkdtempSync(path.join(tmpdir(), 'korvel-class-'));
const out = path.join(work, 'class');
const classEnv = { ...process.env, PODMAN: `bash ${podmanScript}` };

after(async () => {
  if (existsSync(path.join(out, 'down.sh'))) await run('bash', [path.join(out, 'down.sh')], { env: classEnv });
  rmSync(work, { recursive: true, force: true });
});

function portFree(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// A console port whose trainee ports (base+i, base+100+i) are all free on loopback.
async function portBase() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const base = 20000 + Math.floor(Math.random() * 20000);
    const ports = [base];
    for (let i = 1; i <= TRAINEES; i++) ports.push(base + i, base + 100 + i);
    if ((await Promise.all(ports.map(portFree))).every(Boolean)) return base;
  }
  throw new Error('no free ports on loopback');
}

// GET, or POST with a JSON body: the status, or 0 when nothing answers.
function httpStatus(url, headers = {}, body = null) {
  return new Promise((resolve) => {
    const options = body === null ? { headers, timeout: 5000 }
      : { method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, timeout: 30000 };
    const req = request(url, options, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', () => resolve(0));
    req.on('timeout', () => req.destroy());
    req.end(body === null ? undefined : JSON.stringify(body));
  });
}

async function waitReady(base, limit = 300000) {
  const start = Date.now();
  while (Date.now() - start < limit) {
    if ((await httpStatus(new URL('/readyz', base).href)) === 200) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

// The tokens the generator drew for a trainee, as podman's secret holds them.
function tokens(name) {
  const keys = JSON.parse(readFileSync(path.join(out, 'secrets', `${name}-token.json`), 'utf8'));
  const decode = (value) => (value === undefined ? undefined : Buffer.from(value, 'base64').toString());
  return { token: decode(keys.token), viewer: decode(keys['viewer-token']) };
}

async function logsOf(name) {
  const { stdout, stderr } = await podman('logs', `${name}-pod-0-korvel-server`).catch((e) => e);
  return `${stdout ?? ''}${stderr ?? ''}`;
}

// A page command on a trainee's own server with that trainee's token: the reply's JSON.
async function traineeCommand(page, token, name, body) {
  const reply = await fetch(new URL(`/cmd/${name}`, page), { method: 'POST', body: JSON.stringify(body),
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' } });
  const text = await reply.text();
  assert.equal(reply.status, 200, `${name}: ${text}`);
  return JSON.parse(text);
}

// The scenario's checks as a trainee's training status carries them ('' while none runs).
// The checks as one text, each check's members in one order: the console re-encodes what a
// trainee's server sends, so its members may come in another order than the trainee's own.
const checksOf = (status) => JSON.stringify((status?.evaluation?.checks ?? []).map((check) =>
  Object.fromEntries(Object.entries(check).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)))));

// The console's list of trainees, [] while it does not answer.
async function consoleList(list, auth) {
  const reply = await fetch(list, { headers: auth }).catch(() => null);
  return reply?.ok ? (await reply.json()).trainees : [];
}

// Polls the console's list until `ok` holds for it: the milliseconds that took, or null after
// `limit`, with the last list seen in `last.list`.
async function waitList(list, auth, ok, limit, last = {}) {
  const start = Date.now();
  while (Date.now() - start < limit) {
    last.list = await consoleList(list, auth);
    if (ok(last.list)) return Date.now() - start;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return null;
}

async function usePage(base, token) {
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    context.setDefaultNavigationTimeout(120000);
    const page = await context.newPage();
    await page.goto(new URL(`/login?token=${token}`, base).href);
    assert.equal(page.url(), base);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 120000 });
    // Both live views scan: a frame from the electron column and one from the ion column.
    await page.waitForFunction(() => window.korvel.views.sem?.frames > 0 && window.korvel.views.fib?.frames > 0,
      null, { timeout: 180000 });
    const artefacts = process.env.KORVEL_ARTEFACTS;
    if (artefacts) await page.screenshot({ path: path.join(artefacts, 'class-trainee-page.png') });
  } finally {
    await browser.close();
  }
}

test('a local class of three trainees and the console runs under podman kube play, shows a check change, and comes down again', async (t) => {
  const problem = await podmanProblem();
  if (problem) {
    t.skip(problem);
    return;
  }
  const imageName = await image();
  const base = await portBase();
  await run(path.join(source, 'scripts/class'), ['--trainees', String(TRAINEES), '--local', '--out', out,
    '--image', imageName, '--port-base', String(base)]);

  // Nothing of an earlier, interrupted run may stand in the way.
  await run('bash', [path.join(out, 'down.sh')], { env: classEnv });
  const started = Date.now();
  await run('bash', [path.join(out, 'up.sh'), 'console'], { env: classEnv, maxBuffer: 1 << 26 });

  // Every trainee's server is ready, on its own port, and asks for its own token.
  const names = Array.from({ length: TRAINEES }, (_, i) => `trainee-${String(i + 1).padStart(2, '0')}`);
  const pages = names.map((_, i) => `http://127.0.0.1:${base + 1 + i}/`);
  for (const [i, name] of names.entries()) {
    assert.ok(await waitReady(pages[i]), `${name} is not ready: ${await logsOf(name)}`);
  }
  const readyAfter = Date.now() - started;
  for (const [i, name] of names.entries()) {
    const operate = new URL('/cmd/operate', pages[i]).href;
    const getState = { op: { op: 'get_state' } };
    assert.equal(await httpStatus(operate, {}, getState), 401, name);
    const other = tokens(names[(i + 1) % TRAINEES]).token;
    assert.equal(await httpStatus(operate, { authorization: `Bearer ${other}` }, getState), 401,
      `${name} takes another's token`);
    assert.equal(await httpStatus(operate, { authorization: `Bearer ${tokens(name).token}` }, getState), 200, name);
  }

  // The probes' command inside the container: the server asking itself. (podman 4.3 runs probes
  // through a shell, which the image does not have, so its own health check cannot.)
  for (const probe of ['/healthz', '/readyz']) {
    await podman('exec', 'trainee-01-pod-0-korvel-server', '/usr/bin/korvel-server', '--probe', new URL(probe, pages[0]).href);
  }

  await usePage(pages[0], tokens(names[0]).token);

  // The instructor console on the port before the trainees'.
  assert.ok(await waitReady(`http://127.0.0.1:${base}/`), 'the console is not ready');
  // It follows every trainee of its configuration over gRPC, with each one's own token.
  const list = `http://127.0.0.1:${base}/api/trainees`;
  const auth = { authorization: `Bearer ${tokens('korvel-console').token}` };
  assert.equal(await httpStatus(list), 401, 'the console answers without its token');
  const seen = {};
  await waitList(list, auth, (rows) => rows.length === TRAINEES && rows.every((row) => row.reachable), 120000, seen);
  assert.deepEqual(seen.list.map((row) => [row.name, row.reachable]), names.map((name) => [name, true]),
    JSON.stringify(seen.list));

  // The console pushes a scenario to the second trainee only; it starts there.
  const push = await fetch(`http://127.0.0.1:${base}/cmd/push`, { method: 'POST',
    headers: { ...auth, 'content-type': 'application/json' },
    body: JSON.stringify({ scenario: 'eucentric', seed: 7, names: [names[1]] }) });
  assert.equal(await push.text(), JSON.stringify([{ name: names[1], ok: true, error: '' }]));
  const command = (name, body) => traineeCommand(pages[1], tokens(names[1]).token, name, body);
  assert.equal((await command('training_status', {}))?.info?.id, 'eucentric');
  const running = (rows) => rows.find((row) => row.name === names[1])?.status?.info?.id === 'eucentric';
  assert.ok((await waitList(list, auth, running, 120000, seen)) !== null, JSON.stringify(seen.list));
  assert.equal(seen.list.find((row) => row.name === names[0]).status, null, 'the push reached another trainee');

  // The trainee tilts the stage to the column angle through the page's commands, which changes a
  // check on their server, and the console shows the new checks within 30 s.
  const before = checksOf(await command('training_status', {}));
  const state = await command('operate', { op: { op: 'get_state' } });
  await command('operate', { op: { op: 'move_stage', tilt: state.machine.column_angle } });
  await command('operate', { op: { op: 'fast_forward' } });
  const after = checksOf(await command('training_status', {}));
  assert.notEqual(after, before, 'the tilt changed no check');
  const shown = (rows) => checksOf(rows.find((row) => row.name === names[1])?.status) === after;
  const delay = await waitList(list, auth, shown, 30000, seen);
  assert.ok(delay !== null, `the console still shows ${checksOf(seen.list.find((row) => row.name === names[1])?.status)}`);
  t.diagnostic(`a check change reached the console in ${delay} ms`);

  for (const name of names) assert.ok(!(await logsOf(name)).includes(tokens(name).token), `${name} logs its token`);

  // Down again: no pod, volume or secret of the class is left.
  await run('bash', [path.join(out, 'down.sh')], { env: classEnv });
  const { stdout: pods } = await podman('pod', 'ps', '--format', '{{.Name}}');
  const { stdout: volumes } = await podman('volume', 'ls', '--format', '{{.Name}}');
  const { stdout: secrets } = await podman('secret', 'ls', '--format', '{{.Name}}');
  for (const name of names) {
    assert.ok(!pods.includes(name), `pod ${name} is left`);
    assert.ok(!volumes.includes(`${name}-data`), `volume ${name}-data is left`);
    assert.ok(!secrets.includes(`${name}-token`), `secret ${name}-token is left`);
  }
  t.diagnostic(`${TRAINEES} trainees ready ${readyAfter} ms after podman kube play began`);
});
