// The meeting tools through a real client: notes filed by ingestion and
// fetch_meetings are read back by list_meetings and get_meeting, each filing
// leaves a receipt, and a locked archive refuses filing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { Fixture, textOf, write } from './tools_fixture.js';

describe('meeting tools', () => {
  let fx, atlas, locked, notes;

  before(async () => {
    fx = new Fixture();
    atlas = fx.root('atlas');
    locked = fx.root('locked');
    notes = join(fx.dir, 'notes');
    write(join(notes, '2024-02-01 planning.md'), '# Planning\nwe planned');
    write(join(notes, '2024-03-01 review.md'), '# Review\nwe reviewed');
    write(join(notes, 'image.png'), 'not a note');
    fx.saveTrees([
      { id: 't-atlas', name: 'Atlas', root: atlas },
      { id: 't-locked', name: 'Locked', root: locked, locks: { relative: ['archive'] } },
    ]);
    await fx.connect();
  });

  after(() => fx.close());

  test('ingestion files a note that list_meetings and get_meeting read back', async () => {
    const filed = await fx.call('ingestion', {
      tree: 'Atlas',
      title: 'Design review',
      body: 'We agreed on the plan.',
      date: '2024-06-01',
      participants: [' Ann ', '', 3, 'Bo'],
    });
    assert.equal(filed.isError, false, textOf(filed));
    const relPath = filed.structuredContent.rel_path;
    assert.match(relPath, /^archive\//);
    assert.equal(
      textOf(filed),
      `filed "Design review" into Atlas, at ${relPath}. tovik keeps it and never deletes, so this can be undone.`,
    );
    assert.deepEqual(filed.structuredContent, { date: '2024-06-01', rel_path: relPath, title: 'Design review', tree: 'Atlas' });
    assert.match(readFileSync(join(atlas, relPath), 'utf8'), /Ann, Bo/);
    assert.equal(fx.receipts().length, 1);

    const listed = await fx.call('list_meetings', { tree: 'Atlas' });
    assert.equal(listed.structuredContent.meetings.length, 1);
    const [entry] = listed.structuredContent.meetings;
    assert.equal(entry.rel_path, relPath);
    assert.equal(textOf(listed), `1 meeting note in Atlas, newest first:\n- ${entry.title} (2024-06-01). lives at ${relPath}.`);

    const read = await fx.call('get_meeting', { tree: 'Atlas', id: entry.id });
    assert.equal(read.structuredContent.title, 'Design review');
    assert.equal(read.structuredContent.date, '2024-06-01');
    assert.deepEqual(read.structuredContent.participants, []);
    assert.match(read.structuredContent.body, /We agreed on the plan\./);
    assert.equal(textOf(read), `Design review\n2024-06-01\n\n${read.structuredContent.body}`);

    const again = await fx.call('ingestion', { tree: 'Atlas', title: 'Design review', body: 'x', date: '2024-06-01' });
    assert.equal(again.isError, true);
    assert.match(textOf(again), /^tovik could not file that note: destination already exists: /);
  });

  test('fetch_meetings files a folder once, then has nothing new', async () => {
    const first = await fx.call('fetch_meetings', { tree: 'Atlas', from: notes });
    assert.equal(
      textOf(first),
      "filed 2 new meeting notes into Atlas's archive. tovik keeps them and never deletes, so this can be undone.",
    );
    assert.deepEqual(first.structuredContent, {
      filed: 2,
      notes: ['filing "Review" into archive', 'filing "Planning" into archive'],
    });
    assert.equal(fx.receipts().length, 3);

    const second = await fx.call('fetch_meetings', { tree: 'Atlas', from: notes });
    assert.equal(textOf(second), "nothing new to file. Atlas's archive is already current.");
    assert.deepEqual(second.structuredContent, { filed: 0 });

    const listed = await fx.call('list_meetings', { tree: 'Atlas', limit: 2 });
    assert.deepEqual(listed.structuredContent.meetings.map((m) => m.date), ['2024-06-01', '2024-03-01']);

    const noSource = await fx.call('fetch_meetings', { tree: 'Atlas' });
    assert.equal(noSource.isError, false);
    assert.equal(noSource.structuredContent, undefined);
    assert.match(textOf(noSource), /^no meeting source is set for Atlas\./);
  });

  test('a locked archive refuses filing before reading the note', async () => {
    for (const [tool, args] of [['ingestion', { tree: 'Locked' }], ['fetch_meetings', { tree: 'Locked', from: notes }]]) {
      const result = await fx.call(tool, args);
      assert.equal(result.isError, true);
      assert.equal(textOf(result), 'the archive is locked, so tovik will not file there. unlock it first.');
    }
    const listed = await fx.call('list_meetings', { tree: 'Locked' });
    assert.equal(textOf(listed), 'no meeting notes are kept in Locked yet.');
  });

  test('a note outside the tree is refused, byte for byte', () => {
    assert.equal(
      fx.raw([{ jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 'get_meeting', arguments: { tree: 'Atlas', id: '../x.md' } } }]),
      '{"jsonrpc":"2.0","id":4,"result":{"content":[{"text":"tovik could not read that note: path ../x.md is not inside the tree root",' +
        '"type":"text"}],"isError":true}}\n',
    );
  });
});
