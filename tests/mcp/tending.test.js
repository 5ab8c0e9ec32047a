// A real MCP client drives the built tovik-mcp: it connects over stdio, lists
// the tools and calls the tending and lock tools on fixture trees.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const bin = join(process.env.TOVIK_BIN ?? '', 'mcp', 'tovik-mcp');

function write(path, text = '') {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
}

describe('tovik-mcp through the SDK client', () => {
  let dir, state, project, loose, client, stderr;

  before(async () => {
    assert.ok(existsSync(bin), `no program at ${bin}; set TOVIK_BIN to the release build folder`);
    dir = mkdtempSync(join(tmpdir(), 'tovik-mcp-e2e-'));
    state = join(dir, 'state');
    project = join(dir, 'project');
    loose = join(dir, 'loose');
    for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) write(join(project, name), '%PDF');
    write(join(project, 'solo', 'only.txt'), 'just me');
    mkdirSync(join(project, 'code', '.git'), { recursive: true });
    for (const name of ['x.png', 'y.png', 'z.png']) write(join(loose, name), 'png');
    write(join(state, 'trees.json'), JSON.stringify([{ id: 't-1', name: 'demo', root: project }]));

    const transport = new StdioClientTransport({
      command: bin,
      args: ['serve'],
      // The transport would forward only a few variables of its own choosing.
      env: { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: dir, TOVIK_STATE_DIR: state, NO_COLOR: '1' },
      stderr: 'pipe',
    });
    stderr = '';
    transport.stderr?.on('data', (chunk) => {
      stderr += chunk;
    });
    client = new Client({ name: 'tovik-e2e', version: '1.0.0' });
    await client.connect(transport);
  });

  after(async () => {
    await client?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const call = (name, args) => client.callTool({ name, arguments: args });
  const textOf = (result) => result.content.map((item) => item.text).join('');
  const receipts = () => (existsSync(join(state, 'receipts')) ? readdirSync(join(state, 'receipts')) : []);

  test('the handshake names the server and its instructions', async () => {
    assert.deepEqual(client.getServerVersion(), { name: 'tovik', version: '0.0.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.match(client.getInstructions(), /^Tovik keeps this project's files tidy/);
    assert.deepEqual(await client.ping(), {});
  });

  test('the tool list starts with the tending and lock tools', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.slice(0, 6).map((tool) => tool.name),
      ['propose_reorg', 'apply_moves', 'tend', 'organize', 'lock', 'unlock'],
    );
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
    }
    const apply = tools.find((tool) => tool.name === 'apply_moves');
    assert.deepEqual(apply.inputSchema.properties.mode.enum, ['ask-first', 'auto-tidy', 'free-rein']);
    assert.deepEqual(apply.inputSchema.required, ['tree']);
  });

  test('an unknown tool is a failed call, not a protocol error', async () => {
    const result = await call('Lock', {});
    assert.equal(result.isError, true);
    assert.equal(textOf(result), 'tovik has no tool named Lock');
  });

  test('lock and unlock change the stored locks and warn about code', async () => {
    const locked = await call('lock', { tree: 'demo', subpath: ' code ' });
    assert.equal(locked.isError, false);
    assert.equal(textOf(locked), 'locked code. tovik will leave it untouched (unlock reopens it).');
    assert.deepEqual(locked.structuredContent, { locked: 'code', tree: 't-1', whole_tree: false });
    assert.deepEqual(JSON.parse(readFileSync(join(state, 'trees.json'), 'utf8'))[0].locks.relative, ['code']);

    const unlocked = await call('unlock', { tree: project, subpath: 'code' });
    assert.equal(unlocked.isError, false);
    assert.equal(
      textOf(unlocked),
      'unlocked code. tovik may tend it now (lock reverses this). heads up: code holds code (1 git repo). ' +
        'tovik is for context, not code, so keep the code locked and unlock just the context beside it.',
    );
    assert.deepEqual(unlocked.structuredContent, {
      code_warning: true,
      repos: ['code'],
      tree: 't-1',
      unlocked: 'code',
      whole_tree: false,
    });
    assert.deepEqual(JSON.parse(readFileSync(join(state, 'trees.json'), 'utf8'))[0].locks.relative, []);
  });

  test('propose_reorg previews without moving anything', async () => {
    const result = await call('propose_reorg', { tree: 't-1' });
    assert.equal(result.isError, false);
    const preview = result.structuredContent;
    assert.equal(preview.is_empty, false);
    assert.deepEqual(preview.doc_writes, ['AGENTS.md', 'CLAUDE.md']);
    assert.deepEqual(preview.actions[0], {
      op: 'create-dir',
      to: 'references',
      reason: '3 pdf files piled up, gathering them into references/',
    });
    assert.ok(textOf(result).includes('\n- move a.pdf into references/a.pdf (a pdf file, filing it under references/)'));
    assert.ok(textOf(result).endsWith('these docs would be brought current:\n- AGENTS.md\n- CLAUDE.md'));
    assert.ok(existsSync(join(project, 'a.pdf')));
    assert.deepEqual(receipts(), []);
  });

  test('tend previews, then carries out the sure part by the tree\'s mode', async () => {
    const preview = await call('tend', { tree: 'demo' });
    assert.equal(preview.structuredContent.applied, false);

    const tended = await call('tend', { tree: 'demo', apply: true });
    assert.equal(tended.isError, false, textOf(tended));
    assert.equal(
      textOf(tended),
      'moved 3 files, made one folder, and brought 2 docs current. you can undo this whenever you like.',
    );
    const { receipt_id: id, ...counts } = tended.structuredContent;
    assert.deepEqual(receipts(), [`${id}.json`]);
    assert.equal(counts.moved, 3);
    assert.equal(counts.reversible, true);
    assert.ok(existsSync(join(project, 'references', 'a.pdf')));
    assert.ok(existsSync(join(project, 'AGENTS.md')));

    const again = await call('tend', { tree: 'demo', apply: true });
    assert.equal(textOf(again), 'already tidy, and the context is current.');
    assert.equal(again.structuredContent.receipt_id, null);
    assert.equal(again.structuredContent.reversible, false);
    assert.equal(receipts().length, 1);
  });

  test('apply_moves carries out the rest of the plan', async () => {
    const bad = await call('apply_moves', { tree: 'demo', mode: 'Free-Rein' });
    assert.equal(bad.isError, true);
    assert.equal(textOf(bad), 'mode should be ask-first, auto-tidy, or free-rein, not Free-Rein.');

    const applied = await call('apply_moves', { tree: 'demo' });
    assert.equal(applied.isError, false, textOf(applied));
    assert.match(textOf(applied), /^moved one file.*\. you can undo this whenever you like\.$/);
    assert.ok(existsSync(join(project, 'only.txt')));
    assert.equal(receipts().length, 2);
  });

  test('organize tidies a folder that is no tree', async () => {
    const missing = await call('organize', { folder: join(dir, 'nowhere') });
    assert.equal(missing.isError, true);
    assert.equal(
      textOf(missing),
      `tovik could not find the folder ${join(dir, 'nowhere')}: No such file or directory (os error 2)`,
    );

    const preview = await call('organize', { folder: loose });
    assert.equal(preview.structuredContent.applied, false);
    assert.equal(preview.structuredContent.doc_writes, undefined);

    const applied = await call('organize', { folder: loose, apply: true });
    assert.equal(applied.isError, false, textOf(applied));
    assert.equal(textOf(applied), 'moved 3 files and made one folder. you can undo this whenever you like.');
    assert.ok(existsSync(join(loose, 'images', 'x.png')));
    assert.ok(!existsSync(join(loose, 'AGENTS.md')));
    const receipt = JSON.parse(readFileSync(join(state, 'receipts', `${applied.structuredContent.receipt_id}.json`)));
    assert.equal(receipt.tree_id, null);
    assert.equal(stderr, '');
  });
});
