// Undo as the user meets it, through tovik-app-harness on real trees: the
// command answers at once and the panel hears what the undo did; what the
// user changed since is left and named; the panel's recent changes come from
// the receipts on disk (tovik-mcp's too) and outlive a restart; and an undo
// never waits behind another tree's long pass.
import assert from 'node:assert/strict';
import { appendFileSync, existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { callTool, envIn as env, Harness, saveTrees, tempDir, until } from './harness.mjs';

// Undoes RECEIPT_ID: the answer comes at once, the outcome with the event.
async function undo(app, receiptId) {
  const from = app.lines.length;
  assert.equal(await app.call('undo', { receiptId }), null);
  const heard = await app.waitFor((line) => line.event === 'tovik://undone' && app.lines.indexOf(line) >= from &&
    line.payload.receipt_id === receiptId);
  return heard.payload;
}

// The panel's line of receipt ID, once the receipts are read that far.
async function recentLine(app, id) {
  let line;
  await until(async () => (line = (await app.call('get_overview')).recent.find((l) => l.id === id)), `the line of ${id}`);
  return line;
}

test('undo puts back everything the user left alone and names the rest, where the user clicked', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const root = join(dir.path, 'Desk');
  mkdirSync(root);
  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) writeFileSync(join(root, name), `%PDF ${name}\n`);
  writeFileSync(join(root, 'AGENTS.md'), '# Desk\n\nmine\n');
  const app = new Harness(env(dir.path));
  t.after(() => app.child.kill());

  const id = await app.call('adopt_tree', { path: root, policy: 'all-unlocked' });
  assert.equal(await app.call('tend_now', { id }), null);
  const tended = await app.waitFor((line) => line.event === 'tovik://tended');
  assert.equal(tended.payload.moved, 3);
  const tendedAgents = readFileSync(join(root, 'AGENTS.md'), 'utf8');
  assert.notEqual(tendedAgents, '# Desk\n\nmine\n');
  const line = await recentLine(app, tended.payload.id);
  assert.deepEqual({ name: line.tree_name, text: line.text, undo: line.undo },
    { name: 'Desk', text: 'moved 3 files into references and brought AGENTS.md and CLAUDE.md current', undo: '' });

  // The user's own changes since.
  renameSync(join(root, 'references', 'b.pdf'), join(root, 'b-mine.pdf'));
  appendFileSync(join(root, 'AGENTS.md'), 'my own line\n');

  const did = 'put back 2 files; left references/b.pdf (you moved it since), AGENTS.md (you edited it since); CLAUDE.md stays';
  assert.deepEqual(await undo(app, tended.payload.id), { receipt_id: tended.payload.id, done: true, text: did });
  for (const name of ['a.pdf', 'c.pdf']) assert.equal(readFileSync(join(root, name), 'utf8'), `%PDF ${name}\n`);
  assert.equal(readFileSync(join(root, 'b-mine.pdf'), 'utf8'), '%PDF b.pdf\n');
  assert.ok(!existsSync(join(root, 'b.pdf')));
  assert.ok(!existsSync(join(root, 'references')));
  assert.equal(readFileSync(join(root, 'AGENTS.md'), 'utf8'), `${tendedAgents}my own line\n`);

  // The line the user clicked says it, and offers no second undo.
  const after = await recentLine(app, tended.payload.id);
  assert.equal(after.undo, 'undone');
  assert.equal(after.outcome, did);
  // The log has a note of it, not an error.
  const status = await app.call('daemon_status');
  const entry = status.activity.find((e) => e.kind === 'undo' && e.tree === 'Desk');
  assert.ok(entry && entry.text.endsWith(did), JSON.stringify(status.activity));
  assert.ok(!status.activity.some((e) => e.kind === 'error'), JSON.stringify(status.activity));

  assert.equal(await app.end(), 0);
});

test('the recent changes come from the receipts on disk, tovik-mcp\'s too, and outlive a restart', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const base = realpathSync(dir.path);
  const root = join(base, 'Notes');
  mkdirSync(root);
  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) writeFileSync(join(root, name), '%PDF\n');
  saveTrees(join(base, 'state'), [{ id: 't-notes', name: 'Notes', root, mode: 'ask-first' }]);

  // An agent tidies the tree while the desktop program is not running.
  const applied = await callTool({ ...env(base), NO_COLOR: '1' }, 'apply_moves', { tree: 't-notes' });
  assert.ok(!applied.isError, JSON.stringify(applied));
  const [receiptFile] = readdirSync(join(base, 'state', 'receipts'));
  const receiptId = receiptFile.replace(/\.json$/, '');

  let app = new Harness(env(base));
  t.after(() => app.child.kill());
  const shown = await recentLine(app, receiptId);
  assert.ok(shown, 'the agent\'s change is listed');
  assert.equal(shown.tree_name, 'Notes');
  assert.equal(shown.text, 'moved 3 files into references and brought AGENTS.md and CLAUDE.md current');
  assert.match(shown.at, /^\d{4}-\d\d-\d\dT/);

  assert.equal((await undo(app, receiptId)).text, 'put back 3 files; AGENTS.md and CLAUDE.md stay');
  assert.equal(await app.end(), 0);

  // After a restart the change is still there, and still reads as undone.
  app = new Harness(env(base));
  const again = await recentLine(app, receiptId);
  assert.equal(again.undo, 'undone');
  assert.equal(again.outcome, 'put back 3 files; AGENTS.md and CLAUDE.md stay');
  assert.equal(await app.end(), 0);
});

test('an undo and the command after it answer while another tree\'s long pass runs', async (t) => {
  const FILES = 60000;
  const dir = tempDir();
  t.after(dir.remove);
  const base = realpathSync(dir.path);
  const small = join(base, 'Small');
  const large = join(base, 'Large');
  mkdirSync(small);
  mkdirSync(large);
  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) writeFileSync(join(small, name), '%PDF\n');
  for (let i = 0; i < FILES; i++) writeFileSync(join(large, `paper ${i}.pdf`), '');
  saveTrees(join(base, 'state'), [
    { id: 't-small', name: 'Small', root: small, mode: 'free-rein' },
    { id: 't-large', name: 'Large', root: large, mode: 'free-rein' },
  ]);
  const app = new Harness(env(base));
  t.after(() => app.child.kill());

  assert.equal(await app.call('tend_now', { id: 't-small' }), null);
  const small_tended = await app.waitFor((line) => line.event === 'tovik://tended' && line.payload.tree_id === 't-small');

  assert.equal(await app.call('tend_now', { id: 't-large' }), null);
  const largeTended = (line) => line.event === 'tovik://tended' && line.payload.tree_id === 't-large';
  await until(() => readdirSync(large).length < FILES - 1000, 'the large pass moves files');
  assert.ok(!app.lines.some(largeTended), 'the large pass was still running');

  await recentLine(app, small_tended.payload.id);
  const undoAnswer = await app.ask({ id: ++Harness.next, cmd: 'undo', args: { receiptId: small_tended.payload.id } });
  const nextAnswer = await app.ask({ id: ++Harness.next, cmd: 'get_overview' });
  assert.deepEqual(undoAnswer.ok, null);
  assert.ok(nextAnswer.ok.recent.some((line) => line.id === small_tended.payload.id && line.undo === 'undoing'),
    JSON.stringify(nextAnswer.ok.recent));
  const passEnd = await app.waitFor(largeTended);
  assert.ok(app.lines.indexOf(nextAnswer) < app.lines.indexOf(passEnd), 'both answered before the pass ended');

  // The daemon gets to the undo once the pass is done.
  const undone = await app.waitFor((line) => line.event === 'tovik://undone');
  assert.equal(undone.payload.text, 'put back 3 files; AGENTS.md and CLAUDE.md stay');
  assert.ok(existsSync(join(small, 'a.pdf')));
  assert.equal(await app.end(), 0);
});
