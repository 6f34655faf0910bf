// Shared by the browser tests: korvel-page-host with a throw-away HOME, and Debian's chromium
// driven by playwright-core with a fresh profile. Never downloads a browser.
//
//   const session = await openSession();       // host + browser
//   const page = await session.context.newPage();
//   await page.goto(session.url('index.html'));
//   ...
//   await session.close();
//
// Two choices spare a busy machine seconds of every page load, for tests that do not look at
// what they leave out:
//   - replies uncompressed (the default; `compressed: true` asks as browsers do). The host
//     compresses each reply with Brotli at its highest quality: seconds of the processor for the
//     page's script at every load, and a share of every state. The browser decodes either alike;
//     page.test.mjs loads the page compressed.
//   - `webgl: false`: a browser without WebGL. On the software renderer the chamber view's first
//     drawing holds the page's main thread for seconds at every load; the pane shows its notice
//     instead, as on a machine without WebGL. page_chamber.test.mjs checks the view and the notice.

import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const webDir = process.env.KORVEL_WEB_DIR;
const hostPath = process.env.KORVEL_PAGE_HOST;
if (!webDir || !hostPath) {
  throw new Error('KORVEL_WEB_DIR and KORVEL_PAGE_HOST must be set (ctest sets them)');
}
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');

const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const browserArgs = ({ webgl = true, args = [] } = {}) => [...chromiumArgs, ...(webgl ? [] : ['--disable-webgl']), ...args];

// A browser context's options with the encoding chosen (see above). The browser asks for Chinese
// unless a test gives another `locale`: the page follows the browser's language.
export function contextOptions({ compressed = false, locale = 'zh-CN', ...options } = {}) {
  const chosen = { locale, ...options };
  return compressed ? chosen : { ...chosen, extraHTTPHeaders: { 'Accept-Encoding': 'identity' } };
}

// Debian's chromium for tests that open contexts of their own (`contextOptions` for each).
export function launchBrowser({ webgl = true } = {}) {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: browserArgs({ webgl }) });
}

// Starts korvel-page-host; resolves with { process, baseUrl } once it prints its address.
export function startHost({ home, env = {} }) {
  const childEnv = { ...process.env, HOME: home, ...env };
  if (!('KORVEL_GRPC_ADDR' in env)) delete childEnv.KORVEL_GRPC_ADDR;
  const child = spawn(hostPath, [], { env: childEnv, stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('korvel-page-host did not start')), 60000);
    child.once('exit', (code) => reject(new Error(`korvel-page-host exited with ${code}`)));
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      const match = /^listening on (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(line);
      if (match) resolve({ process: child, baseUrl: match[1] });
      else reject(new Error(`unexpected first line: ${line}`));
    });
  });
}

// Stops `child` and resolves once it has exited, so that nothing writes into its folders any more
// when they are removed (a host or server still saving on its way out would otherwise race the
// removal). Kills it outright if it has not gone within `grace` ms.
export function stopProcess(child, grace = 30000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), grace);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// A host and a browser context, both with throw-away folders; `compressed` and `webgl` as above,
// the browser's language `locale`.
export async function openSession({
  env = {}, viewport = { width: 1440, height: 900 }, args = [], compressed = false, webgl = true, locale = 'zh-CN',
} = {}) {
  const home = mkdtempSync(path.join(tmpdir(), 'korvel-home-'));
  const profile = mkdtempSync(path.join(tmpdir(), 'korvel-chromium-'));
  let host;
  let context;
  try {
    host = await startHost({ home, env });
    context = await chromium.launchPersistentContext(profile, contextOptions({
      executablePath: '/usr/bin/chromium',
      headless: true,
      viewport,
      args: browserArgs({ webgl, args }),
      compressed,
      locale,
    }));
    // The page bundles three.js: loading it under a sanitizer build on a busy machine can take
    // longer than playwright's 30 s default.
    context.setDefaultNavigationTimeout(120000);
  } catch (error) {
    await stopProcess(host?.process);
    rmSync(home, { recursive: true, force: true });
    rmSync(profile, { recursive: true, force: true });
    throw error;
  }
  return {
    home,
    context,
    baseUrl: host.baseUrl,
    url: (relative) => new URL(relative, host.baseUrl).href,
    async close() {
      await context.close();
      await stopProcess(host.process);
      rmSync(home, { recursive: true, force: true });
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Saves a screenshot of `page` as <build>/artefacts/<name>.png (when ctest says where).
export async function saveScreenshot(page, name) {
  const dir = process.env.KORVEL_ARTEFACTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// The JSON in `file` once `ready` holds for it (null if it never does within `timeout` ms): the
// page's saves answer in their own time, and a loaded machine can take a while.
export async function readJsonWhen(file, ready, timeout = 120000) {
  const end = Date.now() + timeout;
  for (;;) {
    let data = null;
    try {
      data = JSON.parse(readFileSync(file, 'utf8'));
    } catch {
      data = null; // not written yet, or caught half-way
    }
    if ((data !== null && ready(data)) || Date.now() > end) return data;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// korvel-server (KORVEL_SERVER) on loopback ports of its own, with HOME at `home` and the
// access variables in `tokens` (none of the caller's own address, data or token settings);
// resolves with { server, url } once it says where its page is.
export function startServer({ home, tokens = {} }) {
  const env = { ...process.env, HOME: home, ...tokens };
  for (const name of ['KORVEL_GRPC_ADDR', 'KORVEL_HTTP_ADDR', 'KORVEL_DATA_DIR', 'KORVEL_TOKEN_FILE',
    'KORVEL_VIEWER_TOKEN_FILE']) delete env[name];
  const server = spawn(process.env.KORVEL_SERVER, ['--http', '127.0.0.1:0', '--grpc', '127.0.0.1:0'], {
    env,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('korvel-server did not start')), 60000);
    server.once('exit', (code) => reject(new Error(`korvel-server exited with ${code}`)));
    readline.createInterface({ input: server.stdout }).once('line', (line) => {
      clearTimeout(timer);
      const match = /^listening on (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(line);
      if (match) resolve({ server, url: match[1] });
      else reject(new Error(`unexpected first line: ${line}`));
    });
  });
}

// Makes the page's frames at most `small` pixels wide (same aspect, at least 16 high), so that
// the views stay cheap on a busy machine; the page scales them up. `seen(request)` sees every
// grab's request as the page sent it; a reduced-area grab keeps its size when `keepRegions`.
export function routeSmallFrames(page, small, { seen = () => {}, keepRegions = false } = {}) {
  return page.route(/\/cmd\/grab_(image|preview)$/, (route) => {
    const args = JSON.parse(route.request().postData());
    seen(args.request);
    const { width, height } = args.request;
    if (width > small && !(keepRegions && args.request.region)) {
      args.request = { ...args.request, width: small, height: Math.max(16, Math.round((height * small) / width)) };
    }
    return route.continue({ postData: JSON.stringify(args) }).catch(() => {});
  });
}

// Starts `program` with `env` over this process's environment (the simulator's own variables the
// caller does not give are dropped), adds it to `children`, and resolves with the lines it printed
// up to the one `last` matches.
export function startProgram(program, args, env, last, children) {
  const childEnv = { ...process.env, ...env };
  for (const name of ['KORVEL_GRPC_ADDR', 'KORVEL_HTTP_ADDR', 'KORVEL_DATA_DIR', 'KORVEL_TOKEN', 'KORVEL_TOKEN_FILE', 'KORVEL_VIEWER_TOKEN_FILE']) {
    if (!(name in env)) delete childEnv[name];
  }
  const child = spawn(program, args, { env: childEnv, stdio: ['ignore', 'pipe', 'ignore'] });
  children.push(child);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program} did not start`)), 90000);
    child.once('exit', (code) => reject(new Error(`${program} exited with ${code}`)));
    const lines = [];
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      lines.push(line);
      if (last.test(line)) {
        clearTimeout(timer);
        resolve(lines);
      }
    });
  });
}
