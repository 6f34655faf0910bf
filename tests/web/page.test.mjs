// The page in a real browser against korvel-page-host: it loads, shows its header, and its
// `invoke` bridge reaches the program's commands.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, saveScreenshot } from './harness.mjs';

let session;

before(async () => {
  session = await openSession();
});

after(async () => {
  await session?.close();
});

test('the page loads and its bridge answers commands', async () => {
  const page = await session.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(session.url('index.html'));

  assert.equal(await page.title(), 'Korvel');
  assert.equal(await page.locator('header strong').textContent(), 'Korvel');
  const status = 'gRPC 127.0.0.1:50051 · CPU';
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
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
