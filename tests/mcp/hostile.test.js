// Trees that others share: a link to outside placed wherever a tool reads
// or writes, names a receipt cannot record, a huge agent document, and a
// receipts folder that cannot be written. Through the built program, each
// case checks that nothing outside its tree changed or came back in a
// reply, and that every file that moved is in a receipt.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  existsSync,
  lstatSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  statSync,
  symlinkSync,
  truncateSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';

import { bin, Fixture, textOf, WAIT_MS, write } from './tools_fixture.js';

const SECRET = 'outside the tree: never shown, never changed';

// Every entry under ROOT by its raw name: a file's content, "<dir>" for a
// folder, "-> target" for a link.
function snapshot(root) {
  const out = new Map();
  const walk = (dir, rel) => {
    for (const name of readdirSync(dir, { encoding: 'buffer' })) {
      const full = Buffer.concat([Buffer.from(dir + '/'), name]);
      const key = rel ? Buffer.concat([rel, Buffer.from('/'), name]) : name;
      const stat = lstatSync(full);
      if (stat.isSymbolicLink()) out.set(key.toString('latin1'), `-> ${readlinkSync(full)}`);
      else if (stat.isDirectory()) {
        out.set(key.toString('latin1'), '<dir>');
        walk(full.toString(), key);
      } else out.set(key.toString('latin1'), stat.size > 4096 ? `${stat.size} bytes` : readFileSync(full, 'latin1'));
    }
  };
  walk(root, null);
  return out;
}

describe('hostile trees', () => {
  let fx;
  const trees = [];
  const immutable = [];

  // A tree of its own for each case, with a folder outside it that holds a secret.
  function place(name) {
    const root = fx.root(name);
    const outside = join(fx.dir, 'outside', name);
    write(join(outside, 'secret.md'), SECRET);
    trees.push({ id: `t-${name}`, name, root });
    return { root, outside };
  }

  function receipts() {
    return fx.receipts().map((file) => JSON.parse(readFileSync(join(fx.state, 'receipts', file), 'utf8')));
  }

  // A file that left its place did so through a recorded move to where it is now.
  function assertEveryMoveRecorded(root, before) {
    const moves = receipts()
      .filter((r) => r.root === root)
      .flatMap((r) => r.actions.filter((a) => a.op === 'moved'));
    const now = snapshot(root);
    for (const [path, content] of before) {
      if (content === '<dir>' || now.has(path)) continue;
      const move = moves.find((m) => Buffer.from(m.from).toString('latin1') === path);
      assert.ok(move, `${path} moved without a receipt`);
      assert.equal(now.get(Buffer.from(move.to).toString('latin1')), content);
    }
  }

  const cases = [
    {
      name: 'get_meeting through an archive folder that links outside',
      tree: 'meeting-folder',
      setup: ({ root, outside }) => symlinkSync(outside, join(root, 'archive')),
      call: (tree) => ['get_meeting', { tree, id: 'archive/secret.md' }],
      error: 'tovik could not read that note: path archive/secret.md is not inside the tree root',
    },
    {
      name: 'get_meeting of a note that links outside',
      tree: 'meeting-file',
      setup: ({ root, outside }) => {
        mkdirSync(join(root, 'meetings'));
        symlinkSync(join(outside, 'secret.md'), join(root, 'meetings', 'note.md'));
      },
      call: (tree) => ['get_meeting', { tree, id: 'meetings/note.md' }],
      error: 'tovik could not read that note: path meetings/note.md is not inside the tree root',
    },
    {
      name: 'ingestion into an archive that links outside',
      tree: 'ingest',
      setup: ({ root, outside }) => symlinkSync(outside, join(root, 'archive')),
      call: (tree) => ['ingestion', { tree, title: 'Sync', body: 'we met' }],
      error: (root) =>
        `tovik could not file that note: io error at ${root}/archive: File exists (os error 17)`,
    },
    {
      name: 'fetch_meetings into an archive that links outside',
      tree: 'fetch',
      setup: ({ root, outside }) => {
        symlinkSync(outside, join(root, 'archive'));
        write(join(fx.dir, 'notes-fetch', '2024-05-01 sync.md'), '# Sync');
      },
      call: (tree) => ['fetch_meetings', { tree, from: join(fx.dir, 'notes-fetch') }],
      error: (root) =>
        `tovik could not read that folder: io error at ${root}/archive: File exists (os error 17)`,
    },
    {
      name: 'catch_up with an AGENTS.md that links outside',
      tree: 'agents-link',
      setup: ({ root, outside }) => symlinkSync(join(outside, 'secret.md'), join(root, 'AGENTS.md')),
      call: (tree) => ['catch_up', { tree }],
      check: (result) => assert.equal(result.structuredContent.contract_excerpt, null),
    },
    {
      name: 'a catch-up refresh into a briefs folder that links outside',
      tree: 'briefs-link',
      setup: ({ root, outside }) => symlinkSync(outside, join(root, 'briefs')),
      call: (tree) => ['catch_up', { tree, refresh: true }],
      error: (root) =>
        `tovik could not refresh the catch-up brief: io error at ${root}/briefs/catch-up.md: Too many levels of symbolic links (os error 40)`,
    },
    {
      name: 'a pass over a destination folder that links outside',
      tree: 'references-link',
      setup: ({ root, outside }) => {
        for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) write(join(root, name), '%PDF');
        write(join(root, 'solo', 'only.txt'), 'just me');
        symlinkSync(outside, join(root, 'references'));
      },
      call: (tree) => ['apply_moves', { tree }],
    },
    {
      name: 'a pass over names that are not UTF-8',
      tree: 'not-utf8',
      setup: ({ root }) => {
        for (const byte of [0xa1, 0xa2, 0xa3])
          writeFileSync(Buffer.concat([Buffer.from(root + '/'), Buffer.from([byte]), Buffer.from('.pdf')]), '%PDF');
        write(join(root, 'solo', 'only.txt'), 'just me');
      },
      call: (tree) => ['apply_moves', { tree }],
      check: (_result, root) => assert.equal(readdirSync(root).filter((n) => n.endsWith('.pdf')).length, 3),
    },
    {
      name: 'a pass beside an AGENTS.md larger than 1 MiB',
      tree: 'huge-agents',
      setup: ({ root }) => {
        writeFileSync(join(root, 'AGENTS.md'), '# Huge\n');
        truncateSync(join(root, 'AGENTS.md'), 100 * 1024 * 1024);
      },
      call: (tree) => ['apply_moves', { tree }],
      check: (_result, root) => {
        assert.equal(statSync(join(root, 'AGENTS.md')).size, 100 * 1024 * 1024);
        assert.ok(existsSync(join(root, 'CLAUDE.md')));
        for (const file of fx.receipts()) assert.ok(statSync(join(fx.state, 'receipts', file)).size < 65536);
      },
    },
    // A tree's own folder moved away and a link left in its place: every
    // tool that works on the tree refuses it, whatever the link points to.
    ...[
      ['apply_moves', {}],
      ['tend', { apply: true }],
      ['propose_reorg', {}],
      ['catch_up', { refresh: true }],
    ].map(([tool, extra]) => ({
      name: `${tool} on a tree whose folder is now a link`,
      tree: `root-link-${tool}`,
      setup: ({ root, outside }) => {
        for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) write(join(outside, name), '%PDF');
        rmSync(root, { recursive: true });
        symlinkSync(outside, root);
      },
      call: (tree) => [tool, { tree, ...extra }],
      error: `the folder of root-link-${tool} is now a link, so tovik leaves it alone.`,
    })),
  ];

  before(async () => {
    fx = new Fixture();
    for (const c of cases) {
      c.where = place(c.tree);
      c.setup(c.where);
    }
    // The last pass fails after its moves: its AGENTS.md cannot be replaced.
    const stuck = place('stuck');
    for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) write(join(stuck.root, name), '%PDF');
    write(join(stuck.root, 'solo', 'only.txt'), 'just me');
    write(join(stuck.root, 'AGENTS.md'), '# Stuck\n');
    if (spawnSync('chattr', ['+i', join(stuck.root, 'AGENTS.md')]).status === 0)
      immutable.push(join(stuck.root, 'AGENTS.md'));
    fx.saveTrees(trees);
    await fx.connect();
  });

  after(async () => {
    for (const path of immutable) spawnSync('chattr', ['-i', path]);
    await fx.close();
  });

  for (const c of cases) {
    test(c.name, async () => {
      const { root, outside } = c.where;
      const outsideBefore = snapshot(outside);
      const before = snapshot(root);
      const [tool, args] = c.call(c.tree);
      const result = await fx.call(tool, args);
      const text = textOf(result);
      if (c.error) {
        assert.equal(result.isError, true, text);
        assert.equal(text, typeof c.error === 'function' ? c.error(root) : c.error);
      }
      c.check?.(result, root);
      assert.ok(!JSON.stringify(result).includes(SECRET), text);
      assert.deepEqual(snapshot(outside), outsideBefore);
      assertEveryMoveRecorded(root, before);
    });
  }

  test('a pass that fails after moving says what it moved, and records it', async (t) => {
    if (immutable.length === 0) return t.skip('no immutable files here');
    const root = join(fx.dir, 'trees', 'stuck');
    const before = snapshot(root);
    const result = await fx.call('apply_moves', { tree: 'stuck' });
    assert.equal(result.isError, true);
    assert.equal(
      textOf(result),
      `tovik gathered 4 files, then could not finish: io error at ${root}/AGENTS.md: Operation not permitted (os error 1)`,
    );
    assert.ok(existsSync(join(root, 'references', 'a.pdf')));
    assertEveryMoveRecorded(root, before);
  });

  test('a state folder the system refuses is reported with its own error', (t) => {
    // /sys refuses new folders (EPERM) while a status call there says ENOENT.
    try {
      mkdirSync('/sys/tovik-probe');
      rmSync('/sys/tovik-probe', { recursive: true });
      return t.skip('folders can be made in /sys here');
    } catch (error) {
      if (error.code !== 'EPERM') return t.skip(`/sys says ${error.code} here`);
    }
    const folder = join(fx.dir, 'loose');
    for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) write(join(folder, name), '%PDF');
    const before = snapshot(folder);
    const call = { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'organize', arguments: { folder, apply: true, mode: 'free-rein' } } };
    const run = spawnSync(bin, ['serve'], {
      input: JSON.stringify(call) + '\n',
      env: fx.env({ TOVIK_STATE_DIR: '/sys/tovik-state' }),
      encoding: 'utf8',
      timeout: WAIT_MS,
    });
    assert.equal(
      textOf(JSON.parse(run.stdout).result),
      'tovik could not gather the files: io error at /sys/tovik-state/receipts: Operation not permitted (os error 1)',
    );
    assert.deepEqual(snapshot(folder), before);
  });

  test('a receipts folder that cannot be written stops a pass before any move', async () => {
    const root = join(fx.dir, 'trees', 'references-link');
    rmSync(join(root, 'references'));
    const kept = join(fx.dir, 'receipts-kept');
    spawnSync('mv', [join(fx.state, 'receipts'), kept]);
    writeFileSync(join(fx.state, 'receipts'), 'not a folder');
    const before = snapshot(root);
    const result = await fx.call('apply_moves', { tree: 'references-link' });
    assert.equal(
      textOf(result),
      `tovik could not gather the files: io error at ${fx.state}/receipts: File exists (os error 17)`,
    );
    assert.deepEqual(snapshot(root), before);
  });
});
