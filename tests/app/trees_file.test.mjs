// tovik-app-harness beside tovik-mcp, sharing one state directory: a lock an
// agent makes while the app runs holds for the daemon's next pass, and a
// trees.json damaged while the app runs costs no tree.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { Harness, callTool, tempDir, until } from './harness.mjs';

// A harness and the environment a tool server beside it gets, on the state
// directory of DIR; the harness is stopped when the test T ends.
function appIn(t, dir) {
  const env = { TOVIK_STATE_DIR: join(dir, 'state'), HOME: join(dir, 'home') };
  const app = new Harness({ ...env, TOVIK_GATEWAY: 'http://127.0.0.1:9' });
  t.after(() => app.child.kill());
  return { app, env };
}

const tendedFor = (id) => (line) => line.event === 'tovik://tended' && line.payload.tree_id === id;

// Tends the tree ID at once and waits for its first pass, which writes the
// agent documents: the daemon has handled every message sent before, so the
// tree is watched.
async function firstPass(app, id) {
  await app.call('tend_now', { id });
  await app.waitFor(tendedFor(id));
}

test('nothing moves into or out of a folder an agent locked while the app runs', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const root = join(dir.path, 'Desk');
  mkdirSync(root);
  const { app, env } = appIn(t, dir.path);
  const id = await app.call('adopt_tree', { path: root, policy: 'all-unlocked' });
  await app.call('set_tree_mode', { id, mode: 'free-rein' });
  await app.call('set_tree_settle', { id, secs: 1 });
  await firstPass(app, id);

  // Two ways of naming a folder the tool reads as paths inside the tree.
  for (const subpath of ['./drafts', join(realpathSync(root), 'references')]) {
    const locked = await callTool(env, 'lock', { tree: id, subpath });
    assert.equal(locked.isError ?? false, false, JSON.stringify(locked));
  }

  // A lone file the daemon would lift out of its folder, three pdfs it would
  // gather into references, and three notes it gathers in any case.
  const write = (rel, text) => {
    mkdirSync(join(root, rel, '..'), { recursive: true });
    writeFileSync(join(root, rel), text);
  };
  write('references/old.pdf', '%PDF-1.4\n');
  write('drafts/only.md', '# draft\n');
  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) write(name, '%PDF-1.4\n');
  for (const name of ['recipe-one.md', 'recipe-two.md', 'recipe-three.md']) write(name, 'a note\n');

  // The pass that moved the notes saw every other file too.
  await app.waitFor((line) => tendedFor(id)(line) && line.payload.moved > 0);
  await until(() => existsSync(join(root, 'recipe', 'recipe-three.md')), 'the notes are gathered');
  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) assert.ok(existsSync(join(root, name)), name);
  assert.deepEqual(readdirSync(join(root, 'references')), ['old.pdf']);
  assert.deepEqual(readdirSync(join(root, 'drafts')), ['only.md']);
  assert.ok(!existsSync(join(root, 'only.md')));
  assert.deepEqual((await app.call('get_overview')).trees[0].locked_paths, ['drafts', 'references']);
  assert.equal(await app.end(), 0);
});

test('a trees.json damaged while the app runs loses no tree', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const names = ['Notes', 'Papers', 'Code'];
  for (const name of [...names, 'Later']) mkdirSync(join(dir.path, name));
  const { app } = appIn(t, dir.path);
  const ids = [];
  for (const name of names) {
    const policy = name === 'Code' ? 'auto-configure' : 'all-unlocked';
    ids.push(await app.call('adopt_tree', { path: join(dir.path, name), policy }));
  }
  for (const id of ids) await firstPass(app, id);
  const file = join(dir.path, 'state', 'trees.json');
  const stored = () => JSON.parse(readFileSync(file, 'utf8'));
  const damage = () => writeFileSync(file, '[{"id": ');

  // The daemon reads the file before a pass, and keeps what it holds.
  damage();
  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) writeFileSync(join(dir.path, 'Notes', name), '%PDF-1.4\n');
  await app.call('tend_now', { id: ids[0] });
  await app.waitFor((line) => tendedFor(ids[0])(line) && line.payload.moved === 3);
  assert.deepEqual((await app.call('get_overview')).trees.map((tree) => tree.name), names);

  // A mode change after the damage changes the tree it names.
  assert.equal(await app.call('set_tree_mode', { id: ids[1], mode: 'ask-first' }), null);
  assert.deepEqual(stored().map((tree) => tree.name), names);
  assert.equal(stored()[1].mode, 'ask-first');

  // An adoption adds to the trees, not to an empty list.
  damage();
  await app.call('adopt_tree', { path: join(dir.path, 'Later'), policy: 'all-unlocked' });
  assert.deepEqual(stored().map((tree) => tree.name), [...names, 'Later']);

  // A code file arriving in the auto-configure tree is locked and saved with
  // every tree.
  damage();
  writeFileSync(join(dir.path, 'Code', 'main.py'), "print('hi')\n");
  await until(() => {
    try {
      return stored().find((tree) => tree.name === 'Code').locks.relative.includes('main.py');
    } catch {
      return false;
    }
  }, 'the code file is locked');
  assert.deepEqual(stored().map((tree) => tree.name), [...names, 'Later']);
  assert.deepEqual((await app.call('get_overview')).trees.map((tree) => tree.name), [...names, 'Later']);

  const aside = readdirSync(join(dir.path, 'state')).filter((name) => name.startsWith('trees.json.unreadable-'));
  assert.equal(aside.length, 3);
  assert.equal(await app.end(), 0);
});
