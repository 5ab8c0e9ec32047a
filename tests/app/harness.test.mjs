// tovik-app-harness driven through its lines: the commands on a real tree,
// the order of events and answers, refusals, malformed lines, and the
// trees.json another program wrote.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { Harness, callTool, tempDir } from './harness.mjs';

const changed = { event: 'tovik://changed', payload: null };

// A harness on a fresh state directory, with a home of its own and no gateway;
// it is stopped when the test T ends, passed or failed.
function harnessIn(t, dir) {
  const app = new Harness({
    TOVIK_STATE_DIR: join(dir, 'state'),
    HOME: join(dir, 'home'),
    TOVIK_GATEWAY: 'http://127.0.0.1:9',
  });
  t.after(() => app.child.kill());
  return app;
}

const readTrees = (dir) => JSON.parse(readFileSync(join(dir, 'state', 'trees.json'), 'utf8'));

test('a tree is adopted, listed, changed, locked, linked and released', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const root = join(dir.path, 'Project');
  mkdirSync(join(root, 'docs', 'api'), { recursive: true });
  writeFileSync(join(root, 'notes.md'), '# notes\n');
  const app = harnessIn(t, dir.path);

  const id = await app.call('adopt_tree', { path: root + '/', policy: 'all-unlocked' });
  assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  // The event comes before the answer.
  const lines = app.take();
  assert.deepEqual(lines.slice(-2).map((l) => ('event' in l ? l : 'answer')), [changed, 'answer']);

  const overview = await app.call('get_overview');
  assert.deepEqual(Object.keys(overview), ['trees', 'settings', 'proposals', 'conflicts', 'tending', 'recent', 'older', 'nothing_deleted']);
  assert.equal(overview.trees.length, 1);
  assert.deepEqual(overview.trees[0], {
    id, name: 'Project', root: realpathSync(root), mode: 'auto-tidy', lock_policy: 'all-unlocked',
    settle_secs: 600, locked_count: 0, locked_paths: [], preferences: [], linked: [], meeting_source: null,
  });
  assert.deepEqual(app.take().filter((l) => 'event' in l), []);

  assert.equal(await app.call('set_tree_mode', { id, mode: 'ask-first' }), null);
  assert.equal(await app.call('lock_path', { id, subpath: 'docs' }), null);
  const nodes = await app.call('list_tree_nodes', { id });
  assert.deepEqual(nodes, [
    { rel: 'docs', name: 'docs', depth: 1, locked: true, locked_here: true },
    { rel: 'docs/api', name: 'api', depth: 2, locked: true, locked_here: false },
  ]);
  const linkId = await app.call('attach_link', { id, target: 'https://example.com/team/handbook' });
  let tree = readTrees(dir.path)[0];
  assert.equal(tree.mode, 'ask-first');
  assert.deepEqual(tree.locks.relative, ['docs']);
  assert.deepEqual(tree.linked, [{ id: linkId, label: 'handbook', identity: { kind: 'url', url: 'https://example.com/team/handbook' } }]);

  assert.equal(await app.call('unlock_path', { id, subpath: 'docs/' }), null);
  assert.equal(await app.call('detach_link', { id, resourceId: linkId }), null);
  tree = readTrees(dir.path)[0];
  assert.deepEqual(tree.locks.relative, []);
  assert.deepEqual(tree.linked, []);
  // Every change told the pages once, before its answer; the listing did not.
  const told = app.take();
  assert.deepEqual(told.filter((l) => 'event' in l), Array(5).fill(changed));
  assert.equal(told.map((l) => ('event' in l ? 'E' : 'A')).join(''), 'EAEAAEAEAEA');

  assert.equal(await app.call('release_tree', { id }), null);
  assert.deepEqual(readTrees(dir.path), []);
  assert.deepEqual((await app.call('get_overview')).trees, []);
  assert.equal(readFileSync(join(root, 'notes.md'), 'utf8'), '# notes\n');
  assert.equal(await app.end(), 0);
});

test('unknown commands, bad arguments and malformed lines are answered and the harness goes on', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const app = harnessIn(t, dir.path);

  assert.deepEqual(await app.ask({ id: 1, cmd: 'no_such_command' }), { id: 1, err: 'Command no_such_command not found' });
  assert.deepEqual(await app.ask({ id: 2, cmd: 'Get_overview', args: {} }), { id: 2, err: 'Command Get_overview not found' });
  assert.deepEqual(await app.ask({ id: 'three', cmd: 'release_tree', args: {} }),
    { id: 'three', err: 'invalid args `id` for command `release_tree`: missing required key id' });
  assert.deepEqual(await app.ask({ id: { n: 4 }, cmd: 'set_tree_settle', args: { id: 't', secs: 1.5 } }),
    { id: { n: 4 }, err: 'invalid args `secs` for command `set_tree_settle`: invalid type: floating point `1.5`, expected u64' });
  assert.deepEqual(await app.ask({ id: 5, cmd: 'release_tree', args: { id: 'nope' } }), { id: 5, err: 'tree nope not found' });
  assert.deepEqual(await app.ask({ id: 6, cmd: 'set_tree_settle', args: { id: 'nope', secs: 5 } }), { id: 6, err: 'no such tree' });

  for (const bad of ['not json', '[1,2]', '{"cmd":"get_overview"}', '{"id":7}', '{"id":8,"cmd":5}', '{"id":9,"icon":"wave"}']) {
    const before = app.lines.length;
    app.sendRaw(bad);
    const answer = await app.waitFor((line) => app.lines.indexOf(line) >= before);
    assert.equal(answer.id, null, bad);
    assert.equal(typeof answer.err, 'string', bad);
  }
  // Still answering, and none of the refusals told the pages anything.
  assert.equal((await app.call('daemon_status')).tending, true);
  assert.deepEqual(app.lines.filter((l) => 'event' in l), []);
  assert.equal(await app.end(), 0);
});

test('the icon toggles the panel, the menu shows windows, and quit ends the program', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const app = harnessIn(t, dir.path);
  const shell = (label) => ['place', 'show', 'focus'].map((call) => ({ shell: call, label }));

  assert.deepEqual(await app.ask({ id: 1, icon: 'click' }), { id: 1, ok: null });
  assert.deepEqual(app.take(), [...shell('dropdown'), { id: 1, ok: null }]);
  assert.deepEqual(await app.ask({ id: 2, icon: 'click' }), { id: 2, ok: null });
  assert.deepEqual(app.take(), [{ shell: 'hide', label: 'dropdown' }, { id: 2, ok: null }]);
  assert.deepEqual(await app.ask({ id: 3, menu: 'activity' }), { id: 3, ok: null });
  assert.deepEqual(app.take(), [...shell('debug').slice(1), { id: 3, ok: null }]);
  assert.deepEqual(await app.ask({ id: 4, menu: 'no-such-item' }), { id: 4, ok: null });
  assert.deepEqual(app.take(), [{ id: 4, ok: null }]);

  app.sendRaw(JSON.stringify({ id: 5, menu: 'quit' }));
  assert.equal(await app.exited, 0);
  assert.deepEqual(app.take(), [{ shell: 'quit', code: 0 }, { id: 5, ok: null }]);
});

test('a trees.json that cannot be loaded is set aside before the first save', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const garbage = '[{"id": "t1", "name": "precious", ';
  mkdirSync(join(dir.path, 'state'), { recursive: true });
  writeFileSync(join(dir.path, 'state', 'trees.json'), garbage);
  mkdirSync(join(dir.path, 'Notes'));
  const app = harnessIn(t, dir.path);

  assert.deepEqual((await app.call('get_overview')).trees, []);
  await app.call('adopt_tree', { path: join(dir.path, 'Notes'), policy: 'all-unlocked' });
  const aside = readdirSync(join(dir.path, 'state')).filter((name) => name.startsWith('trees.json.unreadable-'));
  assert.equal(aside.length, 1);
  assert.equal(readFileSync(join(dir.path, 'state', aside[0]), 'utf8'), garbage);
  assert.deepEqual(readTrees(dir.path).map((tree) => tree.name), ['Notes']);
  assert.equal(await app.end(), 0);
});

test('a lock tovik-mcp added meanwhile survives the next change', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  mkdirSync(join(dir.path, 'Work', 'src'), { recursive: true });
  const app = harnessIn(t, dir.path);
  const id = await app.call('adopt_tree', { path: join(dir.path, 'Work'), policy: 'all-unlocked' });

  // An agent locks src through the tool server while the app runs.
  const result = await callTool({ TOVIK_STATE_DIR: join(dir.path, 'state'), HOME: join(dir.path, 'home') },
    'lock', { tree: id, subpath: 'src' });
  assert.equal(result.isError ?? false, false, JSON.stringify(result));
  assert.deepEqual(readTrees(dir.path)[0].locks.relative, ['src']);

  await app.call('set_tree_settle', { id, secs: 30 });
  const saved = readTrees(dir.path)[0];
  assert.deepEqual(saved.locks.relative, ['src']);
  assert.equal(saved.settle_secs, 30);
  assert.deepEqual((await app.call('get_overview')).trees[0].locked_paths, ['src']);
  assert.equal(await app.end(), 0);
});
