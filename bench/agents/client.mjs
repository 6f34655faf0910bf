// What both reference agents share: the official TypeScript SDK's MCP client (from app/web's
// packages) connected to the endpoint the benchmark gives in the environment, and the task.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const sdk = (file) =>
  import(pathToFileURL(path.join(root, 'app/web/node_modules/@modelcontextprotocol/sdk/dist/esm', file)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');

// The task the benchmark runs (KORVEL_TASK), with its start, goal and budget.
export function task() {
  return JSON.parse(readFileSync(process.env.KORVEL_TASK, 'utf8'));
}

// A connected client, and `call(name, args)`: the structured content of a tool call (with `png`,
// the image's bytes, for grab_image), or an Error carrying the tool's text when it is refused.
export async function connect(name) {
  const url = process.env.KORVEL_MCP_URL;
  const token = process.env.KORVEL_MCP_TOKEN;
  if (!url) throw new Error('KORVEL_MCP_URL is not set: run under scripts/agent-bench');
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  let calls = 0;
  const call = async (tool, args = {}) => {
    calls += 1;
    const result = await client.callTool({ name: tool, arguments: args });
    if (result.isError) {
      const text = result.content.find((item) => item.type === 'text')?.text ?? '';
      const error = new Error(`${tool}: ${text}`);
      error.refused = true;
      throw error;
    }
    const image = result.content.find((item) => item.type === 'image');
    return image ? { ...result.structuredContent, png: Buffer.from(image.data, 'base64') } : result.structuredContent;
  };
  return { client, call, calls: () => calls };
}
