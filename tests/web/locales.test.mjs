// The catalogues of texts (locales/zh-CN.json, locales/en.json) and the page's sources, without
// a browser: both catalogues hold the same keys with the same placeholders, laid out one member a
// line; every key the page, the console's page and the token prompt name is there, and every key
// of theirs is named; no text is written in a page module or HTML file outside the catalogues
// (no CJK character, no English sentence; the HTML files may hold the zh-CN text of the key an
// element names); and the locale the page picks.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { fill, pickLocale, scenarioLabel, scenarioText, translate } from '../../app/web/src/locale.js';

const root = fileURLToPath(new URL('../../', import.meta.url));
const web = path.join(root, 'app/web');
const espree = createRequire(path.join(web, 'package.json'))('espree');

const LOCALES = ['zh-CN', 'en'];
const catalogueText = Object.fromEntries(LOCALES.map((name) => [name, readFileSync(path.join(root, 'locales', `${name}.json`), 'utf8')]));
const catalogues = Object.fromEntries(LOCALES.map((name) => [name, JSON.parse(catalogueText[name])]));
// The areas the page owns; the others (`sim`, `door`) are the programs'.
const PAGE_AREAS = /^(page|console|login)\./;

const modules = readdirSync(path.join(web, 'src'), { recursive: true })
  .filter((file) => file.endsWith('.js'))
  .map((file) => path.join('src', file));
const htmlFiles = ['index.html', 'console.html'];
const read = (file) => readFileSync(path.join(web, file), 'utf8');

const CJK = /[\u3000-\u303f\u3400-\u9fff\uf900-\ufaff\uff00-\uffef]/;
// Three words or more: a sentence or a label in English.
const SENTENCE = /[A-Za-z][a-z]+(?: +[A-Za-z][a-z]*){2,}/;
// A line that holds a name rather than a text (a file name, say) says so.
const NOT_A_TEXT = '// a name, not a text';

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test('both catalogues: the same keys with the same placeholders, each its own locale, one member a line', () => {
  for (const name of LOCALES) {
    const keys = Object.keys(catalogues[name]);
    assert.equal(keys[0], 'locale', `${name}.json: the first member is "locale"`);
    assert.equal(catalogues[name].locale, name);
    assert.equal(catalogueText[name], `${JSON.stringify(catalogues[name], null, 2)}\n`,
      `${name}.json: one member a line, 2-space indent, nothing else`);
    for (const [key, text] of Object.entries(catalogues[name])) {
      assert.match(key, /^[a-z]+\.[A-Za-z0-9_.-]+$|^locale$/, `${name}.json: key "${key}" is <area>.<name>`);
      assert.ok(typeof text === 'string' && text !== '', `${name}.json: "${key}" has a text`);
    }
  }
  const [zh, en] = LOCALES.map((name) => catalogues[name]);
  const missing = (a, b) => Object.keys(a).filter((key) => !Object.hasOwn(b, key));
  assert.deepEqual(missing(zh, en), [], 'keys in zh-CN.json without an English text');
  assert.deepEqual(missing(en, zh), [], 'keys in en.json without a Chinese text');
  const differing = Object.keys(zh).filter((key) => placeholders(zh[key]).join() !== placeholders(en[key] ?? '').join());
  assert.deepEqual(differing, [], 'keys whose placeholders differ between the locales');
  const untranslated = Object.keys(en).filter((key) => CJK.test(en[key]));
  assert.deepEqual(untranslated, [], 'English texts that hold Chinese characters');
});

// Every "<area>.<name>" string in the page's modules and every data-t* attribute in its HTML.
function namedKeys() {
  const named = new Map();
  const add = (key, where) => named.set(key, named.get(key) ?? where);
  for (const file of modules) {
    const tokens = espree.tokenize(read(file), { ecmaVersion: 'latest', sourceType: 'module', loc: true });
    for (const token of tokens) {
      const key = token.type === 'String' ? token.value.slice(1, -1) : null;
      if (key && PAGE_AREAS.test(key) && /^[a-z0-9_.]+$/.test(key)) add(key, `${file}:${token.loc.start.line}`);
    }
  }
  for (const file of htmlFiles) {
    for (const m of read(file).matchAll(/data-t(?:-[a-z-]+)?="([^"]+)"/g)) add(m[1], file);
  }
  return named;
}

test('every key the page names is in the catalogues, and every page, console and login key is named', () => {
  const named = namedKeys();
  const unknown = [...named].filter(([key]) => !Object.hasOwn(catalogues['zh-CN'], key)).map(([key, where]) => `${where}: ${key}`);
  assert.deepEqual(unknown, [], 'keys named in the page but missing from the catalogues');
  const unused = Object.keys(catalogues['zh-CN']).filter((key) => PAGE_AREAS.test(key) && !named.has(key));
  assert.deepEqual(unused, [], 'page keys no module names (a key is always written out whole)');
});

// A string's shown parts: outside markup its whole value; in markup the text between tags and
// the attributes a user reads.
function shownParts(value) {
  if (!/<[a-z/]/i.test(value)) return [value];
  const attributes = [...value.matchAll(/(?<![\w-])(?:title|placeholder|aria-label|alt)="([^"]*)"/g)].map((m) => m[1]);
  // A piece between two interpolations may start inside a tag or end inside one.
  const text = value.replace(/^[^<>]*>/, '').replace(/<[^>]*$/, '').replace(/<[^>]*>/g, '\n');
  return [...text.split('\n'), ...attributes];
}

// The string and template pieces of one module that a user could read: not what goes to the
// developer's console or is thrown, nor import paths.
function moduleTexts(file) {
  const source = read(file);
  const lines = source.split('\n');
  const ast = espree.parse(source, { ecmaVersion: 'latest', sourceType: 'module', loc: true });
  const found = [];
  const visit = (node, quiet) => {
    if (!node || typeof node.type !== 'string') return;
    if (node.type === 'ImportDeclaration' || node.type === 'ThrowStatement') return;
    const toConsole = node.type === 'CallExpression' && node.callee.type === 'MemberExpression' &&
      node.callee.object.name === 'console';
    const pieces = node.type === 'Literal' && typeof node.value === 'string' ? [node]
      : node.type === 'TemplateLiteral' ? node.quasis.map((q) => ({ value: q.value.cooked, loc: q.loc })) : [];
    for (const piece of pieces) {
      const line = piece.loc.start.line;
      if (!quiet && !lines[line - 1].includes(NOT_A_TEXT)) found.push({ where: `${file}:${line}`, value: piece.value });
    }
    for (const [name, child] of Object.entries(node)) {
      if (name === 'loc') continue;
      for (const c of Array.isArray(child) ? child : [child]) visit(c, quiet || toConsole);
    }
  };
  visit(ast, false);
  return found;
}

// The HTML files show the default locale's texts before the script runs: an element that names
// its key in data-t (or data-t-title, ...) may hold that key's zh-CN text, and only that. Gives
// the file without those texts (same lines), adding to `problems` every one that differs.
function htmlDefaults(file, problems) {
  const zh = catalogues['zh-CN'];
  const html = read(file).replace(/<!--[\s\S]*?-->/g, (comment) => comment.replace(/[^\n]/g, ' '));
  const lineOf = (index) => html.slice(0, index).split('\n').length;
  return html.replace(/<([a-z][a-z0-9]*)\b([^>]*)>([^<]*)/g, (all, name, attributes, text, index) => {
    const key = /\bdata-t="([^"]+)"/.exec(attributes)?.[1];
    if (key && text.trim() !== '' && text !== zh[key]) problems.push(`${file}:${lineOf(index)}: "${text}" is not the zh-CN text of ${key}`);
    const rest = attributes.replace(/(?<![\w-])(title|placeholder|aria-label)="([^"]*)"/g, (whole, attribute, value) => {
      const named = new RegExp(`\\bdata-t-${attribute}="([^"]+)"`).exec(attributes)?.[1];
      if (!named) return whole;
      if (value !== zh[named]) problems.push(`${file}:${lineOf(index)}: ${attribute} "${value}" is not the zh-CN text of ${named}`);
      return `${attribute}=""`;
    });
    return `<${name}${rest}>${key ? text.replace(/[^\n]/g, '') : text}`;
  });
}

test('no text outside the catalogues: no CJK character, no English sentence in a page module or HTML file', () => {
  const problems = [];
  for (const file of modules) {
    for (const { where, value } of moduleTexts(file)) {
      const parts = shownParts(value);
      if (CJK.test(value)) problems.push(`${where}: CJK text "${value.trim().slice(0, 60)}"`);
      else if (parts.some((part) => SENTENCE.test(part))) problems.push(`${where}: English text "${parts.find((part) => SENTENCE.test(part)).trim().slice(0, 60)}"`);
    }
  }
  for (const file of htmlFiles) {
    htmlDefaults(file, problems).split('\n').forEach((line, i) => {
      const shown = shownParts(line).filter((part) => part !== 'Korvel');
      if (CJK.test(line) || shown.some((part) => SENTENCE.test(part))) problems.push(`${file}:${i + 1}: "${line.trim().slice(0, 60)}"`);
    });
  }
  assert.deepEqual(problems, [], 'move these texts into locales/zh-CN.json and locales/en.json and name them with t(key)');
});

test('the locale: the stored choice, else the first English or Chinese browser language, else zh-CN', () => {
  const cases = [
    [null, [], 'zh-CN'],
    [null, ['en-US', 'zh-CN'], 'en'],
    [null, ['de-DE', 'zh-TW', 'en'], 'zh-CN'],
    [null, ['fr', 'EN-gb'], 'en'],
    [null, ['eng', 'fr'], 'zh-CN'],
    ['en', ['zh-CN'], 'en'],
    ['zh-CN', ['en-US'], 'zh-CN'],
    ['locale', ['en-US'], 'en'],
    ['de', [], 'zh-CN'],
  ];
  for (const [stored, languages, expected] of cases) {
    assert.equal(pickLocale(stored, languages), expected, `${stored} ${languages}`);
  }
});

test('texts filled by name in either locale; a missing value leaves its placeholder', () => {
  assert.equal(translate('en', 'page.replaytab.step', { step: 3, count: 12 }), 'Step 3 / 12');
  assert.equal(translate('zh-CN', 'page.replaytab.step', { step: 3, count: 12 }), '第 3 / 12 步');
  assert.equal(fill('{a} of {b}', { a: 0 }), '0 of {b}');
  assert.equal(translate('en', 'page.no.such_key'), 'page.no.such_key');
});

test("a scenario's own texts in the page's locale: the file's English where it has one, else its Chinese", () => {
  const info = {
    title: '共心高度',
    title_en: 'Eucentric height',
    goal: '目标',
    hints: ['提示一', '提示二'],
    hints_en: ['Hint one', 'Hint two'],
    check_labels_en: ['Height', ''],
  };
  assert.equal(scenarioText(info, 'title', 'en'), 'Eucentric height');
  assert.equal(scenarioText(info, 'title', 'zh-CN'), '共心高度');
  assert.equal(scenarioText(info, 'goal', 'en'), '目标'); // no English in the file: its own text
  assert.deepEqual(scenarioText(info, 'hints', 'en'), ['Hint one', 'Hint two']);
  assert.deepEqual(scenarioText(info, 'hints', 'zh-CN'), ['提示一', '提示二']);
  assert.equal(scenarioLabel(info, 'check', 0, '高度', 'en'), 'Height');
  assert.equal(scenarioLabel(info, 'check', 1, '角度', 'en'), '角度');
  assert.equal(scenarioLabel(info, 'score', 0, '时间', 'en'), '时间');
  assert.equal(scenarioLabel(info, 'check', 0, '高度', 'zh-CN'), '高度');
});
