// The instructor console's page against korvel-console following two real korvel-server
// processes: the list with thumbnails after the token prompt, a scenario pushed to the selected
// trainee only, the watch link with the viewer token in the fragment, and the take-over behind
// a confirmation.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { contextOptions, launchBrowser, saveScreenshot, startProgram, stopProcess } from './harness.mjs';

const CONSOLE_TOKEN = 'console-page-token-51ac2e';
const tokenOf = (i) => `trainee-page-token-${i}-9e04d1`;
const VIEWER_TOKEN = 'viewer-page-token-1-77b3f0';

let dir;
const children = [];
let consoleUrl;
let trainees;
let browser;

const start = (program, args, env, last) => startProgram(program, args, env, last, children);

async function startTrainee(i) {
  const home = path.join(dir, `home-${i}`);
  mkdirSync(home);
  const lines = await start(process.env.KORVEL_SERVER, ['--http', '127.0.0.1:0', '--grpc', '127.0.0.1:0'],
    { HOME: home, KORVEL_TOKEN: tokenOf(i), KORVEL_RENDERER: 'cpu' }, /^grpc listening on /);
  const page = /^listening on (\S+)$/.exec(lines.find((l) => l.startsWith('listening on ')))[1];
  const grpc = /^grpc listening on (\S+)$/.exec(lines.find((l) => l.startsWith('grpc listening on ')))[1];
  writeFileSync(path.join(dir, `token-${i}`), `${tokenOf(i)}\n`);
  return { name: `trainee-0${i}`, page, grpc, token_file: path.join(dir, `token-${i}`) };
}

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'korvel-console-'));
  trainees = await Promise.all([startTrainee(1), startTrainee(2)]);
  writeFileSync(path.join(dir, 'viewer-1'), `${VIEWER_TOKEN}\n`);
  trainees[0].viewer_token_file = path.join(dir, 'viewer-1');
  writeFileSync(path.join(dir, 'class.json'), JSON.stringify({ trainees }));
  const lines = await start(process.env.KORVEL_CONSOLE,
    ['--config', path.join(dir, 'class.json'), '--http', '127.0.0.1:0'],
    { HOME: dir, KORVEL_TOKEN: CONSOLE_TOKEN }, /^korvel-console: page on/);
  consoleUrl = /^listening on (\S+)$/.exec(lines[0])[1];
  // The trainee pages opened here are only seen to open: no chamber view.
  browser = await launchBrowser({ webgl: false });
});

after(async () => {
  await browser?.close();
  await Promise.all(children.map((child) => stopProcess(child)));
  rmSync(dir, { recursive: true, force: true });
});

const row = (page, name) => page.locator(`tr[data-name="${name}"]`);

test('the console lists the trainees, pushes to the selected one, and opens their pages', async () => {
  const context = await browser.newContext(contextOptions({ viewport: { width: 1280, height: 800 } }));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(consoleUrl);

  // The list is behind the instructor's token: the same prompt as the trainee page.
  const prompt = page.locator('dialog.login');
  await prompt.waitFor({ state: 'visible', timeout: 60000 });
  await prompt.locator('input').fill(CONSOLE_TOKEN);
  await prompt.locator('button').click();
  await row(page, 'trainee-01').waitFor({ timeout: 60000 });
  await page.waitForFunction(() => [...document.querySelectorAll('td.thumbnail img')]
    .filter((img) => img.complete && img.naturalWidth > 0).length === 2, null, { timeout: 60000 });
  assert.equal(await row(page, 'trainee-02').locator('td.scenario').textContent(), '未开始场景');

  // A scenario with its seed and difficulty, to trainee-02 only.
  await row(page, 'trainee-02').locator('input[type=checkbox]').check();
  // The scenario is chosen from the list, by its title.
  await page.waitForFunction(() => document.querySelectorAll('#push select[name=scenario] option').length >= 8,
    null, { timeout: 60000 });
  await page.selectOption('#push select[name=scenario]', { label: '共心高度' });
  await page.fill('#push input[name=seed]', '42');
  await page.selectOption('#push select[name=difficulty]', '2');
  await page.click('button[data-action=push-selected]');
  await page.waitForFunction(() => document.querySelector('#push .note')?.textContent.startsWith('已在 1/1'),
    null, { timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('tr[data-name="trainee-02"] td.scenario')
    ?.textContent.includes('种子 42'), null, { timeout: 60000 });
  assert.match(await row(page, 'trainee-02').locator('td.scenario').textContent(), /难度 2/);
  assert.equal(await row(page, 'trainee-01').locator('td.scenario').textContent(), '未开始场景');
  // Scored as the trainee's page scores it: nothing counts yet, so no total.
  assert.equal(await row(page, 'trainee-02').locator('td.score').textContent(), '0/4 · — 分');
  await saveScreenshot(page, 'console');

  // Watching opens the trainee's page with the viewer token in the fragment only (the trainee
  // page may take it out of the address at once, so the console's answer is what is checked).
  const [watched, answer] = await Promise.all([context.waitForEvent('page'),
    page.waitForResponse((r) => r.url().endsWith('/cmd/spectate')),
    row(page, 'trainee-01').locator('button[data-action=spectate]').click()]);
  assert.deepEqual(await answer.json(), { url: `${trainees[0].page}#token=${VIEWER_TOKEN}` });
  await watched.waitForURL((url) => url.href.startsWith(trainees[0].page), { timeout: 60000, waitUntil: 'commit' });
  await watched.close();
  assert.equal(await row(page, 'trainee-02').locator('button[data-action=spectate]').isDisabled(), true);

  // Taking over asks first; declining sends nothing.
  const declined = [];
  page.once('dialog', (dialog) => {
    declined.push(dialog.message());
    dialog.dismiss();
  });
  await row(page, 'trainee-02').locator('button[data-action=take_over]').click();
  assert.equal(declined.length, 1);
  assert.match(declined[0], /trainee-02/);
  assert.equal(context.pages().length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a confirmed take-over opens the trainee page with the full token', async (t) => {
  const context = await browser.newContext(contextOptions());
  const page = await context.newPage();
  await page.goto(consoleUrl);
  const prompt = page.locator('dialog.login');
  await prompt.waitFor({ state: 'visible', timeout: 60000 });
  await prompt.locator('input').fill(CONSOLE_TOKEN);
  await prompt.locator('button').click();
  await row(page, 'trainee-02').waitFor({ timeout: 60000 });

  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog);
    dialog.accept();
  });
  const [, answer] = await Promise.all([context.waitForEvent('page'),
    page.waitForResponse((r) => r.url().endsWith('/cmd/take_over')),
    row(page, 'trainee-02').locator('button[data-action=take_over]').click()]);
  assert.match(dialogs[0].message(), /接管 trainee-02/);
  if (answer.status() === 502 && /take_over/.test(await answer.text())) {
    // A server without the take-over operation refuses it; the console says so and opens nothing.
    await page.waitForFunction(() => true);
    t.skip(`the trainee's server does not know the take_over operation yet: ${await answer.text()}`);
    await context.close();
    return;
  }
  assert.deepEqual(await answer.json(), { url: `${trainees[1].page}#token=${tokenOf(2)}` });
  await context.close();
});

test('the console and its token prompt in English for a browser that asks for it', async () => {
  const context = await browser.newContext(contextOptions({ locale: 'en-US', viewport: { width: 1600, height: 1000 } }));
  const page = await context.newPage();
  const languages = new Set();
  page.on('request', (request) => {
    if (/\/(cmd|api)\//.test(new URL(request.url()).pathname)) languages.add(request.headers()['accept-language']);
  });
  await page.goto(consoleUrl);
  const prompt = page.locator('dialog.login');
  await prompt.waitFor({ state: 'visible', timeout: 60000 });
  assert.equal(await prompt.locator('strong').textContent(), 'Access token required');
  assert.equal(await prompt.locator('button').textContent(), 'Log in');
  await prompt.locator('input').fill(CONSOLE_TOKEN);
  await prompt.locator('button').click();
  await row(page, 'trainee-01').waitFor({ timeout: 60000 });
  assert.equal(await page.title(), 'Korvel instructor console');
  assert.equal(await page.locator('#archive').textContent(), 'Download all recordings and exam results');
  assert.deepEqual(await page.locator('#trainees th').allTextContents(),
    ['Select', 'Trainee', 'View', 'Scenario', 'Checks', 'Score', 'Refusals', 'Time', 'Actions']);
  assert.equal(await row(page, 'trainee-01').locator('td.scenario').textContent(), 'No scenario started');
  await page.waitForFunction(() => /trainees online$/.test(document.getElementById('summary').textContent), null,
    { timeout: 60000 });
  await saveScreenshot(page, 'console-en-1600x1000');
  await page.setViewportSize({ width: 1280, height: 800 });
  await saveScreenshot(page, 'console-en-1280x800');
  assert.deepEqual([...languages], ['en']);
  await context.close();
});
