// What the container tests share: podman as these machines run it (scripts/podman), why it cannot
// run here, the korvel-server image built from the release tree (or reused when nothing in it
// changed), and chromium as the tests drive it.

import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

export const run = promisify(execFile);
export const source = process.env.KORVEL_SOURCE_DIR;
const build = process.env.KORVEL_IMAGE_BUILD;
const { chromium } = createRequire(path.join(process.env.KORVEL_WEB_DIR, 'package.json'))('playwright-core');

export const podmanScript = path.join(source, 'scripts/podman');
export const podman = (...args) => run(podmanScript, args, { maxBuffer: 1 << 26 });

// Why podman cannot run on this machine, or null when it can.
export async function podmanProblem() {
  try {
    await podman('info', '--format', '{{.Host.OCIRuntime.Name}}');
    return null;
  } catch (error) {
    return `podman cannot run on this machine: ${error.stderr || error.message}`;
  }
}

// The optimised server and console, built in the release tree when missing or stale, then the
// image (scripts/image needs both); answers the image's name.
export async function image() {
  if (!existsSync(path.join(build, 'CMakeCache.txt'))) {
    await run('cmake', ['-S', source, '-B', build, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', '-DKORVEL_TESTS=OFF']);
  }
  await run('cmake', ['--build', build, '--target', 'korvel-server', 'korvel-console'], { maxBuffer: 1 << 26 });
  const { stdout } = await run('bash', [path.join(source, 'scripts/image'), build], { maxBuffer: 1 << 26 });
  return stdout.trim().split('\n').at(-1);
}

// Headless chromium as these machines run it.
export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run'] });
}
