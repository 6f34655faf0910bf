// The page against korvel-server with an access token: the first command is refused, the page
// asks for the token once, keeps only an HttpOnly cookie, and runs; a one-time link logs in
// without the prompt and leaves no token in the address bar.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { contextOptions, launchBrowser, saveScreenshot, startServer, stopProcess } from './harness.mjs';

const TOKEN = 'page-test-token-7c1e0b';

let home;
let server;
let baseUrl;
let browser;

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'korvel-home-'));
  ({ server, url: baseUrl } = await startServer({ home, tokens: { KORVEL_TOKEN: TOKEN } }));
  browser = await launchBrowser({ webgl: false });
});

after(async () => {
  await browser?.close();
  await stopProcess(server);
  rmSync(home, { recursive: true, force: true });
});

const ready = (page) => page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null,
  { timeout: 120000 });

test('the page asks for the token once, then runs on an HttpOnly cookie', async () => {
  const context = await browser.newContext(contextOptions({ viewport: { width: 1280, height: 800 } }));
  context.setDefaultNavigationTimeout(120000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(new URL('/', baseUrl).href);

  // Every command of the start-up is refused at first; one prompt shows.
  const prompt = page.locator('dialog.login');
  await prompt.waitFor({ state: 'visible', timeout: 120000 });
  assert.equal(await page.locator('dialog.login').count(), 1);
  assert.equal(await prompt.locator('strong').textContent(), '需要访问令牌');

  await prompt.locator('input').fill('not-the-token-at-all');
  await prompt.locator('button').click();
  await page.waitForFunction(() => document.querySelector('dialog.login .error')?.textContent === '令牌不正确');
  assert.equal(await prompt.isVisible(), true);

  await prompt.locator('input').fill(TOKEN);
  await prompt.locator('button').click();
  await ready(page);
  assert.equal(await page.locator('dialog.login').count(), 0);
  assert.ok(await page.evaluate(() => window.korvel.store.get() !== null));
  await saveScreenshot(page, 'page-token');

  // The cookie is out of the page's reach; the token is nowhere in it.
  assert.equal(await page.evaluate(() => document.cookie), '');
  const [cookie] = await context.cookies();
  // Named after the server's port, so that another program on the same machine keeps its own.
  assert.equal(cookie.name, `korvel_session_${new URL(baseUrl).port}`);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.ok(!cookie.value.includes(TOKEN));

  // A reload runs at once.
  await page.reload();
  await ready(page);
  assert.equal(await page.locator('dialog.login').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a one-time link logs in without the prompt and leaves the address bar clean', async () => {
  const context = await browser.newContext(contextOptions());
  context.setDefaultNavigationTimeout(120000);
  const page = await context.newPage();
  await page.goto(new URL(`/login?token=${TOKEN}`, baseUrl).href);
  assert.equal(page.url(), new URL('/', baseUrl).href);
  await ready(page);
  assert.equal(await page.locator('dialog.login').count(), 0);
  await context.close();
});
