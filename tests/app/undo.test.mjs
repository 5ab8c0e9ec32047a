// Undo through tovik-app-harness, on a real tree the daemon tended: the user
// has moved one of the moved files on and edited AGENTS.md since, and undo
// answers once the daemon is done, naming both, with everything else back.
import assert from 'node:assert/strict';
import { appendFileSync, existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { Harness, tempDir } from './harness.mjs';

test('undo puts back everything the user left alone and names the rest', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const root = join(dir.path, 'Desk');
  mkdirSync(root);
  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) writeFileSync(join(root, name), `%PDF ${name}\n`);
  writeFileSync(join(root, 'AGENTS.md'), '# Desk\n\nmine\n');
  const app = new Harness({
    TOVIK_STATE_DIR: join(dir.path, 'state'),
    HOME: join(dir.path, 'home'),
    TOVIK_GATEWAY: 'http://127.0.0.1:9',
  });
  t.after(() => app.child.kill());

  const id = await app.call('adopt_tree', { path: root, policy: 'all-unlocked' });
  assert.equal(await app.call('tend_now', { id }), null);
  const tended = await app.waitFor((line) => line.event === 'tovik://tended');
  assert.equal(tended.payload.moved, 3);
  const tendedAgents = readFileSync(join(root, 'AGENTS.md'), 'utf8');
  assert.notEqual(tendedAgents, '# Desk\n\nmine\n');

  // The user's own changes since.
  renameSync(join(root, 'references', 'b.pdf'), join(root, 'b-mine.pdf'));
  appendFileSync(join(root, 'AGENTS.md'), 'my own line\n');

  const left = 'tovik put back everything but: references/b.pdf (not there any more), AGENTS.md (edited since)';
  const undo = () => app.ask({ id: ++Harness.next, cmd: 'undo', args: { receiptId: tended.payload.id } });
  const checkTree = () => {
    for (const name of ['a.pdf', 'c.pdf']) assert.equal(readFileSync(join(root, name), 'utf8'), `%PDF ${name}\n`);
    assert.equal(readFileSync(join(root, 'b-mine.pdf'), 'utf8'), '%PDF b.pdf\n');
    assert.ok(!existsSync(join(root, 'b.pdf')));
    assert.ok(!existsSync(join(root, 'references')));
    assert.equal(readFileSync(join(root, 'AGENTS.md'), 'utf8'), `${tendedAgents}my own line\n`);
  };

  // The answer comes once the daemon has done the work.
  assert.deepEqual(await undo(), { id: Harness.next, err: left });
  checkTree();
  const status = await app.call('daemon_status');
  assert.ok(status.activity.some((entry) => entry.kind === 'error' && entry.tree === 'Desk' && entry.text === left),
    JSON.stringify(status.activity));

  // Again: what is back stays back, and the same two are named.
  assert.deepEqual(await undo(), { id: Harness.next, err: left });
  checkTree();

  assert.equal(await app.end(), 0);
});
