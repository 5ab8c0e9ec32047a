// A pass killed part-way leaves no move without a receipt. tovik-mcp's
// apply_moves and organize and the desktop daemon's pass over a tree of
// 20,000 loose files are each killed (SIGKILL) once files have begun to
// move, at a different depth into the pass; the program's next start
// completes the pass's receipt, every file away from its place is covered by
// a receipt, and undo through tovik-app-harness puts every file back.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { Harness, onJsonLines, tempDir, until } from './harness.mjs';

const mcpBin = join(process.env.TOVIK_BIN ?? '', 'mcp', 'tovik-mcp');
const FILES = 20000;
const TREE_ID = 't-crash';

// Loose files of five kinds the planner gathers into a folder each.
function layOut(root) {
  mkdirSync(root, { recursive: true });
  const names = [];
  for (let i = 0; i < FILES; i++) {
    const day = String(1 + (i % 28)).padStart(2, '0');
    const name = [`paper ${i}.pdf`, `IMG_${i}.jpg`, `2024-03-${day} standup ${i}.md`,
      `table-${i}.csv`, `launch brief ${i}.docx`][i % 5];
    writeFileSync(join(root, name), '');
    names.push(name);
  }
  return names;
}

// tovik-mcp over raw JSON lines.
class Mcp {
  constructor(env) {
    this.child = spawn(mcpBin, ['serve'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.replies = [];
    onJsonLines(this.child.stdout, (reply) => this.replies.push(reply));
    this.child.stderr.resume();
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
  }

  send(id, method, params) {
    this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  }

  async reply(id) {
    await until(() => this.replies.some((r) => r.id === id), `the reply to ${id}`);
    return this.replies.find((r) => r.id === id);
  }
}

function saveTrees(state, trees) {
  mkdirSync(state, { recursive: true });
  writeFileSync(join(state, 'trees.json'), JSON.stringify(trees, null, 2));
}

function receiptFiles(state) {
  const folder = join(state, 'receipts');
  return existsSync(folder) ? readdirSync(folder) : [];
}

// The rounds: how each program starts its pass, and how many files must have
// left the root before it is killed.
const rounds = [
  {
    name: 'tovik-mcp apply_moves',
    movedBeforeKill: 1,
    async start({ root, state, env }) {
      saveTrees(state, [{ id: TREE_ID, name: 'Crash', root, mode: 'free-rein' }]);
      const mcp = new Mcp(env);
      mcp.send(1, 'tools/call', { name: 'apply_moves', arguments: { tree: TREE_ID } });
      return mcp.child;
    },
    restart: restartMcp,
  },
  {
    name: "the desktop daemon's pass",
    movedBeforeKill: 6000,
    async start({ root, state, env }) {
      saveTrees(state, [{ id: TREE_ID, name: 'Crash', root, mode: 'free-rein' }]);
      const app = new Harness(env);
      await app.call('tend_now', { id: TREE_ID });
      return app.child;
    },
    async restart({ state, env }) {
      // Started without the tree, so its watch does not slow the undo.
      saveTrees(state, []);
      const app = new Harness(env);
      await app.call('get_settings');
      return app;
    },
  },
  {
    name: 'tovik-mcp organize',
    // Early enough that a loaded machine cannot finish the pass before the
    // kill lands, and inside a batch of its journal.
    movedBeforeKill: 3000,
    async start({ root, env }) {
      const mcp = new Mcp(env);
      mcp.send(1, 'tools/call', { name: 'organize', arguments: { folder: root, apply: true, mode: 'free-rein' } });
      return mcp.child;
    },
    restart: restartMcp,
  },
];

async function restartMcp({ env }) {
  const mcp = new Mcp(env);
  mcp.send(1, 'ping', {});
  await mcp.reply(1);
  mcp.child.stdin.end();
  await mcp.exited;
  return new Harness(env);
}

test('a pass killed part-way leaves every moved file covered by a receipt that undo reverses', async (t) => {
  assert.ok(existsSync(mcpBin), `no program at ${mcpBin}; set TOVIK_BIN to the release build folder`);
  for (const round of rounds) {
    await t.test(round.name, async (t) => {
      const dir = tempDir();
      t.after(dir.remove);
      const base = realpathSync(dir.path);
      const root = join(base, 'Desk');
      const state = join(base, 'state');
      const env = {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        HOME: join(base, 'home'),
        TOVIK_STATE_DIR: state,
        TOVIK_GATEWAY: 'http://127.0.0.1:9',
        NO_COLOR: '1',
      };
      const names = layOut(root);

      const child = await round.start({ root, state, env });
      const exited = new Promise((resolve) => child.on('exit', resolve));
      await until(() => readdirSync(root).length <= FILES - round.movedBeforeKill, 'files begin to move');
      child.kill('SIGKILL');
      await exited;
      const left = new Set(readdirSync(root));
      assert.ok(names.some((name) => left.has(name)), 'the pass had not finished when it was killed');
      assert.ok(receiptFiles(state).some((name) => name.endsWith('.journal')), 'the pass keeps a journal');

      const app = await round.restart({ state, env });
      t.after(() => app.child.kill('SIGKILL'));
      const files = receiptFiles(state);
      assert.deepEqual(files.filter((name) => !name.endsWith('.json')), [], 'no journal is left');
      const receipts = files.map((name) => JSON.parse(readFileSync(join(state, 'receipts', name), 'utf8')));
      const movedTo = new Map();
      for (const receipt of receipts) {
        assert.equal(receipt.root, root);
        for (const action of receipt.actions) if (action.op === 'moved') movedTo.set(action.from, action.to);
      }
      const away = names.filter((name) => !left.has(name));
      for (const name of away) {
        assert.ok(movedTo.has(name), `${name} was moved without a receipt`);
        assert.ok(existsSync(join(root, movedTo.get(name))), `${name} is not where its receipt says`);
      }
      assert.ok(away.length >= round.movedBeforeKill);

      // The receipt the start completed is the panel's newest change.
      const newest = receipts.filter((r) => r.actions.length > 0).sort((a, b) => (a.at < b.at ? 1 : -1))[0];
      let recent = [];
      await until(async () => (recent = (await app.call('get_overview')).recent)[0]?.id === newest.id,
        'the completed receipt is the newest change');
      assert.match(recent[0].text, /^moved \d+ files into /);

      for (const receipt of receipts) await app.call('undo', { receiptId: receipt.id });
      await until(() => {
        const now = new Set(readdirSync(root));
        return names.every((name) => now.has(name));
      }, 'undo puts every file back');
    });
  }
});
