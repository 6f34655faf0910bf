// The command bridge: every command is a POST of its JSON arguments to /cmd/NAME on the page's
// own origin. A success is the reply's JSON value, or its bytes for the image commands; a
// failure rejects with the program's plain error text (a string, also when the request itself
// could not be made). A server that asks for an access token answers 401: the page then asks
// for the token once (login.js) and sends the command again. Every command names the page's
// locale (Accept-Language), in which the program words its refusals and notices.

import { loginOnce } from './login.js';
import { locale } from './locale.js';

function post(name, args) {
  return fetch(`/cmd/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'Accept-Language': locale() },
    body: JSON.stringify(args),
  });
}

export async function invoke(name, args = {}) {
  let response;
  try {
    response = await post(name, args);
    if (response.status === 401) {
      await loginOnce();
      response = await post(name, args);
    }
  } catch (error) {
    throw String(error?.message ?? error);
  }
  if (!response.ok) throw await response.text();
  const type = response.headers.get('Content-Type') || '';
  if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
  return JSON.parse(await response.text());
}
