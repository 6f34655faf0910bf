// The console's requests: its commands (POST /cmd/NAME) and the trainee list. A 401 shows the
// same token prompt as the trainee page, then the request is sent again.

import { loginOnce } from '../login.js';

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
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  if (!response.ok) throw new Error(await response.text());
  return response.json();
}

export async function scenarios() {
  const response = await send('/api/scenarios', { cache: 'no-store' });
  if (!response.ok) return [];
  return response.json();
}

export async function trainees() {
  const response = await send('/api/trainees', { cache: 'no-store' });
  if (!response.ok) throw new Error(await response.text());
  return (await response.json()).trainees;
}
