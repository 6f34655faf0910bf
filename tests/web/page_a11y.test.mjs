// The page, its token prompt and the instructor console checked by axe-core in chromium, in each
// locale: no serious or critical violation on the prompt, on the page with each tab of the dock
// open in turn (a scenario under way and a pattern drawn), with the list of keys and a toolbar
// menu open, on the console's prompt and on its list. One korvel-server (with a token, so the
// prompt shows), one korvel-console following it and one browser serve every check.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { contextOptions, launchBrowser, startProgram, stopProcess } from './harness.mjs';

const TOKEN = 'a11y-page-token-3f9d20';
const CONSOLE_TOKEN = 'a11y-console-token-8e21c4';
const WAIT = { timeout: 120000 };
const AXE = path.join(process.env.KORVEL_WEB_DIR, 'node_modules', 'axe-core', 'axe.min.js');
const TABS = ['stage', 'electron', 'ion', 'samples', 'gis', 'needle', 'patterning', 'truth', 'training', 'system', 'machine'];

let dir;
const children = [];
let pageUrl;
let consoleUrl;
let browser;

const start = (program, args, env, last) => startProgram(program, args, env, last, children);

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'korvel-a11y-'));
  const home = path.join(dir, 'home');
  mkdirSync(home);
  const lines = await start(process.env.KORVEL_SERVER, ['--http', '127.0.0.1:0', '--grpc', '127.0.0.1:0'],
    { HOME: home, KORVEL_TOKEN: TOKEN, KORVEL_RENDERER: 'cpu' }, /^grpc listening on /);
  pageUrl = /^listening on (\S+)$/.exec(lines.find((l) => l.startsWith('listening on ')))[1];
  const grpc = /^grpc listening on (\S+)$/.exec(lines.find((l) => l.startsWith('grpc listening on ')))[1];
  writeFileSync(path.join(dir, 'token'), `${TOKEN}\n`);
  writeFileSync(path.join(dir, 'class.json'), JSON.stringify({
    trainees: [{ name: 'trainee-01', page: pageUrl, grpc, token_file: path.join(dir, 'token') }],
  }));
  const consoleLines = await start(process.env.KORVEL_CONSOLE, ['--config', path.join(dir, 'class.json'), '--http', '127.0.0.1:0'],
    { HOME: dir, KORVEL_TOKEN: CONSOLE_TOKEN }, /^korvel-console: page on/);
  consoleUrl = /^listening on (\S+)$/.exec(consoleLines[0])[1];
  browser = await launchBrowser({ webgl: false });
});

after(async () => {
  await browser?.close();
  await Promise.all(children.map((child) => stopProcess(child)));
  rmSync(dir, { recursive: true, force: true });
});

// The serious and critical violations axe finds in the document as it is now (or only under
// `selector`), one line each: "<rule> <target>".
async function violations(page, selector = null) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async (s) => {
    const result = await window.axe.run(s ?? document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((node) => `${v.id} ${node.target.join(' ')}`));
  }, selector);
  return found;
}

async function logIn(page, token) {
  const prompt = page.locator('dialog.login');
  await prompt.waitFor({ state: 'visible', ...WAIT });
  const atPrompt = await violations(page);
  await prompt.locator('input').fill(token);
  await prompt.locator('button').click();
  return atPrompt;
}

for (const locale of ['zh-CN', 'en-US']) {
  test(`axe finds nothing serious on the prompt, every tab and the console (${locale})`, async () => {
    const context = await browser.newContext(contextOptions({ viewport: { width: 1280, height: 800 }, locale }));
    context.setDefaultNavigationTimeout(120000);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    const found = {};

    await page.goto(pageUrl);
    found.login = await logIn(page, TOKEN);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
    // A scenario under way (its strip, goal, hints and checks) and a pattern on the FIB view.
    await page.evaluate(() => window.korvel.controls.dock.select('training'));
    await page.selectOption('#controls [data-scenario]', 'eucentric');
    await page.click('[data-scenario-start]');
    await page.waitForFunction(() => !document.getElementById('scenario-strip').hidden, null, WAIT);
    await page.evaluate(() => window.korvel.patterns.add('rectangle', [0, 0], [2e-5, 1e-5], 0));
    // The whole page with the first tab open; the other tabs change only the dock.
    for (const tab of TABS) {
      await page.evaluate((name) => window.korvel.controls.dock.select(name), tab);
      found[tab] = await violations(page, tab === TABS[0] ? null : '#controls');
    }
    // The header's list of keys, and a menu of the SEM toolbar, open.
    await page.click('#keys-help-toggle');
    found.keys = await violations(page);
    await page.click('#keys-help-toggle');
    const chip = page.locator('[data-pane=sem] [data-menu=voltage]');
    await chip.click();
    await page.locator('[data-pane=sem] .beam-menu [role=menuitemradio]').first().waitFor(WAIT);
    found.menu = await violations(page);
    await chip.click();

    await page.goto(consoleUrl);
    found.consoleLogin = await logIn(page, CONSOLE_TOKEN);
    await page.locator('tr[data-name="trainee-01"]').waitFor(WAIT);
    found.console = await violations(page);

    const all = Object.entries(found).flatMap(([where, list]) => list.map((line) => `${where}: ${line}`));
    assert.deepEqual(all, []);
    assert.deepEqual(errors, []);
    await context.close();
  });
}
