// organize never walks the system's own folders: "/", however it is named,
// and /proc, /sys and /dev are refused before anything is looked at, with
// the same words the desktop program shows.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { symlinkSync } from 'node:fs';
import { join } from 'node:path';

import { Fixture, textOf } from './tools_fixture.js';

describe('organize of a system folder', () => {
  let fx;

  before(async () => {
    fx = new Fixture();
    symlinkSync('/', join(fx.dir, 'to-root'));
    await fx.connect();
  });

  after(async () => {
    await fx?.close();
  });

  test('the top folder is refused however it is named, and nothing is recorded', async () => {
    for (const folder of ['/', '/..', join(fx.dir, 'to-root')]) {
      for (const apply of [false, true]) {
        const result = await fx.call('organize', { folder, apply, mode: 'free-rein' });
        assert.equal(result.isError, true, folder);
        assert.equal(
          textOf(result),
          "tovik could not look at the folder: tovik does not tidy /: it holds the system's own folders (/proc, /sys, /dev)",
        );
      }
    }
    assert.deepEqual(fx.receipts(), []);
  });

  test('/proc, /sys and /dev are refused', async () => {
    for (const folder of ['/proc', '/sys', '/dev']) {
      const result = await fx.call('organize', { folder });
      assert.equal(result.isError, true, folder);
      assert.equal(
        textOf(result),
        `tovik could not look at the folder: tovik does not tidy ${folder}: it is a system folder`,
      );
    }
  });
});
