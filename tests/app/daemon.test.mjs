// The tending daemon through tovik-app-harness, on a real tree with a settle
// time of 1 s: files dropped into an auto-tidy tree are gathered, the events
// and activity entries come in order, the receipt is on disk, and undo puts
// everything back, for good: a later tending by the tree's mode offers the
// undone moves instead of carrying them out again.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { adoptWatched, Harness, isEvent, tempDir, until } from './harness.mjs';

test('files dropped into an auto-tidy tree are gathered, and undo puts them back', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const state = join(dir.path, 'state');
  const root = join(dir.path, 'Desk');
  mkdirSync(root);
  const app = new Harness({
    TOVIK_STATE_DIR: state,
    HOME: join(dir.path, 'home'),
    TOVIK_GATEWAY: 'http://127.0.0.1:9',
  });
  t.after(() => app.child.kill());

  // The first tending brings the agent documents; the files come after it.
  const id = await adoptWatched(app, root);
  await until(() => app.lines.filter(isEvent('tovik://changed')).length >= 3, 'the first tending is announced');
  app.take();

  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) writeFileSync(join(root, name), '%PDF-1.4\n');
  const tended = await app.waitFor((line) => line.event === 'tovik://tended' && line.payload.moved === 3);
  assert.deepEqual(Object.keys(tended.payload), ['id', 'tree_id', 'summary', 'moved', 'dirs_created', 'docs_written', 'at']);
  assert.equal(tended.payload.tree_id, id);
  assert.equal(tended.payload.summary, 'gathering 3 files into 1 folders');
  assert.equal(tended.payload.dirs_created, 1);
  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) {
    assert.ok(existsSync(join(root, 'references', name)), name);
    assert.ok(!existsSync(join(root, name)), name);
  }

  // Events in order: the changes, then the tending's entry, its receipt and
  // the change. The reader of the receipts folder tells of the new receipt
  // too, in its own time: its "changed" may come anywhere.
  await app.waitFor((line) => line.event === 'tovik://changed' && app.lines.indexOf(line) > app.lines.indexOf(tended));
  const all = app.take().filter((line) => 'event' in line).map((line) => line.event);
  const events = all.filter((event) => event !== 'tovik://changed');
  const at = events.indexOf('tovik://tended');
  assert.deepEqual(events.slice(at - 1, at + 1), ['tovik://activity', 'tovik://tended']);
  assert.ok(events.slice(0, at - 1).every((event) => event === 'tovik://activity'), JSON.stringify(all));
  assert.ok(all.slice(all.indexOf('tovik://tended')).includes('tovik://changed'), JSON.stringify(all));

  const status = await app.call('daemon_status');
  const entries = status.activity.map((entry) => `${entry.kind}: ${entry.text}`);
  const firstNew = entries.indexOf('new: a.pdf');
  assert.ok(firstNew >= 0, JSON.stringify(entries));
  const mine = entries.slice(firstNew);
  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) assert.ok(mine.includes(`new: ${name}`), JSON.stringify(mine));
  const settle = mine.indexOf('settle: worth tending. tend in ~1s once it stays quiet');
  assert.ok(settle > 0, JSON.stringify(mine));
  assert.equal(mine.at(-1), 'tended: gathering 3 files into 1 folders. moved 3, kept everything');
  assert.ok(mine.slice(0, -1).every((entry) => /^(new|edit|settle): /.test(entry)), JSON.stringify(mine));
  for (const entry of status.activity) assert.match(entry.at, /^\d\d:\d\d:\d\d$/);

  const receipt = JSON.parse(readFileSync(join(state, 'receipts', `${tended.payload.id}.json`), 'utf8'));
  assert.equal(receipt.tree_id, id);
  assert.equal(receipt.actions.filter((action) => action.op === 'moved').length, 3);

  app.take();
  assert.equal(await app.call('undo', { receiptId: tended.payload.id }), null);
  const undone = await app.waitFor((line) => line.event === 'tovik://undone');
  assert.deepEqual(undone.payload, { receipt_id: tended.payload.id, done: true, text: 'put back 3 files; restored AGENTS.md' });
  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) assert.ok(existsSync(join(root, name)), name);
  assert.ok(!existsSync(join(root, 'references')));

  // An unrelated save settles and the tree is tended by its mode again: the
  // files stay where the undo put them, and the moves wait for the user.
  app.take();
  writeFileSync(join(root, 'todo.txt'), 'unrelated\n');
  await app.waitFor((line) => line.event === 'tovik://proposal' && app.lines.indexOf(line) > app.lines.indexOf(undone));
  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) assert.ok(existsSync(join(root, name)), name);
  assert.ok(!existsSync(join(root, 'references')));
  const overview = await app.call('get_overview');
  assert.equal(overview.proposals.length, 1);
  assert.ok(overview.proposals[0].actions.some((action) => action.summary.includes('a.pdf')), JSON.stringify(overview.proposals));
  let line = overview.recent.find((r) => r.id === tended.payload.id);
  // The receipts are read beside the commands: the line may come a moment later.
  await until(async () => (line ??= (await app.call('get_overview')).recent.find((r) => r.id === tended.payload.id)), 'the line');
  assert.equal(line.undo, 'undone');
  assert.equal(line.outcome, 'put back 3 files; restored AGENTS.md');

  assert.equal(await app.end(), 0);
});
