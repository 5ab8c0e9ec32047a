// organize never walks the system's own folders: "/", however it is named,
// and /proc, /sys and /dev are refused before anything is looked at, with
// the same words the desktop program shows. A tree at such a place in
// trees.json (hand-written, or from an older version) is refused by every
// tool that names it, and nothing is written there.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { lstatSync, readdirSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';

import { Fixture, textOf } from './tools_fixture.js';

// The entries directly in FOLDER with their kind, size and time, unread: what
// a test can compare of a folder it must not write into, whatever it holds.
function listing(folder) {
  return readdirSync(folder).sort().map((name) => {
    const st = lstatSync(join(folder, name));
    return st.isDirectory() ? `${name}/` : `${name} ${st.mode} ${st.size} ${st.mtimeMs}`;
  });
}

const ROOT_REFUSED = "tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)";

describe('organize of a system folder', () => {
  let fx;

  before(async () => {
    fx = new Fixture();
    symlinkSync('/', join(fx.dir, 'to-root'));
    await fx.connect();
  });

  after(async () => {
    await fx?.close();
  });

  test('the top folder is refused however it is named, and nothing is recorded', async () => {
    for (const folder of ['/', '/..', join(fx.dir, 'to-root')]) {
      for (const apply of [false, true]) {
        const result = await fx.call('organize', { folder, apply, mode: 'free-rein' });
        assert.equal(result.isError, true, folder);
        assert.equal(
          textOf(result),
          "tovik could not look at the folder: tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)",
        );
      }
    }
    assert.deepEqual(fx.receipts(), []);
  });

  test('/proc, /sys and /dev are refused', async () => {
    for (const folder of ['/proc', '/sys', '/dev']) {
      const result = await fx.call('organize', { folder });
      assert.equal(result.isError, true, folder);
      assert.equal(
        textOf(result),
        `tovik could not look at the folder: tovik does not tidy ${folder}: it is a system folder`,
      );
    }
  });
});

describe('a tree at a system folder in trees.json', () => {
  let fx;
  let before_;

  before(async () => {
    before_ = listing('/');
    fx = new Fixture();
    fx.saveTrees([
      { id: 't-root', name: 'Everything', root: '/', mode: 'free-rein' },
      { id: 't-proc', name: 'Processes', root: '/proc', mode: 'free-rein' },
    ]);
    await fx.connect();
  });

  after(async () => {
    await fx?.close();
  });

  test('every tool that names it refuses, in the words organize uses', async () => {
    const calls = [
      ['tend', { apply: true }],
      ['tend', {}],
      ['apply_moves', { mode: 'free-rein' }],
      ['propose_reorg', {}],
      ['catch_up', { refresh: true }],
      ['fetch_meetings', { from: fx.root('Notes') }],
      ['get_tree', {}],
      ['conflicts', {}],
      ['search', { query: 'passwd' }],
      ['lock', { subpath: 'etc' }],
    ];
    for (const [tree, words] of [
      ['t-root', ROOT_REFUSED],
      ['Processes', 'tovik does not tidy /proc: it is a system folder'],
    ]) {
      for (const [name, args] of calls) {
        const result = await fx.call(name, { tree, ...args });
        assert.equal(result.isError, true, `${name} ${tree}`);
        assert.equal(textOf(result), words, `${name} ${tree}`);
      }
    }
  });

  test('a search of every tree walks neither, and nothing is written at /', async () => {
    const result = await fx.call('search', { query: 'root' });
    assert.notEqual(result.isError, true, textOf(result));
    assert.deepEqual(result.structuredContent.hits, []);
    assert.deepEqual(fx.receipts(), []);
    assert.deepEqual(listing('/'), before_);
  });
});
