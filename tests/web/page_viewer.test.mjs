// The page against korvel-server with a viewer token beside the full one: opened with a token in
// the address fragment it logs in without the prompt and drops the token from the address; with
// the viewer token it says 只读观看, keeps its views running, disables the dock's controls, and a
// change sent anyway is refused plainly and leaves the recording as it was; with the full token
// it has the controls.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { contextOptions, launchBrowser, saveScreenshot, startServer, stopProcess } from './harness.mjs';

const TOKEN = 'page-test-full-token-41d9';
const VIEWER = 'page-test-viewer-token-8e02';

let home;
let server;
let baseUrl;
let browser;

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'korvel-home-'));
  ({ server, url: baseUrl } = await startServer({ home, tokens: { KORVEL_TOKEN: TOKEN, KORVEL_VIEWER_TOKEN: VIEWER } }));
  browser = await launchBrowser({ webgl: false });
});

after(async () => {
  await browser?.close();
  await stopProcess(server);
  rmSync(home, { recursive: true, force: true });
});

const ready = (page) => page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null,
  { timeout: 120000 });

async function openWith(token) {
  const context = await browser.newContext(contextOptions({ viewport: { width: 1280, height: 800 } }));
  context.setDefaultNavigationTimeout(120000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${new URL('/', baseUrl).href}#token=${encodeURIComponent(token)}`);
  await ready(page);
  return { context, page, errors };
}

test('the viewer token watches: 只读观看, views running, controls disabled, changes refused', async () => {
  const { context, page, errors } = await openWith(VIEWER);
  // Logged in from the fragment, without the prompt; the token is gone from the address.
  assert.equal(await page.locator('dialog.login').count(), 0);
  assert.equal(page.url(), new URL('/', baseUrl).href);
  assert.equal(await page.locator('header #read-only').textContent(), '只读观看');

  // Both views keep scanning, as for the trainee.
  await page.waitForFunction(() => ['sem', 'fib'].every((v) => window.korvel.views[v]?.frames >= 2), null,
    { timeout: 120000 });

  // The dock's controls are disabled, its tabs still open; the fast forward too.
  const enabled = await page.evaluate(() => [...document.querySelectorAll(
    '#controls [data-tab-body] :is(button, input, select, textarea)')].filter((e) => !e.disabled).length);
  assert.equal(enabled, 0);
  assert.ok(await page.locator('#controls [data-tab-body] button').count() > 0);
  await page.locator('#controls [data-tab="system"]').click();
  assert.equal(await page.locator('#controls [data-tab-body="system"]').isVisible(), true);
  assert.equal(await page.locator('#fast-forward').isDisabled(), true);
  // So are the views' beam settings, levels and mill button, and the stage bar; their own
  // measuring tools stay.
  for (const selector of ['[data-pane=sem] [data-menu=voltage]', '[data-pane=fib] [data-level=contrast]',
    '[data-pane=sem] [data-scan]', '[data-pane=sem] [data-auto-cb]', '#fib [data-mill]', '#chamber .stage-bar button']) {
    assert.equal(await page.locator(selector).first().isDisabled(), true, selector);
  }
  assert.equal(await page.locator('[data-pane=sem] [data-menu=filter]').isDisabled(), false);

  // A change sent anyway is refused with a plain text, and nothing is recorded.
  const refusal = await page.evaluate(() => window.korvel.api.operate({ op: 'set_pretilt', pretilt: 0.1 })
    .then(() => 'accepted', (text) => String(text)));
  assert.match(refusal, /^只读观看：/);
  const recording = await page.evaluate(() => window.korvel.invoke('recording_current'));
  assert.deepEqual(recording.ops, []);
  await saveScreenshot(page, 'page-viewer');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the full token in the fragment gives the controls', async () => {
  const { context, page, errors } = await openWith(TOKEN);
  assert.equal(page.url(), new URL('/', baseUrl).href);
  assert.equal(await page.locator('#read-only').count(), 0);
  assert.equal(await page.locator('#fast-forward').isDisabled(), false);
  assert.ok(await page.locator('#controls [data-tab-body] button:not([disabled])').count() > 0);
  const state = await page.evaluate(() => window.korvel.api.operate({ op: 'take_over' }));
  assert.ok(state.stage);
  const recording = await page.evaluate(() => window.korvel.invoke('recording_current'));
  assert.equal(recording.ops.at(-1).op.op, 'take_over');
  assert.equal(recording.ops.at(-1).error ?? null, null);
  assert.deepEqual(errors, []);
  await context.close();
});
