// A tree's own folder through tovik-app-harness: swapped for a link it is
// left alone, by tending and by undo; renamed away it shows as missing until
// a folder is back at its root and is then tended again, also when it comes
// back with files in it; a tree that cannot be watched says so in the
// activity log; and the system's own folders are never tidied.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, realpathSync, renameSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { adoptWatched, Harness, tempDir, until } from './harness.mjs';

// A new harness on a state folder of its own, with a folder "Desk" to adopt.
function setUp(t, wrap) {
  const dir = tempDir();
  const root = join(dir.path, 'Desk');
  mkdirSync(root);
  const app = new Harness(
    { TOVIK_STATE_DIR: join(dir.path, 'state'), HOME: join(dir.path, 'home'), TOVIK_GATEWAY: 'http://127.0.0.1:9' },
    wrap,
  );
  // The harness writes into its state folder until it has ended.
  t.after(async () => {
    app.child.kill();
    await app.exited;
    dir.remove();
  });
  return { dir: realpathSync(dir.path), root: realpathSync(root), app };
}

// The activity log as "kind: text" lines, and the tree's status row.
async function status(app, id) {
  const answer = await app.call('daemon_status');
  return {
    log: answer.activity.map((entry) => `${entry.kind}: ${entry.text}`),
    row: answer.trees.find((row) => row.id === id),
  };
}

const count = (log, entry) => log.filter((line) => line === entry).length;

test('a tree whose folder is swapped for a link is left alone', async (t) => {
  const { dir, root, app } = setUp(t);
  const id = await adoptWatched(app, root);
  // A change to undo later, when the folder is a link.
  await app.call('set_tree_mode', { id, mode: 'free-rein' });
  for (const name of ['x.pdf', 'y.pdf', 'z.pdf']) writeFileSync(join(root, name), '%PDF-1.4\n');
  const tended = await app.waitFor((line) => line.event === 'tovik://tended' && line.payload.moved === 3);
  const elsewhere = join(dir, 'Elsewhere');
  mkdirSync(elsewhere);
  for (const name of ['x.pdf', 'y.pdf', 'z.pdf']) writeFileSync(join(elsewhere, name), '%PDF-1.4\n');

  renameSync(root, `${root} moved`);
  symlinkSync(elsewhere, root);
  const refusal = 'error: the folder of Desk is now a link; tovik leaves it alone';
  await until(async () => {
    const { log, row } = await status(app, id);
    return row.missing && log.includes(refusal);
  }, 'the link is refused');

  const before = count((await status(app, id)).log, refusal);
  assert.equal(await app.call('tend_now', { id }), null);
  await until(async () => count((await status(app, id)).log, refusal) > before, 'tend now is refused');
  assert.deepEqual(readdirSync(elsewhere).sort(), ['x.pdf', 'y.pdf', 'z.pdf']);

  // Undo says so where the user clicked, and moves nothing in the link's target.
  const from = app.lines.length;
  assert.equal(await app.call('undo', { receiptId: tended.payload.id }), null);
  const undone = await app.waitFor((line) => line.event === 'tovik://undone' && app.lines.indexOf(line) >= from);
  assert.deepEqual(undone.payload, { receipt_id: tended.payload.id, done: false, text: refusal.replace('error: ', '') });
  assert.deepEqual(readdirSync(elsewhere).sort(), ['x.pdf', 'y.pdf', 'z.pdf']);
  assert.deepEqual(readdirSync(join(`${root} moved`, 'references')).sort(), ['x.pdf', 'y.pdf', 'z.pdf']);
  let line;
  await until(async () => (line = (await app.call('get_overview')).recent.find((l) => l.id === tended.payload.id)), 'the line');
  assert.equal(line.undo, 'failed');
});

test('a tree whose folder is renamed away shows missing, and is tended again once a folder is back', async (t) => {
  const { root, app } = setUp(t);
  const id = await adoptWatched(app, root);

  renameSync(root, `${root} old`);
  const missing = `gone: the folder of Desk is missing; tovik tends it again once ${root} is back`;
  await until(async () => {
    const { log, row } = await status(app, id);
    return row.missing && log.includes(missing);
  }, 'the folder is missing');

  mkdirSync(root);
  await until(async () => !(await status(app, id)).row.missing, 'the folder is watched again');
  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) writeFileSync(join(root, name), '%PDF-1.4\n');
  await app.waitFor((line) => line.event === 'tovik://tended' && line.payload.moved === 3);
  assert.deepEqual(readdirSync(join(root, 'references')).sort(), ['a.pdf', 'b.pdf', 'c.pdf']);
});

test('a tree whose folder comes back with files in it is tended once it settles', async (t) => {
  const { dir, root, app } = setUp(t);
  const id = await adoptWatched(app, root);
  await app.call('set_tree_mode', { id, mode: 'free-rein' });
  renameSync(root, `${root} old`);
  await until(async () => (await status(app, id)).row.missing, 'the folder is missing');

  // Restored from a backup: the folder arrives whole, files and all, and
  // nothing in it changes afterwards.
  const backup = join(dir, 'backup');
  mkdirSync(backup);
  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) writeFileSync(join(backup, name), '%PDF-1.4\n');
  const from = app.lines.length;
  renameSync(backup, root);
  await app.waitFor((line) => line.event === 'tovik://tended' && app.lines.indexOf(line) >= from && line.payload.moved === 3);
  assert.deepEqual(readdirSync(join(root, 'references')).sort(), ['a.pdf', 'b.pdf', 'c.pdf']);
});

test('the system\'s own folders are never tidied', async (t) => {
  const { app } = setUp(t);
  for (const [path, words] of [
    ['/', "tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)"],
    ['/proc', 'tovik does not tidy /proc: it is a system folder'],
  ]) {
    for (const cmd of ['organize_preview', 'organize_apply']) {
      const answer = await app.ask({ id: ++Harness.next, cmd, args: { path, mode: 'free-rein' } });
      assert.equal(answer.err, words, `${cmd} ${path}`);
    }
  }
});

test('a tree over the limit of watched folders is an error in the activity log', async (t) => {
  // A user namespace has a limit of its own, which its owner may lower.
  const lower = 'echo 4 > /proc/sys/user/max_inotify_watches';
  if (spawnSync('unshare', ['-Ur', 'sh', '-c', lower]).status !== 0)
    return t.skip('no user namespace with a limit of its own here');
  const { root, app } = setUp(t, ['unshare', '-Ur', 'sh', '-c', `${lower} && exec "$0"`]);
  for (let i = 0; i < 20; i++) mkdirSync(join(root, `folder-${i}`));

  const id = await app.call('adopt_tree', { path: root, policy: 'all-unlocked' });
  const error = "error: could not watch Desk: watch error: the system's limit of watched folders is reached";
  await until(async () => (await status(app, id)).log.includes(error), 'the failure is shown');
});
