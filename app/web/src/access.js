// Who the page's holder is. A page opened as /#token=... logs in with that token first and
// drops it from the address at once (the fragment never reaches a server, and after
// replaceState it is in no history entry either), so an instructor's console can open a
// trainee's page. Then the server says whether the credentials only watch (GET /whoami); a
// watching page says so in its header and disables the controls that would change anything.
// The server refuses those anyway (403); a refusal that still comes shows in the tab's error line.

import { loginOnce, sendToken } from './login.js';
import { t } from './locale.js';

export const READ_ONLY_TEXT = {
  badge: t('page.access.watching_only'),
  title: t('page.access.this_page_was_opened'),
};

// The token of a "#token=..." fragment, or ''.
export function fragmentToken(hash) {
  if (typeof hash !== 'string' || !hash.startsWith('#token=')) return '';
  try {
    return decodeURIComponent(hash.slice('#token='.length)).trim();
  } catch {
    return '';
  }
}

// Takes a token out of the address and logs in with it. A wrong one leaves the page to the
// login prompt, as if no token had come.
async function loginFromFragment() {
  const token = fragmentToken(window.location.hash);
  if (!window.location.hash.startsWith('#token=')) return;
  window.history.replaceState(null, '', window.location.pathname + window.location.search);
  if (token !== '') await sendToken(token);
}

async function askWhoami() {
  const response = await fetch('/whoami', { cache: 'no-store' });
  if (response.status === 401) return null;
  if (!response.ok) return { read_only: false };
  return response.json();
}

// Whether the page only watches. Where the host has no /whoami (the desktop window) or cannot
// be asked, the page has the controls.
export async function startAccess() {
  try {
    await loginFromFragment();
    let who = await askWhoami();
    if (who === null) {
      await loginOnce();
      who = await askWhoami();
    }
    return who?.read_only === true;
  } catch {
    return false;
  }
}

// The controls a watching page may not use: every input of the dock's tab bodies, the views'
// scan button, beam settings, levels, auto and mill buttons, the stage bar, and the header's
// fast forward; also those a part of the page adds or enables later. The tab bar, the views'
// own tools (measuring, the filter) and the chamber's camera stay, so everything can be looked
// at. A drag on an image that would move the stage is refused by the server, and the view
// shows the refusal.
const WATCH_ONLY = [
  '#controls [data-tab-body] :is(button, input, select, textarea)',
  '#workspace :is([data-scan], [data-menu]:not([data-menu="filter"]), [data-level], [data-auto-cb], [data-mill])',
  '#workspace .stage-bar :is(button, input)',
].join(', ');

export function showReadOnly({ header, fastForward }) {
  document.documentElement.dataset.readOnly = 'true';
  const badge = document.createElement('span');
  badge.id = 'read-only';
  badge.className = 'badge read-only';
  badge.textContent = READ_ONLY_TEXT.badge;
  badge.title = READ_ONLY_TEXT.title;
  header.querySelector('strong')?.after(badge);
  const disableAll = () => {
    if (fastForward && !fastForward.disabled) fastForward.disabled = true;
    for (const input of document.querySelectorAll(WATCH_ONLY)) {
      if (!input.disabled) input.disabled = true;
    }
  };
  disableAll();
  new MutationObserver(disableAll).observe(document.body, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ['disabled'],
  });
}
