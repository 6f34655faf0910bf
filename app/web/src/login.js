// The token prompt of a server that asks for an access token: shown when a command is refused
// with 401, it sends the token to /login, whose answer sets the session cookie (HttpOnly, so
// the page never holds the token afterwards), and resolves once the server has accepted it.
// Every command refused meanwhile waits for the same prompt, so it appears once. In the
// desktop window no command is ever refused this way and the prompt never appears. Its texts
// follow the browser's language, not the page's choice: the prompt comes before the page.

import { browserLocale, translate } from './locale.js';

const t = (key, params) => translate(browserLocale(), key, params);

export const LOGIN_TEXT = {
  title: t('login.access_token_required'),
  hint: t('login.this_server_only_accepts'),
  placeholder: t('login.access_token'),
  submit: t('login.log_in'),
  wrong: t('login.wrong_token'),
  throttled: (seconds) => t('login.too_many_failed_attempts', { seconds }),
  unreachable: t('login.cannot_reach_the_server'),
};

let pending = null;

// Resolves once the server has set the session cookie.
export function loginOnce() {
  if (!pending) {
    pending = showPrompt().finally(() => {
      pending = null;
    });
  }
  return pending;
}

// The answer to one token: '' when accepted, else the text to show.
export async function sendToken(token) {
  let response;
  try {
    response = await fetch('/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token }),
    });
  } catch {
    return LOGIN_TEXT.unreachable;
  }
  if (response.ok) return '';
  if (response.status === 429) return LOGIN_TEXT.throttled(response.headers.get('Retry-After') || '?');
  return LOGIN_TEXT.wrong;
}

function buildPrompt() {
  const dialog = document.createElement('dialog');
  dialog.className = 'login';
  const form = document.createElement('form');
  const title = document.createElement('strong');
  title.textContent = LOGIN_TEXT.title;
  const hint = document.createElement('p');
  hint.className = 'muted';
  hint.textContent = LOGIN_TEXT.hint;
  const input = document.createElement('input');
  input.type = 'password';
  input.autocomplete = 'current-password';
  input.placeholder = LOGIN_TEXT.placeholder;
  input.setAttribute('aria-label', LOGIN_TEXT.placeholder);
  input.required = true;
  const button = document.createElement('button');
  button.type = 'submit';
  button.textContent = LOGIN_TEXT.submit;
  const note = document.createElement('p');
  note.className = 'error';
  note.setAttribute('role', 'alert');
  form.append(title, hint, input, button, note);
  dialog.append(form);
  // The dialog is named by its title and described by its hint.
  title.id = 'login-title';
  hint.id = 'login-hint';
  dialog.setAttribute('aria-labelledby', title.id);
  dialog.setAttribute('aria-describedby', hint.id);
  // The prompt stays until the server accepts a token: without one the page can do nothing.
  dialog.addEventListener('cancel', (event) => event.preventDefault());
  return { dialog, form, input, button, note };
}

function showPrompt() {
  const prompt = buildPrompt();
  document.body.append(prompt.dialog);
  prompt.dialog.showModal();
  return new Promise((resolve) => {
    prompt.form.addEventListener('submit', async (event) => {
      event.preventDefault();
      prompt.button.disabled = true;
      const problem = await sendToken(prompt.input.value.trim());
      prompt.button.disabled = false;
      prompt.note.textContent = problem;
      if (problem) return;
      prompt.dialog.close();
      prompt.dialog.remove();
      resolve();
    });
  });
}
