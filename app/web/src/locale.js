// The texts the page, the console's page and the token prompt show: one catalogue per locale
// (locales/zh-CN.json and locales/en.json at the top of the tree, which the programs read too),
// each a flat object of keys `<area>.<name>` and texts with named placeholders in braces.
//
// The page and the console show the locale chosen in their header (kept in local storage, like
// the layout), else the browser's language; the token prompt follows the browser alone. The
// choice is read once, as the page loads: choosing another locale loads the page again.
//
// In code a text is always `t('page.stage.stop')` or `t('page.replay.step_of', { step, count })`;
// in the HTML files an element names its key in `data-t` (its text) or `data-t-title`,
// `data-t-placeholder`, `data-t-aria-label` (that attribute), filled in by `applyTexts`.

import zhCN from '../../../locales/zh-CN.json' with { type: 'json' };
import en from '../../../locales/en.json' with { type: 'json' };

export const CATALOGUES = { 'zh-CN': zhCN, en };
export const DEFAULT_LOCALE = 'zh-CN';
export const LOCALE_KEY = 'korvel-locale';

// The locale for a stored choice and the browser's languages, in order of preference: the
// choice when it names a locale; else the first language that is English or Chinese; else zh-CN.
export function pickLocale(stored, languages = []) {
  if (typeof stored === 'string' && Object.hasOwn(CATALOGUES, stored)) return stored;
  for (const tag of languages) {
    const lower = String(tag).toLowerCase();
    if (lower === 'en' || lower.startsWith('en-')) return 'en';
    if (lower === 'zh' || lower.startsWith('zh-')) return 'zh-CN';
  }
  return DEFAULT_LOCALE;
}

function browserLanguages() {
  const nav = globalThis.window?.navigator;
  if (!nav) return [];
  return nav.languages?.length ? nav.languages : [nav.language];
}

function storedLocale() {
  try {
    return globalThis.window?.localStorage?.getItem(LOCALE_KEY) ?? null;
  } catch {
    return null;
  }
}

const current = pickLocale(storedLocale(), browserLanguages());

// The locale this page shows, and the one the browser alone asks for.
export const locale = () => current;
export const browserLocale = () => pickLocale(null, browserLanguages());

// `text` with each {name} replaced by params[name]; a placeholder without a value stays.
export function fill(text, params = {}) {
  return text.replace(/\{(\w+)\}/g, (whole, name) => (Object.hasOwn(params, name) ? String(params[name]) : whole));
}

// The text of `key` in `localeName`, filled; the key itself when no catalogue has it.
export function translate(localeName, key, params) {
  const text = CATALOGUES[localeName]?.[key] ?? CATALOGUES[DEFAULT_LOCALE][key] ?? key;
  return fill(text, params);
}

export const t = (key, params) => translate(current, key, params);

// A scenario's own text in this page's locale: `field` ('title', 'goal', 'hints') of its info,
// or the file's English member (`title_en` …) in English where the file has one.
export function scenarioText(info, field, localeName = current) {
  const english = localeName === 'en' ? info?.[`${field}_en`] : undefined;
  return english !== undefined && english.length > 0 ? english : info?.[field];
}

// The label of check or score item `index` (`kind` 'check' or 'score') in this page's locale.
export function scenarioLabel(info, kind, index, label, localeName = current) {
  const english = localeName === 'en' ? info?.[`${kind}_labels_en`]?.[index] : undefined;
  return english ? english : label;
}

const ATTRIBUTES = [['tTitle', 'title'], ['tPlaceholder', 'placeholder'], ['tAriaLabel', 'aria-label']];

// Fills every element under `root` that names a key, and the document's language.
export function applyTexts(root = document) {
  for (const el of root.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  for (const [data, attribute] of ATTRIBUTES) {
    for (const el of root.querySelectorAll(`[data-t-${attribute}]`)) el.setAttribute(attribute, t(el.dataset[data]));
  }
  if (root.documentElement) root.documentElement.lang = current;
}

// The header's choice of locale: every locale by its own name; a change is kept and the page
// loads again in it.
export function mountLocaleChoice(select, storage = globalThis.window?.localStorage) {
  select.replaceChildren(
    ...Object.keys(CATALOGUES).map((name) => {
      const option = document.createElement('option');
      option.value = name;
      option.textContent = translate(name, 'page.locale.name');
      return option;
    }),
  );
  select.value = current;
  select.title = t('page.locale.choice');
  select.setAttribute('aria-label', select.title);
  select.addEventListener('change', () => {
    try {
      storage.setItem(LOCALE_KEY, select.value);
    } catch {
      // A full or blocked storage only loses the choice.
    }
    window.location.reload();
  });
}
