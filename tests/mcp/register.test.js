// `tovik-mcp register` into a temporary home: a dry run changes nothing, a
// run writes the agents' files keeping every other key, and a second run
// leaves them byte for byte.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { Fixture, bin, write } from './tools_fixture.js';

const catchupCommand =
  '---\ndescription: catch up on this project with tovik\n---\n\n' +
  "Use Tovik's `catch_up` tool for the project in the current folder, and give me the\n" +
  "briefing it returns. If it is unclear which project this folder is, call Tovik's\n" +
  '`list_trees` first and match by folder, then catch up on that one.\n';

describe('registration with coding agents', () => {
  let fx, home, command, entry;

  before(() => {
    fx = new Fixture();
    home = join(fx.dir, 'home');
    mkdirSync(home);
    command = realpathSync(bin);
    entry = { args: ['serve'], command, type: 'stdio' };
  });

  after(() => fx.close());

  const register = (...args) => fx.run(['register', ...args], { TOVIK_AGENT_HOME: home });

  test('a dry run reports and writes nothing', () => {
    const run = register('--dry-run', '--agent', 'all');
    assert.equal(run.status, 0, run.stderr);
    assert.equal(
      run.stdout,
      'for claude code, tovik would:\n' +
        `  - tovik added to the tool list (${home}/.claude.json)\n` +
        `  - the /catchup command (${home}/.claude/commands/catchup.md)\n` +
        'for cursor, tovik would:\n' +
        `  - tovik added to the tool list (${home}/.cursor/mcp.json)\n` +
        '\nthis was a dry run. re-run without --dry-run to set it up.\n',
    );
    assert.deepEqual(readdirSync(home), []);
  });

  test('a run keeps every other key of an existing config', () => {
    write(
      join(home, '.claude.json'),
      JSON.stringify({ theme: 'dark', projects: { '/x': { allowedTools: ['a'] } }, mcpServers: { other: { command: 'x' } } }),
    );
    const run = register('--agent', 'claude-code', '--agent', 'cursor');
    assert.equal(run.status, 0, run.stderr);
    assert.equal(
      run.stdout,
      'registered tovik with claude code:\n' +
        `  - tovik added to the tool list (${home}/.claude.json)\n` +
        `  - the /catchup command (${home}/.claude/commands/catchup.md)\n` +
        'registered tovik with cursor:\n' +
        `  - tovik added to the tool list (${home}/.cursor/mcp.json)\n`,
    );
    const claude = readFileSync(join(home, '.claude.json'), 'utf8');
    assert.deepEqual(JSON.parse(claude), {
      mcpServers: { other: { command: 'x' }, tovik: entry },
      projects: { '/x': { allowedTools: ['a'] } },
      theme: 'dark',
    });
    assert.ok(claude.startsWith('{\n  "mcpServers": {\n    "other": {\n'), claude);
    assert.ok(!claude.endsWith('\n'));
    assert.equal(
      readFileSync(join(home, '.cursor', 'mcp.json'), 'utf8'),
      JSON.stringify({ mcpServers: { tovik: entry } }, null, 2),
    );
    assert.equal(readFileSync(join(home, '.claude', 'commands', 'catchup.md'), 'utf8'), catchupCommand);
  });

  test('a second run changes nothing', () => {
    const files = ['.claude.json', '.cursor/mcp.json', '.claude/commands/catchup.md'].map((f) => join(home, f));
    const before = files.map((f) => [readFileSync(f, 'utf8'), statSync(f).mtimeMs]);
    const run = register('--agent', 'all');
    assert.equal(run.status, 0, run.stderr);
    assert.equal(
      run.stdout,
      'registered tovik with claude code:\n' +
        `  - tovik's tools, already registered (${home}/.claude.json)\n` +
        `  - the /catchup command, already current (${home}/.claude/commands/catchup.md)\n` +
        'registered tovik with cursor:\n' +
        `  - tovik's tools, already registered (${home}/.cursor/mcp.json)\n`,
    );
    assert.deepEqual(files.map((f) => [readFileSync(f, 'utf8'), statSync(f).mtimeMs]), before);
  });

  test('a config that is not json is left untouched', () => {
    const other = join(fx.dir, 'other-home');
    write(join(other, '.cursor', 'mcp.json'), '{"a": ');
    const run = fx.run(['register', '--agent', 'cursor'], { TOVIK_AGENT_HOME: other });
    assert.equal(run.status, 1);
    assert.equal(run.stdout, '');
    assert.equal(
      run.stderr,
      `Error: ${other}/.cursor/mcp.json is not valid json; leaving it untouched\n\nCaused by:\n    EOF while parsing a value at line 1 column 6\n`,
    );
    assert.equal(readFileSync(join(other, '.cursor', 'mcp.json'), 'utf8'), '{"a": ');
    assert.equal(existsSync(join(other, '.claude.json')), false);
  });

  test('HOME is used when TOVIK_AGENT_HOME is not set', () => {
    const run = fx.run(['register', '--agent', 'claude'], { HOME: home });
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stdout, /already registered/);
    const bad = fx.run(['register', '--agent', 'vim']);
    assert.equal(bad.status, 1);
    assert.equal(bad.stderr, 'Error: tovik does not know the agent vim\n');
  });
});
