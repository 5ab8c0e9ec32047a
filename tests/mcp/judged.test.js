// With a session token, the tending tools plan through the model gateway: a
// fake gateway on 127.0.0.1 judges every plan.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { connect, textOf, write } from './support.js';

describe('tending tools with a model-judged plan', () => {
  let dir, project, gateway, client;
  let verdict = { verdict: 'skip' };
  const seen = [];

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'tovik-mcp-judged-'));
    project = join(dir, 'project');
    for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) write(join(project, name), '%PDF');
    write(join(dir, 'state', 'trees.json'), JSON.stringify([{ id: 't-1', name: 'demo', root: project }]));

    gateway = createServer((request, response) => {
      let body = '';
      request.on('data', (chunk) => {
        body += chunk;
      });
      request.on('end', () => {
        seen.push({ url: request.url, authorization: request.headers.authorization, body });
        response.setHeader('content-type', 'application/json');
        response.end(JSON.stringify({ text: JSON.stringify(verdict) }));
      });
    });
    await new Promise((resolve) => gateway.listen(0, '127.0.0.1', resolve));

    ({ client } = await connect({
      HOME: dir,
      TOVIK_STATE_DIR: join(dir, 'state'),
      TOVIK_GATEWAY: `http://127.0.0.1:${gateway.address().port}`,
      TOVIK_SESSION_TOKEN: 'token-1',
    }));
  });

  after(async () => {
    await client?.close();
    await new Promise((resolve) => gateway?.close(resolve));
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const call = (name, args) => client.callTool({ name, arguments: args });

  test('a skipped plan previews as tidy and moves nothing', async () => {
    const preview = await call('propose_reorg', { tree: 'demo' });
    assert.equal(preview.isError, false, textOf(preview));
    assert.equal(
      textOf(preview),
      'nothing to move. it looks tidy already.\n\nthese docs would be brought current:\n- AGENTS.md\n- CLAUDE.md',
    );
    assert.equal(preview.structuredContent.summary, 'leaving this one as it is.');
    assert.equal(preview.structuredContent.is_empty, true);
    assert.equal(seen.at(-1).url, '/v1/complete');
    assert.equal(seen.at(-1).authorization, 'Bearer token-1');

    const applied = await call('apply_moves', { tree: 'demo' });
    assert.equal(textOf(applied), "nothing needed moving, and the tree's docs are current. it was already tidy.");
    assert.ok(existsSync(join(project, 'a.pdf')));
  });

  test('a revised plan carries out the renamed folders', async () => {
    verdict = { verdict: 'revise', rename_folders: { references: 'papers' } };
    const tended = await call('tend', { tree: 'demo', apply: true, mode: 'free-rein' });
    assert.equal(tended.isError, false, textOf(tended));
    assert.equal(tended.structuredContent.moved, 3);
    assert.ok(existsSync(join(project, 'papers', 'a.pdf')));
  });
});
