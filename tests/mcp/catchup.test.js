// The catch-up tool through a real client: a read-only briefing, then a
// refresh that saves briefs/catch-up.md with a receipt that keeps the former
// text.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { Fixture, textOf, write } from './tools_fixture.js';

const sha256 = (text) => createHash('sha256').update(text).digest('hex');
const closing = '\n\nSaved this briefing into briefs/catch-up.md. The change can be undone if you want the old one back.\n';

describe('catch-up tool', () => {
  let fx, atlas, empty;

  before(async () => {
    fx = new Fixture();
    atlas = fx.root('atlas');
    empty = fx.root('empty');
    write(join(atlas, 'AGENTS.md'), '# Atlas\nMaps for everyone.\n');
    write(join(atlas, 'archive', '2024-04-01 kickoff.md'), '# Kickoff');
    fx.saveTrees([
      {
        id: 't-atlas',
        name: 'Atlas',
        root: atlas,
        linked: [{ id: 'l-1', label: 'site', identity: { kind: 'url', url: 'https://atlas.test' } }],
      },
      { id: 't-empty', name: 'Empty', root: empty },
    ]);
    await fx.connect();
  });

  after(() => fx.close());

  test('without refresh it only reads', async () => {
    const result = await fx.call('catch_up', { tree: 'Atlas', refresh: 'true' });
    assert.equal(result.isError, false);
    assert.match(textOf(result), /^Where Atlas stands\n\nThe project, in its own words:\n\n# Atlas\nMaps for everyone\.\n/);
    assert.deepEqual(result.structuredContent, {
      contract_excerpt: '# Atlas\nMaps for everyone.',
      linked: ['site (url): https://atlas.test'],
      recent_briefs: [],
      recent_meetings: [{ date: '2024-04-01', path: 'archive/2024-04-01 kickoff.md', title: 'kickoff' }],
      tree_name: 'Atlas',
    });
    assert.equal(existsSync(join(atlas, 'briefs')), false);
    assert.deepEqual(fx.receipts(), []);
  });

  test('a refresh saves the briefing and records the former text', async () => {
    const first = await fx.call('catch_up', { tree: 't-atlas', refresh: true });
    const text = textOf(first);
    assert.ok(text.endsWith(closing), text);
    const briefing = text.slice(0, -closing.length);
    assert.equal(readFileSync(join(atlas, 'briefs', 'catch-up.md'), 'utf8'), briefing);
    assert.equal(first.structuredContent.refreshed, true);
    assert.equal(first.structuredContent.brief_path, 'briefs/catch-up.md');

    const receiptOf = (result) =>
      JSON.parse(readFileSync(join(fx.state, 'receipts', `${result.structuredContent.receipt_id}.json`), 'utf8'));
    const receipt = receiptOf(first);
    assert.equal(receipt.tree_id, 't-atlas');
    assert.equal(receipt.summary, 'refreshing the catch-up brief');
    assert.deepEqual(receipt.actions, [
      { op: 'created-dir', path: 'briefs' },
      { op: 'wrote-doc', path: 'briefs/catch-up.md', previous: null, written_sha256: sha256(briefing) },
    ]);

    const second = await fx.call('catch_up', { tree: atlas, refresh: true });
    const rewritten = textOf(second).slice(0, -closing.length);
    assert.deepEqual(receiptOf(second).actions,
      [{ op: 'wrote-doc', path: 'briefs/catch-up.md', previous: briefing, written_sha256: sha256(rewritten) }]);
  });

  test('an empty tree is briefed byte for byte', () => {
    const briefing = 'Where Empty stands\n\nRecent briefs:\n- none yet\n\nRecent meetings:\n- none yet\n';
    assert.equal(
      fx.raw([{ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'catch_up', arguments: { tree: 'Empty' } } }]),
      `{"jsonrpc":"2.0","id":2,"result":{"content":[{"text":${JSON.stringify(briefing)},"type":"text"}],"isError":false,` +
        '"structuredContent":{"contract_excerpt":null,"linked":[],"recent_briefs":[],"recent_meetings":[],"tree_name":"Empty"}}}\n',
    );
  });
});
