// Shared set-up for the reading, search, meeting, catch-up and registration
// tests: a temporary folder with a state directory and tree roots, the built
// tovik-mcp behind a real SDK client, and raw line exchanges for byte-exact
// replies.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const bin = join(process.env.TOVIK_BIN ?? '', 'mcp', 'tovik-mcp');

// The longest one run of the program may take before the test fails:
// generous, as a loaded machine may take seconds where a quiet one takes
// milliseconds.
export const WAIT_MS = 60000;

export function write(path, content = '') {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, content);
}

export const textOf = (result) => result.content.map((item) => item.text).join('');

// A temporary home for one suite: `state` is TOVIK_STATE_DIR, `root(name)`
// a tree root (created, canonical), `saveTrees` writes trees.json.
export class Fixture {
  constructor() {
    assert.ok(existsSync(bin), `no program at ${bin}; set TOVIK_BIN to the release build folder`);
    this.dir = realpathSync(mkdtempSync(join(tmpdir(), 'tovik-mcp-tools-')));
    this.state = join(this.dir, 'state');
    mkdirSync(this.state);
  }

  root(name) {
    const path = join(this.dir, 'trees', name);
    mkdirSync(path, { recursive: true });
    return path;
  }

  saveTrees(trees) {
    write(join(this.state, 'trees.json'), JSON.stringify(trees, null, 2));
  }

  receipts() {
    const folder = join(this.state, 'receipts');
    return existsSync(folder) ? readdirSync(folder) : [];
  }

  env(extra = {}) {
    // The transport would forward only a few variables of its own choosing.
    return {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: this.dir,
      TOVIK_STATE_DIR: this.state,
      NO_COLOR: '1',
      ...extra,
    };
  }

  async connect() {
    const transport = new StdioClientTransport({ command: bin, args: ['serve'], env: this.env(), stderr: 'pipe' });
    this.client = new Client({ name: 'tovik-tools-e2e', version: '1.0.0' });
    await this.client.connect(transport);
    return this.client;
  }

  call(name, args) {
    return this.client.callTool({ name, arguments: args });
  }

  // Sends LINES (objects are written as compact JSON) and returns standard
  // output exactly as the program wrote it.
  raw(lines) {
    const input = lines.map((line) => (typeof line === 'string' ? line : JSON.stringify(line)) + '\n').join('');
    const run = spawnSync(bin, ['serve'], { input, env: this.env(), encoding: 'utf8', timeout: WAIT_MS });
    assert.equal(run.status, 0, run.stderr);
    return run.stdout;
  }

  // Runs the program with ARGS and no input.
  run(args, extraEnv = {}) {
    return spawnSync(bin, args, { env: this.env(extraEnv), encoding: 'utf8', timeout: WAIT_MS, input: '' });
  }

  async close() {
    await this.client?.close();
    rmSync(this.dir, { recursive: true, force: true });
  }
}
