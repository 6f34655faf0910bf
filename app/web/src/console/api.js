// The console's requests: its commands (POST /cmd/NAME) and the trainee list. A 401 shows the
// same token prompt as the trainee page, then the request is sent again. Each names the
// console's locale (Accept-Language).

import { loginOnce } from '../login.js';
import { locale } from '../locale.js';

async function send(path, init) {
  for (;;) {
    const response = await fetch(path, init);
    if (response.status !== 401) return response;
    await loginOnce();
  }
}

export async function command(name, args) {
  const response = await send(`/cmd/${name}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'Accept-Language': locale() },
    body: JSON.stringify(args),
  });
  if (!response.ok) throw new Error(await response.text());
  return response.json();
}

export async function scenarios() {
  const response = await send('/api/scenarios', { cache: 'no-store', headers: { 'Accept-Language': locale() } });
  if (!response.ok) return [];
  return response.json();
}

export async function trainees() {
  const response = await send('/api/trainees', { cache: 'no-store', headers: { 'Accept-Language': locale() } });
  if (!response.ok) throw new Error(await response.text());
  return (await response.json()).trainees;
}
