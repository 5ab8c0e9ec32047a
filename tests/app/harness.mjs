// A client of tovik-app-harness for end-to-end tests: starts the harness on
// a state directory of its own, sends request lines and collects every line
// it writes (answers, events and shell calls) in order. Beside it, a tool
// call to tovik-mcp, as an agent makes one while the app runs.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, realpathSync, rmdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const bin = join(process.env.TOVIK_BIN ?? '', 'app', 'tovik-app-harness');
export const mcpBin = join(process.env.TOVIK_BIN ?? '', 'mcp', 'tovik-mcp');

// A temporary folder, removed by `remove()`.
export function tempDir() {
  const path = mkdtempSync(join(tmpdir(), 'tovik-app-'));
  return { path, remove: () => rmSync(path, { recursive: true, force: true }) };
}

// Calls ON_LINE with each line STREAM gives, parsed as JSON.
export function onJsonLines(stream, onLine) {
  let buffer = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    buffer += chunk;
    let end;
    while ((end = buffer.indexOf('\n')) >= 0) {
      const text = buffer.slice(0, end);
      buffer = buffer.slice(end + 1);
      onLine(JSON.parse(text));
    }
  });
}

export const isEvent = (name) => (line) => line.event === name;

// Writes TREES as the state folder STATE's trees.json.
export function saveTrees(state, trees) {
  mkdirSync(state, { recursive: true });
  writeFileSync(join(state, 'trees.json'), JSON.stringify(trees, null, 2));
}

// The environment of a program whose state and home lie in BASE, with a
// gateway nobody answers.
export function envIn(base) {
  return {
    TOVIK_STATE_DIR: join(base, 'state'),
    HOME: join(base, 'home'),
    TOVIK_GATEWAY: 'http://127.0.0.1:9',
  };
}

// The longest any one wait of a test may take before it fails: generous, as
// a loaded machine may take seconds where a quiet one takes milliseconds.
export const WAIT_MS = 60000;

// Waits until CHECK (which may answer a promise) holds, looking every 50 ms
// for at most MS.
export async function until(check, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`not within ${ms} ms: ${what}`);
    await sleep(50);
  }
}

// Adopts the folder ROOT into APP with a settle time of 1 s and returns the
// tree's id once the daemon watches it and has tended it a first time (the
// agent documents).
export async function adoptWatched(app, root) {
  const id = await app.call('adopt_tree', { path: root, policy: 'all-unlocked' });
  assert.equal(await app.call('set_tree_settle', { id, secs: 1 }), null);
  // The daemon watches the tree once it has reloaded: a new folder, made
  // again until the daemon reports it, says it has.
  const probe = join(realpathSync(root), 'inbox');
  await until(() => {
    if (app.lines.some(isEvent('tovik://activity'))) return true;
    if (existsSync(probe)) rmdirSync(probe);
    mkdirSync(probe);
    return false;
  }, 'the daemon sees the tree');
  await app.waitFor(isEvent('tovik://tended'));
  return id;
}

export class Harness {
  // ENV is the whole environment of the harness, beside PATH; WRAP, when
  // given, is a command line that runs the harness (named last).
  constructor(env, wrap = []) {
    assert.ok(existsSync(bin), `no program at ${bin}; set TOVIK_BIN to the release build folder`);
    const [command, ...args] = [...wrap, bin];
    this.child = spawn(command, args, {
      env: { PATH: process.env.PATH ?? '/usr/bin:/bin', ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.lines = [];    // every line written, parsed, in order
    this.taken = 0;     // lines already handed out by `take()`
    this.waiters = [];
    this.stderr = '';
    onJsonLines(this.child.stdout, (line) => {
      this.lines.push(line);
      this.wake();
    });
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
  }

  wake() {
    this.waiters = this.waiters.filter(({ test, resolve }) => {
      const found = this.lines.find(test);
      if (found) resolve(found);
      return !found;
    });
  }

  // The first line (written so far or later) that TEST accepts.
  waitFor(test, ms = WAIT_MS) {
    const found = this.lines.find(test);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no such line within ${ms} ms; lines: ${JSON.stringify(this.lines)}`)), ms);
      this.waiters.push({ test, resolve: (line) => { clearTimeout(timer); resolve(line); } });
    });
  }

  // Writes TEXT as one line, as it is.
  sendRaw(text) {
    this.child.stdin.write(text + '\n');
  }

  // Sends REQUEST and waits for the answer with its id.
  async ask(request) {
    this.sendRaw(JSON.stringify(request));
    return this.waitFor((line) => 'id' in line && deepEqual(line.id, request.id) && ('ok' in line || 'err' in line));
  }

  // Runs command CMD and gives its result, failing the test on an error answer.
  async call(cmd, args) {
    const answer = await this.ask({ id: ++Harness.next, cmd, ...(args === undefined ? {} : { args }) });
    assert.ok('ok' in answer, `${cmd} failed: ${answer.err}`);
    return answer.ok;
  }

  // The lines written since the last take.
  take() {
    const out = this.lines.slice(this.taken);
    this.taken = this.lines.length;
    return out;
  }

  // Closes standard input and gives the exit status.
  async end() {
    this.child.stdin.end();
    return this.exited;
  }
}
Harness.next = 1000;

function deepEqual(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Calls tool NAME of tovik-mcp with ARGS in a server of its own whose
// environment is ENV beside PATH, and gives the call's result.
export async function callTool(env, name, args) {
  assert.ok(existsSync(mcpBin), `no program at ${mcpBin}; set TOVIK_BIN to the release build folder`);
  const requests = [
    { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'agent', version: '1' } } },
    { jsonrpc: '2.0', method: 'notifications/initialized' },
    { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name, arguments: args } },
  ];
  const child = spawn(mcpBin, ['serve'], {
    env: { PATH: process.env.PATH ?? '/usr/bin:/bin', ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (chunk) => { stdout += chunk; });
  child.stderr.setEncoding('utf8').on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  child.stdin.end(requests.map((r) => JSON.stringify(r)).join('\n') + '\n');
  assert.equal(await exited, 0, stderr);
  const reply = stdout.trim().split('\n').map((line) => JSON.parse(line)).find((r) => r.id === 2);
  assert.ok(reply?.result, stdout);
  return reply.result;
}
