// The command bridge: every command is a POST of its JSON arguments to /cmd/NAME on the page's
// own origin. A success is the reply's JSON value, or its bytes for the image commands; a
// failure rejects with the program's plain error text (a string, also when the request itself
// could not be made).

export async function invoke(name, args = {}) {
  let response;
  try {
    response = await fetch(`/cmd/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
  } catch (error) {
    throw String(error?.message ?? error);
  }
  if (!response.ok) throw await response.text();
  const type = response.headers.get('Content-Type') || '';
  if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
  return JSON.parse(await response.text());
}
