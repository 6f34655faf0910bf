// The page in a real browser against korvel-page-host: it loads (compressed, as browsers ask
// for it), shows its header, and its `invoke` bridge reaches the program's commands. One page
// serves every test.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, saveScreenshot } from './harness.mjs';

let session;
let page;

before(async () => {
  session = await openSession({ compressed: true });
});

after(async () => {
  await session?.close();
});

// The page the first test loads, ready.
async function loadedPage() {
  if (!page) {
    page = await session.context.newPage();
    await page.goto(session.url('index.html'));
  }
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 120000 });
  return page;
}

test('the page loads and its bridge answers commands', async () => {
  page = await session.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(session.url('index.html'));

  assert.equal(await page.title(), 'Korvel');
  assert.equal(await page.locator('header strong').textContent(), 'Korvel');
  const status = 'gRPC 127.0.0.1:50051 · CPU';
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, { timeout: 120000 });
  assert.equal(await page.locator('#grpc').textContent(), status);

  // JSON replies resolve; failures reject with the program's plain text.
  const invoke = (name, args) =>
    page.evaluate(([n, a]) => window.korvel.invoke(n, a).then(
      (value) => ({ value }), (error) => ({ error })), [name, args]);
  assert.deepEqual(await invoke('grpc_status'), { value: status });
  assert.deepEqual(await invoke('Operate', {}), { error: 'Command Operate not found' });
  assert.deepEqual(await invoke('library_save', { list: 'positions' }), {
    error: 'invalid args `items` for command `library_save`: command library_save missing required key items',
  });
  const items = [{ name: '样品 1', data: { x: 1e-6, z: 0.5 } }];
  assert.deepEqual(await invoke('library_save', { list: 'positions', items }), { value: null });
  assert.deepEqual(await invoke('library_load', { list: 'positions' }), { value: items });

  await saveScreenshot(page, 'page');
  assert.deepEqual(errors, []);
});

// Keys of every object, at every depth, in ascending order (all keys are ASCII, so UTF-16
// order is byte order).
function sortedAtEveryDepth(value) {
  if (Array.isArray(value)) return value.every(sortedAtEveryDepth);
  if (value === null || typeof value !== 'object') return true;
  const keys = Object.keys(value);
  return keys.every((k, i) => i === 0 || keys[i - 1] < k) && keys.every((k) => sortedAtEveryDepth(value[k]));
}

test('grab_image through the bridge answers with the binary image reply', async () => {
  const page = await loadedPage();
  // The reply's bytes as the page receives them, or the failure text.
  const grab = (request) =>
    page.evaluate((r) => window.korvel.invoke('grab_image', { request: r }).then(
      (buffer) => ({ isArrayBuffer: buffer instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(buffer)) }),
      (error) => ({ error })), request);

  const reply = await grab({ beam: 'ion', width: 32, height: 24 });
  assert.equal(reply.error, undefined);
  assert.ok(reply.isArrayBuffer);
  const bytes = Uint8Array.from(reply.bytes);
  const headerLength = new DataView(bytes.buffer).getUint32(0, true);
  const headerText = new TextDecoder().decode(bytes.subarray(4, 4 + headerLength));
  const header = JSON.parse(headerText);
  assert.deepEqual(Object.keys(header), ['beam', 'height', 'pixel_size', 'state', 'width']);
  assert.ok(sortedAtEveryDepth(header), 'header keys sorted at every depth');
  assert.equal(Object.keys(header.state)[0], 'centre_layers');
  assert.equal(header.beam, 'ion');
  assert.equal(header.width, 32);
  assert.equal(header.height, 24);
  assert.ok(header.pixel_size > 0);
  assert.equal(bytes.length, 4 + headerLength + 32 * 24);

  const refused = await grab({ beam: 'electron', width: 8, height: 24 });
  assert.match(refused.error, /^width = 8 超出允许范围 \[16, 8192\]/);
});

test('patterning through the bridge: presets, estimates, a job started and stopped', async () => {
  const page = await loadedPage();
  const invoke = (name, args) =>
    page.evaluate(([n, a]) => window.korvel.invoke(n, a).then(
      (value) => ({ value }), (error) => ({ error })), [name, args]);

  const filesReply = await invoke('application_files');
  const files = filesReply.value;
  assert.ok(Array.isArray(files), JSON.stringify(filesReply));
  assert.equal(files.length, 14);
  assert.deepEqual(files[0], {
    id: 'si', name: 'Si', gas: null, volume_per_dose: 0.35, dwell_time: 1e-6, overlap: 0.5, current_density: null,
  });
  assert.deepEqual(files[10].current_density, [2, 10]);

  // Two trenches either side of a lamella, 5 um deep in the ice.
  const trench = (y, rotation) => ({
    shape: 'regular_cross_section', centre: [0, y], size: [1.5e-5, 8e-6], depth: 5e-6, rotation,
    application: 'ice', refresh_time: 0,
  });
  const patterns = [trench(6e-6, 0), trench(-6e-6, Math.PI)];
  const estimates = (await invoke('estimate_patterns', { patterns })).value;
  assert.equal(estimates.length, 2);
  for (const e of estimates) {
    assert.deepEqual(Object.keys(e), ['seconds', 'current_density', 'loop_time', 'passes', 'result_depth',
      'deposition_efficiency']);
    assert.ok(e.seconds > 0);
    assert.equal(e.deposition_efficiency, null);
  }
  assert.deepEqual(await invoke('estimate_patterns', { patterns: [] }), { error: '还没有画图形' });

  const started = (await invoke('operate', { op: { op: 'start_patterning', patterns, speed: 1 } })).value;
  assert.equal(started.patterning.count, 2);
  assert.ok(started.patterning.progress < 1);
  const stopped = (await invoke('operate', { op: { op: 'stop_patterning' } })).value;
  assert.equal(stopped.patterning, null);
});
