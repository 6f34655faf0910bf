// The container image of korvel-server, end to end: build it (or reuse it when nothing
// changed), start it with a token, TLS and a data folder of the test's own, run its health
// check, wait until it is ready, use the page in chromium through the published port, call
// gRPC with and without the token, stop it with SIGTERM and find the autosave. When podman
// cannot run on this machine the test fails and says why.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, chownSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { image, launchBrowser, podman, podmanProblem, run } from './podman.mjs';

const grpcCheck = process.env.KORVEL_GRPC_CHECK;

const TOKEN = 'container-test-token-4d9e2a';
const USER = 10001; // the image's user
const name = `korvel-test-${process.pid}`;
const work = mkdtempSync(path.join(tmpdir(), 'korvel-container-'));

after(async () => {
  await podman('rm', '--force', '--time', '0', name).catch(() => {});
  rmSync(work, { recursive: true, force: true });
});

// The token, a self-signed certificate for 127.0.0.1 and a data folder the image's user owns.
async function prepareFiles() {
  writeFileSync(path.join(work, 'token'), `${TOKEN}\n`);
  mkdirSync(path.join(work, 'tls'));
  await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '2', '-subj', '/CN=korvel container test', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', path.join(work, 'tls/key.pem'), '-out', path.join(work, 'tls/cert.pem')]);
  for (const file of ['token', 'tls/key.pem', 'tls/cert.pem']) chmodSync(path.join(work, file), 0o644);
  chmodSync(work, 0o755);
  mkdirSync(path.join(work, 'data'));
  chownSync(path.join(work, 'data'), USER, USER);
}

// GET over https trusting the test's certificate: the status, or 0 when nothing answers.
function httpsStatus(url) {
  const ca = readFileSync(path.join(work, 'tls/cert.pem'));
  return new Promise((resolve) => {
    const req = request(url, { ca, timeout: 2000 }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', () => resolve(0));
    req.on('timeout', () => req.destroy());
    req.end();
  });
}

async function waitReady(base, limit = 120000) {
  const start = Date.now();
  while (Date.now() - start < limit) {
    if ((await httpsStatus(new URL('/readyz', base).href)) === 200) return Date.now() - start;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return null;
}

async function grpcGetState(target, token) {
  const env = { ...process.env };
  delete env.KORVEL_CHECK_TOKEN;
  if (token) env.KORVEL_CHECK_TOKEN = token;
  const { stdout } = await run(grpcCheck, [target, path.join(work, 'tls/cert.pem')], { env });
  return stdout.trim();
}

async function usePage(base) {
  const browser = await launchBrowser();
  try {
    // The certificate is the test's own; the browser is told to accept it.
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
    context.setDefaultNavigationTimeout(120000);
    const page = await context.newPage();
    await page.goto(new URL(`/login?token=${TOKEN}`, base).href);
    assert.equal(page.url(), base);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 120000 });
    // One live image from the electron column, and an operation that enters the recording.
    await page.waitForFunction(() => window.korvel.views.sem?.frames > 0, null, { timeout: 120000 });
    const moved = await page.evaluate(() =>
      window.korvel.api.operate({ op: 'set_focus', beam: 'electron', working_distance: 0.0051 }));
    assert.equal(moved.electron.working_distance, 0.0051);
    const artefacts = process.env.KORVEL_ARTEFACTS;
    if (artefacts) {
      mkdirSync(artefacts, { recursive: true });
      await page.screenshot({ path: path.join(artefacts, 'container-page.png') });
    }
  } finally {
    await browser.close();
  }
}

test('the image starts with a token and TLS, serves page and gRPC, and keeps the recording on SIGTERM', async (t) => {
  const problem = await podmanProblem();
  assert.equal(problem, null, problem);
  const imageName = await image();
  const { stdout: size } = await podman('image', 'inspect', imageName, '--format', '{{.Size}}');
  assert.ok(Number(size) < 200e6, `the image is ${size} bytes`);
  await prepareFiles();

  const started = Date.now();
  await podman('run', '--detach', '--name', name, '--publish', '127.0.0.1::8080', '--publish', '127.0.0.1::50051',
    '--volume', `${work}/data:/data`, '--volume', `${work}/token:/run/korvel/token:ro`,
    '--volume', `${work}/tls:/run/korvel/tls:ro`, '--env', 'KORVEL_TOKEN_FILE=/run/korvel/token',
    '--env', 'KORVEL_TLS_CERT=/run/korvel/tls/cert.pem', '--env', 'KORVEL_TLS_KEY=/run/korvel/tls/key.pem', imageName);
  const port = async (p) => (await podman('port', name, `${p}/tcp`)).stdout.trim().split('\n')[0];
  const base = `https://${await port(8080)}/`;
  const readyAfter = await waitReady(base);
  assert.ok(readyAfter !== null, `not ready: ${(await podman('logs', name).catch((e) => e)).stderr}`);
  const startToReady = Date.now() - started;

  // The health check as podman runs it, the program probing itself inside the container: it
  // fails (and so rejects) when the probe does.
  await podman('healthcheck', 'run', name);
  const { stdout: status } = await podman('inspect', name, '--format', '{{.State.Health.Status}}');
  assert.equal(status.trim(), 'healthy');

  await usePage(base);

  const grpcTarget = await port(50051);
  assert.equal(await grpcGetState(grpcTarget, TOKEN), '0 0.0051');
  assert.equal(await grpcGetState(grpcTarget, null), '16');
  assert.equal(await grpcGetState(grpcTarget, 'wrong-token-wrong-token'), '16'); // UNAUTHENTICATED, no message

  const stopping = Date.now();
  await podman('stop', '--time', '10', name);
  const stopTook = Date.now() - stopping;
  const { stdout: exitCode } = await podman('inspect', name, '--format', '{{.State.ExitCode}}');
  assert.equal(exitCode.trim(), '0');
  const autosave = JSON.parse(readFileSync(path.join(work, 'data/recordings/自动保存.json'), 'utf8'));
  assert.ok(autosave.ops.some((entry) => entry.op.op === 'set_focus' && entry.op.working_distance === 0.0051),
    JSON.stringify(autosave));

  const { stdout: logs } = await podman('logs', name);
  assert.ok(!logs.includes(TOKEN), 'the token appears in the log');
  t.diagnostic(`image ${imageName}: ${(Number(size) / 1e6).toFixed(1)} MB; podman run to /readyz ${startToReady} ms ` +
    `(first answer ${readyAfter} ms after the container was up); podman stop ${stopTook} ms`);
});
