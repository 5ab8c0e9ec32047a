// Adopting through tovik-app-harness, as the pages adopt: a new tree starts
// with the lock policy saved as the default, and the system's root and its
// own folders are never trees: not adopted, and, when trees.json names them,
// neither watched, indexed, tended nor written into.
import assert from 'node:assert/strict';
import { lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { Harness, tempDir, until } from './harness.mjs';

const ROOT_REFUSED = "tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)";
const PROC_REFUSED = 'tovik does not tidy /proc: it is a system folder';

// A harness on a state folder of its own, beside which TREES (if given) is
// written as trees.json first.
function setUp(t, trees) {
  const dir = tempDir();
  const state = join(dir.path, 'state');
  mkdirSync(state);
  if (trees) writeFileSync(join(state, 'trees.json'), JSON.stringify(trees, null, 2));
  const app = new Harness({ TOVIK_STATE_DIR: state, HOME: join(dir.path, 'home'), TOVIK_GATEWAY: 'http://127.0.0.1:9' });
  t.after(async () => {
    app.child.kill();
    await app.exited;
    dir.remove();
  });
  return { dir: realpathSync(dir.path), state, app };
}

// What the page's adopt and create buttons send: the policy new trees start
// with, read from the settings as the command goes out.
async function addAsThePageDoes(app, cmd, path) {
  const { default_lock_policy: policy } = await app.call('get_settings');
  return app.ask({ id: ++Harness.next, cmd, args: { path, policy } });
}

// The entries directly in FOLDER with their kind, size and time, unread.
function listing(folder) {
  return readdirSync(folder).sort().map((name) => {
    const st = lstatSync(join(folder, name));
    return st.isDirectory() ? `${name}/` : `${name} ${st.mode} ${st.size} ${st.mtimeMs}`;
  });
}

// How many folders the process PID watches through inotify, all watches together.
function inotifyWatches(pid) {
  let watches = 0;
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try {
      target = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;
    }
    if (target !== 'anon_inode:inotify') continue;
    const info = readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8');
    watches += info.split('\n').filter((line) => line.startsWith('inotify wd:')).length;
  }
  return watches;
}

const activity = async (app) => (await app.call('daemon_status')).activity.map((e) => `${e.tree} ${e.kind}: ${e.text}`);

test('with auto-configure saved as the default, a git project adopted as the page adopts it has its code locked', async (t) => {
  const { dir, app } = setUp(t);
  const root = join(dir, 'Shop');
  mkdirSync(join(root, '.git'), { recursive: true });
  writeFileSync(join(root, '.git', 'HEAD'), 'ref: refs/heads/main\n');
  const code = ['cart.py', 'checkout.py', 'stock.py'];
  for (const name of code) writeFileSync(join(root, name), 'print("hi")\n');
  assert.equal(
    await app.call('set_settings', { defaultMode: 'auto-tidy', defaultLockPolicy: 'auto-configure', defaultSettleSecs: 600, notify: false }),
    null,
  );

  const answer = await addAsThePageDoes(app, 'adopt_tree', root);
  assert.ok('ok' in answer, answer.err);
  const { trees } = await app.call('get_overview');
  assert.equal(trees.length, 1);
  assert.equal(trees[0].lock_policy, 'auto-configure');
  assert.deepEqual(trees[0].locked_paths, code);
  const preview = await app.call('tend_preview', { id: answer.ok });
  for (const action of preview.actions) assert.ok(!/\.py\b/.test(action.summary), action.summary);

  // "create a new tree" goes the same way.
  const made = await addAsThePageDoes(app, 'create_tree', join(dir, 'Fresh'));
  assert.ok('ok' in made, made.err);
  assert.equal((await app.call('get_overview')).trees[1].lock_policy, 'auto-configure');
});

test('the system\'s root and its own folders cannot be adopted or created as trees', async (t) => {
  const { app } = setUp(t);
  const before = listing('/');
  for (const [cmd, path, words] of [
    ['adopt_tree', '/', ROOT_REFUSED],
    ['adopt_tree', '/..', ROOT_REFUSED],
    ['adopt_tree', '/proc', PROC_REFUSED],
    ['adopt_tree', '/dev', 'tovik does not tidy /dev: it is a system folder'],
    ['create_tree', '/', ROOT_REFUSED],
    ['create_tree', '/sys/tovik-tree', 'tovik does not tidy /sys/tovik-tree: it is a system folder'],
  ]) {
    const answer = await addAsThePageDoes(app, cmd, path);
    assert.equal(answer.err, words, `${cmd} ${path}`);
  }
  assert.deepEqual((await app.call('get_overview')).trees, []);
  assert.deepEqual(listing('/'), before);
});

test('a tree at the system\'s root or a system folder in trees.json is kept but left alone', async (t) => {
  const before = listing('/');
  const { dir, state, app } = setUp(t, [
    { id: 't-root', name: 'Everything', root: '/', mode: 'free-rein', settle_secs: 1 },
    { id: 't-proc', name: 'Processes', root: '/proc', mode: 'free-rein', settle_secs: 1 },
  ]);
  const refusals = ['Everything error: ' + ROOT_REFUSED, 'Processes error: ' + PROC_REFUSED];
  await until(async () => {
    const log = await activity(app);
    return refusals.every((line) => log.includes(line));
  }, 'the activity log says why');

  // Tend now, and a one-off look, are refused; what was said is not said again.
  for (const id of ['t-root', 't-proc']) assert.equal(await app.call('tend_now', { id }), null);
  for (const [id, words] of [['t-root', ROOT_REFUSED], ['t-proc', PROC_REFUSED]]) {
    for (const cmd of ['tend_preview', 'catch_up', 'list_conflicts']) {
      const answer = await app.ask({ id: ++Harness.next, cmd, args: { id } });
      assert.equal(answer.err, words, `${cmd} ${id}`);
    }
  }
  // A tree adopted now is watched and tended while the two rest.
  mkdirSync(join(dir, 'Desk'));
  const desk = await app.call('adopt_tree', { path: join(dir, 'Desk'), policy: 'all-unlocked' });
  await app.call('tend_now', { id: desk });
  await app.waitFor((line) => line.event === 'tovik://tended' && line.payload.tree_id === desk);

  const log = await activity(app);
  assert.deepEqual(log.filter((line) => !line.startsWith('Desk ')), refusals);
  const { trees } = await app.call('daemon_status');
  for (const id of ['t-root', 't-proc']) assert.equal(trees.find((row) => row.id === id).settling, false);
  // One watch for Desk and a few for the state folder, not one per folder of the machine.
  assert.ok(inotifyWatches(app.child.pid) < 100, `${inotifyWatches(app.child.pid)} watches`);
  assert.deepEqual(listing('/'), before);
  const kept = JSON.parse(readFileSync(join(state, 'trees.json'), 'utf8'));
  assert.deepEqual(kept.slice(0, 2).map((tree) => tree.root), ['/', '/proc']);
});
