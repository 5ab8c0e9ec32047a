// What the user undid stays undone on every path, through the built
// programs: tovik-mcp tending the tree while the desktop program undoes a
// change of it, a kill in the middle of an undo, and a quit while an undo
// waits behind another tree's long pass.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { callTool, envIn, Harness, saveTrees as saveTreesIn, tempDir, until } from './harness.mjs';

const saveTrees = (base, trees) => saveTreesIn(join(base, 'state'), trees);

const env = (base) => ({ ...envIn(base), NO_COLOR: '1' });

// COUNT loose PDFs in a new folder ROOT, which the planner gathers into
// references/; gives their names.
function loosePapers(root, count) {
  mkdirSync(root, { recursive: true });
  const names = [];
  for (let i = 0; i < count; i++) {
    names.push(`paper ${i}.pdf`);
    writeFileSync(join(root, names[i]), `%PDF ${i}\n`);
  }
  return names;
}

// An agent's apply_moves of the tree: gives the receipt's id.
async function agentTidies(base, tree) {
  const applied = await callTool(env(base), 'apply_moves', { tree });
  assert.ok(!applied.isError, JSON.stringify(applied));
  return applied.structuredContent.receipt_id;
}

const atRoot = (root, names) => names.filter((name) => existsSync(join(root, name)));

test('tovik-mcp tending the tree while the desktop program undoes a change of it moves nothing back', async (t) => {
  const FILES = 3000;
  const dir = tempDir();
  t.after(dir.remove);
  const base = realpathSync(dir.path);
  const root = join(base, 'Papers');
  const names = loosePapers(root, FILES);
  saveTrees(base, [{ id: 't-papers', name: 'Papers', root, mode: 'free-rein' }]);
  const receiptId = await agentTidies(base, 't-papers');
  assert.equal(atRoot(root, names).length, 0);

  const app = new Harness(env(base));
  t.after(() => app.child.kill());
  assert.equal(await app.call('undo', { receiptId }), null);
  // The agent tends by the tree's mode again and again while the undo runs,
  // and once more after it.
  const answers = [];
  let undone = false;
  app.waitFor((line) => line.event === 'tovik://undone').then(() => { undone = true; });
  do {
    const last = undone;
    const result = await callTool(env(base), 'tend', { tree: 't-papers', apply: true });
    assert.ok(!result.isError, JSON.stringify(result));
    answers.push(result);
    if (last) break;
  } while (true);

  const heard = await app.waitFor((line) => line.event === 'tovik://undone');
  assert.equal(heard.payload.text, `put back ${FILES} files; AGENTS.md and CLAUDE.md stay`);
  assert.equal(atRoot(root, names).length, FILES, 'every file the undo put back stays put');
  assert.deepEqual(readdirSync(join(root)).filter((name) => !name.endsWith('.pdf')).sort(), ['AGENTS.md', 'CLAUDE.md']);
  // The agent hears what was left for the user to decide.
  const last = answers.at(-1);
  assert.equal(last.structuredContent.moved, 0);
  assert.equal(last.structuredContent.held_back, FILES);
  assert.match(last.content[0].text, new RegExp(`left ${FILES} moves alone because the user undid them`));
  assert.equal(await app.end(), 0);
});

test('files an undo put back before a kill stay undone after the restart', async (t) => {
  const FILES = 20000;
  const dir = tempDir();
  t.after(dir.remove);
  const base = realpathSync(dir.path);
  const root = join(base, 'Papers');
  const names = loosePapers(root, FILES);
  saveTrees(base, [{ id: 't-papers', name: 'Papers', root, mode: 'free-rein', settle_secs: 3600 }]);
  const receiptId = await agentTidies(base, 't-papers');

  let app = new Harness(env(base));
  t.after(() => app.child.kill('SIGKILL'));
  assert.equal(await app.call('undo', { receiptId }), null);
  const refs = join(root, 'references');
  await until(() => !existsSync(refs) || readdirSync(refs).length < FILES, 'the undo puts files back');
  // Looked at without a pause, to kill it as early into the undo as can be.
  while (readdirSync(root).length < 1000 && existsSync(refs));
  app.child.kill('SIGKILL');
  await app.exited;
  const back = atRoot(root, names);
  t.diagnostic(`${back.length} of ${FILES} files were back at the kill`);

  // After the restart, tending by mode leaves what was put back where it is.
  app = new Harness(env(base));
  assert.equal(await app.call('tend_now', { id: 't-papers' }), null);
  await app.waitFor((line) => line.event === 'tovik://proposal');
  assert.deepEqual(atRoot(root, back), back);

  // Undone again to the end, and tended again: every file stays.
  const from = app.lines.length;
  assert.equal(await app.call('undo', { receiptId }), null);
  await app.waitFor((line) => line.event === 'tovik://undone' && app.lines.indexOf(line) >= from);
  assert.equal(atRoot(root, names).length, FILES);
  const again = app.lines.length;
  assert.equal(await app.call('tend_now', { id: 't-papers' }), null);
  await app.waitFor((line) => line.event === 'tovik://proposal' && app.lines.indexOf(line) >= again);
  assert.equal(atRoot(root, names).length, FILES);
  assert.equal(await app.end(), 0);
});

test('a quit carries out the undo that waits behind another tree\'s long pass', async (t) => {
  const LARGE = 20000;
  const dir = tempDir();
  t.after(dir.remove);
  const base = realpathSync(dir.path);
  const small = join(base, 'Small');
  const large = join(base, 'Large');
  const papers = loosePapers(small, 3);
  for (let i = 0; i < LARGE; i++) {
    if (i === 0) mkdirSync(large);
    writeFileSync(join(large, `slide ${i}.pptx`), '');
  }
  saveTrees(base, [
    { id: 't-small', name: 'Small', root: small, mode: 'free-rein' },
    { id: 't-large', name: 'Large', root: large, mode: 'free-rein' },
  ]);
  const receiptId = await agentTidies(base, 't-small');

  let app = new Harness(env(base));
  t.after(() => app.child.kill());
  assert.equal(await app.call('tend_now', { id: 't-large' }), null);
  await until(() => readdirSync(large).length < LARGE - 100, 'the large pass moves files');
  assert.equal(await app.call('undo', { receiptId }), null);
  assert.equal(await app.end(), 0);
  assert.deepEqual(atRoot(small, papers), papers);

  // After the restart the change reads as undone.
  app = new Harness(env(base));
  let line;
  // The recent changes fill in once read.
  await until(async () => {
    line = (await app.call('get_overview')).recent.find((change) => change.id === receiptId);
    return line !== undefined;
  }, 'the change is listed');
  assert.equal(line.undo, 'undone');
  assert.equal(line.outcome, 'put back 3 files; AGENTS.md and CLAUDE.md stay');
  assert.equal(await app.end(), 0);
});

test('a group with moves held back is proposed whole, and auto-tidy never makes a folder nothing fills', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const base = realpathSync(dir.path);
  const papers = join(base, 'Papers');
  const reports = join(base, 'Quarterly');
  loosePapers(papers, 3);
  mkdirSync(reports);
  for (const name of ['report-q1.txt', 'report-q2.txt', 'Report final.txt']) writeFileSync(join(reports, name), name);
  saveTrees(base, [
    { id: 't-papers', name: 'Papers', root: papers, mode: 'free-rein', settle_secs: 3600 },
    { id: 't-reports', name: 'Quarterly', root: reports, mode: 'auto-tidy', settle_secs: 3600 },
  ]);
  const app = new Harness(env(base));
  t.after(() => app.child.kill());
  const tendNow = async (id) => {
    const from = app.lines.length;
    assert.equal(await app.call('tend_now', { id }), null);
    // Each tending ends with its proposal here.
    await app.waitFor((line) => line.event === 'tovik://proposal' && app.lines.indexOf(line) >= from);
    return app.lines.slice(from);
  };
  const proposalOf = async (id) => (await app.call('get_overview')).proposals.find((p) => p.tree_id === id);

  // Three papers gathered, undone; a fourth arrives.
  assert.equal(await app.call('tend_now', { id: 't-papers' }), null);
  const tended = await app.waitFor((line) => line.event === 'tovik://tended' && line.payload.tree_id === 't-papers');
  const from = app.lines.length;
  assert.equal(await app.call('undo', { receiptId: tended.payload.id }), null);
  await app.waitFor((line) => line.event === 'tovik://undone' && app.lines.indexOf(line) >= from);
  writeFileSync(join(papers, 'paper 3.pdf'), '%PDF 3\n');
  for (let round = 0; round < 3; round++) {
    const lines = await tendNow('t-papers');
    assert.ok(!lines.some((line) => line.event === 'tovik://tended' && line.payload.moved > 0), JSON.stringify(lines));
    assert.ok(!existsSync(join(papers, 'references')));
  }
  const offered = await proposalOf('t-papers');
  assert.deepEqual(offered.actions.map((a) => a.op), ['create-dir', 'move', 'move', 'move', 'move']);

  // The report family is not sure: its folder is not made, but offered with it.
  await tendNow('t-reports');
  assert.ok(!existsSync(join(reports, 'report')));
  const family = await proposalOf('t-reports');
  assert.deepEqual(family.actions.map((a) => a.op), ['create-dir', 'move', 'move', 'move']);
  const approved = app.lines.length;
  assert.equal(await app.call('apply_proposal', { proposalId: family.id }), null);
  await app.waitFor((line) => line.event === 'tovik://tended' && line.payload.tree_id === 't-reports' &&
    app.lines.indexOf(line) >= approved);
  assert.deepEqual(readdirSync(join(reports, 'report')).sort(), ['Report final.txt', 'report-q1.txt', 'report-q2.txt']);
  assert.equal(await app.end(), 0);
});

test('a damaged record of what was undone is set aside and said once, and the next undo holds in both programs', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const base = realpathSync(dir.path);
  const root = join(base, 'Papers');
  const names = loosePapers(root, 3);
  saveTrees(base, [{ id: 't-papers', name: 'Papers', root, mode: 'free-rein', settle_secs: 3600 }]);
  writeFileSync(join(base, 'state', 'undone.json'), '{"receipts": [{"receipt_id": "r-1", "at');

  const app = new Harness(env(base));
  t.after(() => app.child.kill());
  assert.equal(await app.call('tend_now', { id: 't-papers' }), null);
  const tended = await app.waitFor((line) => line.event === 'tovik://tended');
  const setAside = readdirSync(join(base, 'state')).filter((name) => name.startsWith('undone.json.unreadable-'));
  assert.equal(setAside.length, 1);
  assert.equal(readFileSync(join(base, 'state', setAside[0]), 'utf8'), '{"receipts": [{"receipt_id": "r-1", "at');

  const from = app.lines.length;
  assert.equal(await app.call('undo', { receiptId: tended.payload.id }), null);
  await app.waitFor((line) => line.event === 'tovik://undone' && app.lines.indexOf(line) >= from);
  const again = app.lines.length;
  assert.equal(await app.call('tend_now', { id: 't-papers' }), null);
  await app.waitFor((line) => line.event === 'tovik://proposal' && app.lines.indexOf(line) >= again);
  const agent = await callTool(env(base), 'tend', { tree: 't-papers', apply: true });
  assert.equal(agent.structuredContent.held_back, 3);
  assert.doesNotMatch(agent.content[0].text, /could not be honoured/);
  assert.deepEqual(atRoot(root, names), names);

  const { activity } = await app.call('daemon_status');
  const told = activity.filter((entry) => entry.kind === 'error' && entry.text.includes('undone.json.unreadable-'));
  assert.equal(told.length, 1, JSON.stringify(activity));
  assert.match(told[0].text, /earlier undos could not be honoured/);
  assert.equal(await app.end(), 0);
});

test('tovik-mcp says that earlier undos could not be honoured when it finds the record damaged', async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const base = realpathSync(dir.path);
  const root = join(base, 'Papers');
  loosePapers(root, 3);
  saveTrees(base, [{ id: 't-papers', name: 'Papers', root, mode: 'free-rein' }]);
  mkdirSync(join(base, 'state', 'undone.json'));
  const agent = await callTool(env(base), 'tend', { tree: 't-papers', apply: true });
  assert.ok(!agent.isError, JSON.stringify(agent));
  assert.match(agent.content[0].text, /set it aside as .*undone\.json\.unreadable-.*: earlier undos could not be honoured/);
  assert.ok(!existsSync(join(base, 'state', 'undone.json')));
});
