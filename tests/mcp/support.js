// Shared by the end-to-end tests: the built program, fixture files and a
// connected SDK client.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const bin = join(process.env.TOVIK_BIN ?? '', 'mcp', 'tovik-mcp');

export function write(path, text = '') {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
}

// Starts the server with exactly ENV (the transport would otherwise forward
// only a few variables of its own choosing) and connects a client to it.
// Whatever the server logs is collected in the returned `stderr()`.
export async function connect(env) {
  assert.ok(existsSync(bin), `no program at ${bin}; set TOVIK_BIN to the release build folder`);
  const transport = new StdioClientTransport({
    command: bin,
    args: ['serve'],
    env: { PATH: process.env.PATH ?? '/usr/bin:/bin', NO_COLOR: '1', ...env },
    stderr: 'pipe',
  });
  let log = '';
  transport.stderr?.on('data', (chunk) => {
    log += chunk;
  });
  const client = new Client({ name: 'tovik-e2e', version: '1.0.0' });
  await client.connect(transport);
  return { client, stderr: () => log };
}

export const textOf = (result) => result.content.map((item) => item.text).join('');
