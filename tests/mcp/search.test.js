// The search tool through a real client over a real index file in the state
// directory: trees are indexed on their first search and found at once.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';

import { Fixture, textOf, write } from './tools_fixture.js';

describe('search tool', () => {
  let fx, atlas, bravo;

  before(async () => {
    fx = new Fixture();
    atlas = fx.root('atlas');
    bravo = fx.root('bravo');
    write(join(atlas, 'plans', 'budget.md'), 'The q3 budget is approved.');
    write(join(atlas, 'locked', 'budget.md'), 'A budget nobody may see.');
    write(join(bravo, 'budget.txt'), 'Budget draft for bravo.');
    write(join(bravo, 'other.md'), 'Unrelated.');
    fx.saveTrees([
      { id: 't-atlas', name: 'Atlas', root: atlas, locks: { relative: ['locked'] } },
      { id: 't-bravo', name: 'Bravo', root: bravo },
    ]);
    await fx.connect();
  });

  after(() => fx.close());

  test('finds files in one tree, indexing it first', async () => {
    assert.equal(existsSync(join(fx.state, 'index.sqlite3')), false);
    const result = await fx.call('search', { query: 'budget', tree: 'Atlas' });
    assert.equal(result.isError, false);
    assert.equal(existsSync(join(fx.state, 'index.sqlite3')), true);
    const { hits } = result.structuredContent;
    assert.equal(hits.length, 1);
    assert.deepEqual(
      { tree_id: hits[0].tree_id, tree_name: hits[0].tree_name, rel_path: hits[0].rel_path },
      { tree_id: 't-atlas', tree_name: 'Atlas', rel_path: 'plans/budget.md' },
    );
    assert.equal(textOf(result), `found one match for "budget":\n  Atlas \u00b7 plans/budget.md\n    ${hits[0].snippet}`);
  });

  test('searches every tree without a tree argument', async () => {
    const result = await fx.call('search', { query: ' budget ', tree: '  ', limit: 0 });
    const { hits } = result.structuredContent;
    assert.deepEqual(hits.map((hit) => hit.rel_path).sort(), ['budget.txt', 'plans/budget.md']);
    assert.match(textOf(result), /^found 2 matches for "budget":\n/);
    assert.equal(textOf(result).split('\n').length, 5);

    const one = await fx.call('search', { query: 'budget', limit: 1 });
    assert.equal(one.structuredContent.hits.length, 1);
  });

  test('a tree indexed once is searched as it was indexed', async () => {
    write(join(atlas, 'later.md'), 'another budget');
    const result = await fx.call('search', { query: 'budget', tree: 't-atlas' });
    assert.deepEqual(result.structuredContent.hits.map((hit) => hit.rel_path), ['plans/budget.md']);
  });

  test('misses and failures', async () => {
    const none = await fx.call('search', { query: '?!' });
    assert.equal(textOf(none), 'nothing matched "?!" yet.');
    assert.deepEqual(none.structuredContent, { hits: [] });

    const noQuery = await fx.call('search', { tree: 'Atlas' });
    assert.equal(noQuery.isError, true);
    assert.equal(textOf(noQuery), 'this tool needs a query.');
  });

  test('a miss is one exact line', () => {
    assert.equal(
      fx.raw([{ jsonrpc: '2.0', id: 9, method: 'tools/call', params: { name: 'search', arguments: { query: 'zebra', limit: 2.5 } } }]),
      '{"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"nothing matched \\"zebra\\" yet.","type":"text"}],' +
        '"isError":false,"structuredContent":{"hits":[]}}}\n',
    );
  });
});
