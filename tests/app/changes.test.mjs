// Every change on disk within the panel's reach, through tovik-app-harness:
// what tovik-mcp does while the panel is open reaches it with an event, the
// start never waits on the receipts (thousands restored from a backup, a
// huge forged one, times in the future or unreadable), and the older changes
// page down to the oldest receipt.
import assert from 'node:assert/strict';
import { closeSync, ftruncateSync, mkdirSync, openSync, readdirSync, realpathSync, renameSync, utimesSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { callTool, envIn as env, Harness, saveTrees, tempDir, until } from './harness.mjs';

// A receipt file as a pass leaves it: written aside, then renamed in.
function writeReceipt(state, receipt) {
  const folder = join(state, 'receipts');
  mkdirSync(folder, { recursive: true });
  const aside = join(folder, `.${receipt.id}.tmp`);
  writeFileSync(aside, JSON.stringify(receipt, null, 2));
  renameSync(aside, join(folder, `${receipt.id}.json`));
}

function receipt(id, at, root, moves = 1) {
  const actions = [{ op: 'created-dir', path: 'refs' }];
  for (let i = 0; i < moves; i++) actions.push({ op: 'moved', from: `f${i}.pdf`, to: `refs/f${i}.pdf` });
  return { id, tree_id: null, root, at, summary: 'tidied', actions };
}

// Every change the panel can reach: the recent ones, then each older page.
async function allChanges(app) {
  const { recent, older } = await app.call('get_overview');
  const out = [...recent];
  for (let more = older; more; ) {
    const page = await app.call('get_changes', { offset: out.length, limit: 20 });
    assert.ok(page.changes.length > 0 || page.more, 'a page holds changes, or more are coming');
    out.push(...page.changes);
    more = page.more;
  }
  return out;
}

test('what tovik-mcp changes while the panel is open reaches it with an event, as does a receipt completed meanwhile', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const base = realpathSync(dir.path);
  const root = join(base, 'Notes');
  mkdirSync(root);
  for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) writeFileSync(join(root, name), '%PDF\n');
  const state = join(base, 'state');
  saveTrees(state, [{ id: 't-notes', name: 'Notes', root, mode: 'ask-first' }]);
  const app = new Harness(env(base));
  t.after(() => app.child.kill());
  assert.deepEqual((await app.call('get_overview')).recent, []);

  const from = app.lines.length;
  const applied = await callTool({ ...env(base), NO_COLOR: '1' }, 'apply_moves', { tree: 't-notes' });
  assert.ok(!applied.isError, JSON.stringify(applied));
  const [file] = readdirSync(join(state, 'receipts')).filter((name) => name.endsWith('.json'));
  const agents = file.replace(/\.json$/, '');
  await app.waitFor((line) => line.event === 'tovik://changed' && app.lines.indexOf(line) >= from);
  await until(async () => (await app.call('get_overview')).recent[0]?.id === agents, "the agent's change listed");
  const line = (await app.call('get_overview')).recent[0];
  assert.deepEqual([line.tree_name, line.text, line.undo], ['Notes', 'moved 3 files into references and brought AGENTS.md and CLAUDE.md current', '']);

  // Completed from a journal by the other program's start: new on disk, old by its time.
  writeReceipt(state, receipt('completed', '2020-01-01T00:00:00Z', root));
  await until(async () => (await app.call('get_overview')).recent.map((r) => r.id).join() === `${agents},completed`, 'the completed receipt listed after');
  assert.equal(await app.end(), 0);
});

test('the start answers at once beside thousands of receipts and a huge forged one; the pages reach the oldest', async (t) => {
  const COUNT = 2000;
  const dir = tempDir();
  t.after(dir.remove);
  const base = realpathSync(dir.path);
  const state = join(base, 'state');
  const root = join(base, 'Desk');
  mkdirSync(root);
  // Restored from a backup: every file newer than the change it records.
  const day = Date.parse('2025-03-01T00:00:00Z');
  for (let i = 0; i < COUNT; i++) {
    writeReceipt(state, receipt(`r-${String(i).padStart(4, '0')}`, new Date(day + i * 60000).toISOString().replace('.000', ''), root, i % 7));
  }
  // Times no later change may sit below.
  writeReceipt(state, receipt('future', '9999-12-31T23:59:59Z', root));
  writeReceipt(state, receipt('garbled', 'zzz', root));
  for (const id of ['future', 'garbled']) utimesSync(join(state, 'receipts', `${id}.json`), new Date(day - 86400000), new Date(day - 86400000));
  // 300 MB that only begin as a receipt (the rest a hole: no disk is used).
  const forged = join(state, 'receipts', 'forged.json');
  const fd = openSync(forged, 'w');
  writeSync(fd, '{\n  "id": "forged",\n  "tree_id": null,\n  "root": "/elsewhere",\n  "at": "2024-01-01T00:00:00Z",\n  "summary": "a forged receipt",\n  "actions": [');
  ftruncateSync(fd, 300 * 1024 * 1024);
  closeSync(fd);

  const app = new Harness(env(base));
  t.after(() => app.child.kill());
  // The first answer comes while the receipts are read (or just after).
  const first = await app.call('get_overview');
  assert.ok(Array.isArray(first.recent));
  await until(async () => (await app.call('get_overview')).recent[0]?.id === 'r-1999', 'the newest change first');

  const all = await allChanges(app);
  assert.equal(all.length, COUNT + 3);
  const ids = all.map((r) => r.id);
  assert.deepEqual(ids.slice(0, 3), ['r-1999', 'r-1998', 'r-1997']);
  assert.deepEqual(ids.slice(COUNT - 1), ['r-0000', 'future', 'garbled', 'forged']);
  assert.equal(new Set(ids).size, ids.length, 'each change once');
  assert.deepEqual(all.at(-1), { id: 'forged', tree_id: null, tree_name: 'elsewhere', at: '2024-01-01T00:00:00Z', text: 'a forged receipt', undo: '', outcome: '' });
  assert.deepEqual([all[10].id, all[10].text], ['r-1989', 'moved one file into refs']);
  assert.equal(await app.end(), 0);
});
