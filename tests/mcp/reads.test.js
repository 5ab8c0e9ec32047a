// The reading tools through a real client, and their replies byte for byte:
// list_trees, get_tree and conflicts on fixture trees.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { Fixture, textOf, write } from './tools_fixture.js';

describe('tree reading and conflict tools', () => {
  let fx, atlas, bravo;

  before(async () => {
    fx = new Fixture();
    atlas = fx.root('atlas');
    bravo = fx.root('bravo');
    write(join(atlas, 'AGENTS.md'), '# Atlas');
    write(join(atlas, 'archive', '2024-01-01 kickoff.md'), '# Kickoff');
    write(join(atlas, 'notes.md'), 'mine');
    write(join(atlas, 'notes 2.md'), 'theirs');
    write(join(atlas, 'plan.sync-conflict-20240101-120000-ABC.md'), 'orphan');
    fx.saveTrees([
      {
        id: 't-atlas',
        name: 'Atlas',
        root: atlas,
        mode: 'ask-first',
        settle_secs: 90,
        locks: { relative: ['archive'] },
        preferences: ['dates first'],
        linked: [{ id: 'l-1', label: 'site', identity: { kind: 'url', url: 'https://atlas.test' } }],
      },
      { id: 't-bravo', name: 'Bravo', root: bravo },
    ]);
    await fx.connect();
  });

  after(() => fx.close());

  test('the tool list offers all fifteen tools in order', async () => {
    const { tools } = await fx.client.listTools();
    assert.deepEqual(
      tools.map((tool) => tool.name),
      [
        'propose_reorg', 'apply_moves', 'tend', 'organize', 'lock', 'unlock',
        'list_trees', 'get_tree', 'conflicts',
        'list_meetings', 'get_meeting', 'fetch_meetings', 'ingestion',
        'search', 'catch_up',
      ],
    );
    const listTrees = tools.find((tool) => tool.name === 'list_trees');
    assert.deepEqual(listTrees.inputSchema, { additionalProperties: false, properties: {}, type: 'object' });
  });

  test('list_trees names both trees', async () => {
    const result = await fx.call('list_trees', {});
    assert.equal(result.isError, false);
    assert.equal(
      textOf(result),
      `tovik is tending 2 projects.\nAtlas lives in ${atlas}, tended in ask first mode.\n` +
        `Bravo lives in ${bravo}, tended in auto tidy mode.`,
    );
    assert.deepEqual(result.structuredContent.trees[0], {
      id: 't-atlas',
      linked_count: 1,
      lock_policy: 'all-unlocked',
      locked_count: 1,
      mode: 'ask-first',
      name: 'Atlas',
      preferences: ['dates first'],
      root: atlas,
      settle_secs: 90,
    });
  });

  test('get_tree describes one tree by its folder', async () => {
    const result = await fx.call('get_tree', { tree: `${atlas}/` });
    assert.equal(
      textOf(result),
      `Atlas lives in ${atlas}, tended in ask first mode.\n` +
        'it waits about 2 minutes of quiet before tending.\n' +
        'one spot is held in place and left untouched.\n' +
        'tidy preferences: dates first.\n' +
        'linked: site.\n' +
        'at the top level: one folder (archive) and 4 loose files ' +
        '(AGENTS.md, notes 2.md, notes.md, plan.sync-conflict-20240101-120000-ABC.md).',
    );
    assert.deepEqual(result.structuredContent.linked, [
      { id: 'l-1', kind: 'url', label: 'site', resolves_to: 'https://atlas.test' },
    ]);
    assert.deepEqual(result.structuredContent.locked_paths, ['archive']);
  });

  test('conflicts pairs copies with their originals', async () => {
    const result = await fx.call('conflicts', { tree: 'Atlas' });
    assert.equal(
      textOf(result),
      '2 conflicts in Atlas to reconcile:\n' +
        '- notes 2.md (a numbered duplicate), alongside notes.md\n' +
        '- plan.sync-conflict-20240101-120000-ABC.md (a sync conflict copy), its original (plan.md) is no longer here\n' +
        'tovik never throws either away. open each pair and keep what you want.',
    );
    const none = await fx.call('conflicts', { tree: 't-bravo' });
    assert.equal(textOf(none), 'no sync conflicts in Bravo. nothing to reconcile.');
    assert.deepEqual(none.structuredContent, { conflicts: [] });
  });

  test('an unknown tree is a failed call', async () => {
    const result = await fx.call('get_tree', { tree: join(atlas, 'archive') });
    assert.equal(result.isError, true);
    assert.equal(textOf(result), `no tree matches ${join(atlas, 'archive')}. see list_trees, or adopt it in tovik first.`);
    assert.equal(result.structuredContent, undefined);
  });

  test('replies are single lines with sorted keys', () => {
    const out = fx.raw([
      { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'conflicts', arguments: { tree: 'Bravo' } } },
      { jsonrpc: '2.0', id: 'b', method: 'tools/call', params: { name: 'get_tree', arguments: { tree: 't-bravo' } } },
      { jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'get_tree' } },
    ]);
    const bravoLine = `Bravo lives in ${bravo}, tended in auto tidy mode.`;
    assert.equal(
      out,
      '{"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"no sync conflicts in Bravo. nothing to reconcile.","type":"text"}],' +
        '"isError":false,"structuredContent":{"conflicts":[]}}}\n' +
        '{"jsonrpc":"2.0","id":"b","result":{"content":[{"text":' +
        JSON.stringify(
          `${bravoLine}\nit waits about 10 minutes of quiet before tending.\n` +
            'nothing is held in place; tovik may tend anything here.\nno tidy preferences set yet.\n' +
            'at the top level: nothing yet.',
        ) +
        ',"type":"text"}],"isError":false,"structuredContent":{"id":"t-bravo","layout":{"files":[],"folders":[]},' +
        `"linked":[],"lock_policy":"all-unlocked","locked_paths":[],"mode":"auto-tidy","name":"Bravo",` +
        `"preferences":[],"root":${JSON.stringify(bravo)},"settle_secs":600}}}\n` +
        '{"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"this tool needs a tree.","type":"text"}],"isError":true}}\n',
    );
  });
});
