// The three pages end to end: window.tovikShell bridged to a running
// tovik-app-harness on a temporary state folder and tree. A user adopts the
// folder, changes its mode and locks a folder in the settings window, drops
// files into the tree, approves the daemon's proposal in the panel and undoes
// the change from there, which still reads undone after a restart; each step
// is checked on the pages and on disk. Screenshots of the three pages, light
// and dark, land in screenshots/.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launch, openPage, until, text, screenshot, transitionsEnded } from "./harness.js";

const here = dirname(fileURLToPath(import.meta.url));
process.env.TOVIK_BIN ||= resolve(here, "../../build-release");
const { Harness, tempDir } = await import("../app/harness.mjs");

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

// The pages' shell as the desktop program gives it: commands go to the
// harness as request lines and come back as its answers; every event line it
// writes reaches the handlers of every open page, in order. The dialog and
// opener commands belong to the desktop shell, not to the harness: they are
// answered here, the folder picker with PICKED.
class Bridge {
  constructor(env, picked) {
    this.app = new Harness(env);
    this.picked = picked;
    this.pages = [];
    // Every command the harness answered: [cmd, args, answer line].
    this.answered = [];
    let delivered = 0;
    // Registered after the harness's own reader, so each line is parsed by now.
    this.app.child.stdout.on("data", () => {
      for (; delivered < this.app.lines.length; delivered++) {
        const line = this.app.lines[delivered];
        if ("event" in line) for (const p of this.pages) p.deliver(line.event, line.payload);
      }
    });
  }

  async invoke(cmd, args) {
    if (cmd === "plugin:dialog|open") return this.picked;
    if (cmd === "plugin:dialog|save" || cmd === "plugin:opener|open_path") return null;
    const answer = await this.app.ask({ id: ++Harness.next, cmd, args });
    this.answered.push([cmd, args, answer]);
    if ("err" in answer) throw answer.err;
    return answer.ok;
  }

  async open(name) {
    const p = await openPage(browser, name, { answers: {}, otherwise: (cmd, args) => this.invoke(cmd, args) });
    let queue = Promise.resolve();
    p.deliver = (event, payload) => {
      queue = queue.then(() => p.emit(event, payload)).catch(() => {});
    };
    this.pages.push(p);
    return p;
  }
}

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
// The panel's recent changes as the user reads them, a line's rows of words
// each, but for how long ago it was: the program's clock runs on. Read in one
// step: a line a repaint took away has no rows, only its text.
const changeLines = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("#undo-lines > .card")].map((e) => e.innerText.split("\n").filter((row, i) => i !== 1 || !/^(just now|\d+ min ago)$/.test(row)))
  );
const chosen = (page, selector) => page.$eval(selector, (s) => s.options[s.selectedIndex].textContent);

// Waits until READ() gives WANT; fails showing what it gave last.
async function reads(read, want, what) {
  const same = (got) => JSON.stringify(got) === JSON.stringify(want);
  let got;
  try {
    await until(async () => same((got = await read())), what);
  } catch {
    assert.deepEqual(got, want, what);
  }
}

// Waits until the texts under SELECTOR are WANT; fails showing what was there.
async function showsTexts(page, selector, want) {
  await reads(() => texts(page, selector), want, `${selector} on ${page.url()}`);
}

async function shows(page, selector, want) {
  await showsTexts(page, selector, [want]);
}

// One screenshot per theme, switched live as the desktop would.
async function shoot(p, name) {
  for (const colorScheme of ["light", "dark"]) {
    await p.page.emulateMedia({ colorScheme });
    await until(() => p.page.evaluate(() => document.body.classList.contains("theme-dark")).then((d) => d === (colorScheme === "dark")), "theme");
    // The colours fade over a quarter second; the picture waits for the end.
    await transitionsEnded(p.page);
    await screenshot(p.page, `e2e-${name}-${colorScheme}.png`);
  }
  await p.page.emulateMedia({ colorScheme: "light" });
}

test("a folder adopted, tuned and locked in the pages; dropped files proposed in the panel and approved", async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const root = join(dir.path, "Desk");
  mkdirSync(join(root, "drafts", "old"), { recursive: true });
  mkdirSync(join(root, "notes"));
  writeFileSync(join(root, "drafts", "draft.pdf"), "%PDF-1.4\n");
  const state = join(dir.path, "state");
  const env = { TOVIK_STATE_DIR: state, HOME: join(dir.path, "home"), TOVIK_GATEWAY: "http://127.0.0.1:9" };
  const bridge = new Bridge(env, root);
  t.after(() => bridge.app.child.kill());
  const trees = () => JSON.parse(readFileSync(join(state, "trees.json"), "utf8"));

  const panel = await bridge.open("panel");
  const settings = await bridge.open("settings");
  const activity = await bridge.open("activity");
  const card = '[data-tree] ';
  const dropped = ["a.pdf", "b.pdf", "c.pdf"];
  let id;
  // The change undone in the panel, and the words its undo ended with.
  let undone;
  let outcome;

  await t.test("the empty pages", async () => {
    await shows(panel.page, "#tally", "no projects yet");
    assert.equal(await text(panel.page, "#status"), "tending");
    assert.equal(await text(panel.page, "#toggle-tending"), "pause");
    await shows(panel.page, "#body .empty", "Nothing here yet.Point Tovik at a folder, and it will start to grow.adopt a folder");
    await shows(settings.page, ".empty", "No trees yet.Adopt a folder, and Tovik will begin to tend it.");
    await shows(activity.page, "#trees", "no trees yet.");
    await shows(activity.page, "#log", "nothing yet. tovik is watching, quietly.");
  });

  await t.test("adopt the folder in the settings window", async () => {
    await settings.page.click('[data-add="adopt_tree"]');
    await shows(settings.page, card + ".serif", "Desk");
    assert.deepEqual(settings.sent("plugin:dialog|open"), [{ options: { directory: true, multiple: false, title: "Adopt a folder as a tree" } }]);
    assert.deepEqual(settings.sent("adopt_tree"), [{ path: root, policy: "all-unlocked" }]);
    const saved = trees();
    assert.equal(saved.length, 1);
    assert.equal(saved[0].root, realpathSync(root));
    assert.equal(saved[0].mode, "auto-tidy");
    id = saved[0].id;

    assert.equal(await text(settings.page, card + ".path"), realpathSync(root));
    assert.deepEqual(await texts(settings.page, card + ".dial button.on"), ["auto-tidy"]);
    assert.equal(await chosen(settings.page, "[data-settle]"), "10 min");
    assert.equal(await text(settings.page, card + ".pill.lock"), "all unlocked");
    await showsTexts(settings.page, ".locks .locknode .name", ["the whole tree", "drafts", "old", "notes"]);
    assert.deepEqual(await texts(settings.page, ".locks .toggle"), ["lock everything", "lock", "lock", "lock"]);
    assert.equal(await text(settings.page, "#tovik-notice"), "");
    // The program's refusal reaches the page as its plain text.
    await settings.page.click('[data-add="adopt_tree"]');
    await shows(settings.page, "#tovik-notice .notice.warn", `${realpathSync(root)} is already adopted as a tree`);
    assert.equal(trees().length, 1);

    // The other windows follow through "tovik://changed".
    await shows(panel.page, "#tally", "1 project tended");
    // The daemon's first tending may be listed by now, or not yet.
    assert.deepEqual((await texts(panel.page, "#body > .section-label")).filter((l) => l !== "recent changes"), ["your tovik"]);
    assert.equal(await text(panel.page, "#body .card .serif"), "Desk");
    assert.equal(await text(panel.page, "#body .card .path"), realpathSync(root));
    assert.deepEqual(await texts(panel.page, ".dial button.on"), ["auto-tidy"]);
    // The activity window shows the tree once the daemon has taken it up and
    // watches it.
    await shows(activity.page, "#trees .tstat", "Deskauto-tidyresting");
  });

  await t.test("change its mode to ask first", async () => {
    await settings.page.click(card + '.dial button[data-mode-val="ask-first"]');
    await until(() => trees()[0].mode === "ask-first", "ask-first saved");
    assert.deepEqual(settings.sent("set_tree_mode"), [{ id, mode: "ask-first" }]);
    await showsTexts(panel.page, ".dial button.on", ["ask first"]);
    await showsTexts(settings.page, card + ".dial button.on", ["ask first"]);
  });

  await t.test("lock a folder in the lock browser", async () => {
    await settings.page.click('.locks [data-node="drafts"] .toggle');
    await until(() => JSON.stringify(trees()[0].locks.relative) === '["drafts"]', "the lock saved");
    assert.deepEqual(settings.sent("lock_path"), [{ id, subpath: "drafts" }]);
    // The folder now offers "unlock"; the one inside it is locked with it and
    // offers nothing.
    await showsTexts(settings.page, ".locks .toggle", ["lock everything", "unlock", "lock"]);
    assert.deepEqual(await texts(settings.page, ".locks .locknode.is-locked .name"), ["drafts", "old"]);
    assert.deepEqual(await texts(settings.page, ".locks .locknode.inherited .name"), ["old"]);
    await showsTexts(panel.page, "#body .pill.lock", ["1 locked"]);
  });

  await t.test("the settle time: a minute from the choices, a second through the bridge", async () => {
    await settings.page.selectOption("[data-settle]", "60");
    await until(() => trees()[0].settle_secs === 60, "a minute saved");
    assert.deepEqual(settings.sent("set_tree_settle"), [{ id, secs: 60 }]);
    // The choices start at a minute; a test cannot wait that long.
    assert.equal(await settings.page.evaluate((treeId) => window.tovikShell.invoke("set_tree_settle", { id: treeId, secs: 1 }), id), null);
    await until(() => chosen(settings.page, "[data-settle]").then((c) => c === "1 s"), "the settle time shown");
    assert.equal(trees()[0].settle_secs, 1);
    // The daemon took the new settle time: the activity window has its mode and lock.
    await shows(activity.page, "#trees .tstat", "Deskask firstresting1 locked");
  });

  await t.test("dropped files become a proposal in the panel, approved there", async () => {
    for (const name of dropped) writeFileSync(join(root, name), "%PDF-1.4\n");
    const summary = "gathering 3 files into 1 folders";
    await shows(panel.page, "#body .card:has([data-approve]) > .serif", `${summary} in Desk`);
    // The receipts are read beside the commands: the first change may show a moment later.
    await showsTexts(panel.page, "#body > .section-label", ["recent changes", "waiting for you", "your tovik"]);
    assert.deepEqual(await texts(panel.page, ".actions .optag"), ["new folder", "move", "move", "move"]);
    assert.deepEqual(await texts(panel.page, ".actions li > span:not(.optag)"), [
      "new folder references",
      "a.pdf into references/",
      "b.pdf into references/",
      "c.pdf into references/",
    ]);
    assert.ok(
      bridge.app.lines.some((l) => l.shell === "notify" && l.title === "Tovik" && l.body === `${summary} in Desk. Open Tovik when you have a moment.`),
      "the proposal was announced",
    );
    // The activity window logs, newest first, what the daemon saw and did.
    const log = () => activity.page.$$eval("#log .line", (lines) => lines.map((l) => [".tag", ".tree", ".text"].map((s) => l.querySelector(s).textContent).join(" | ")));
    await until(async () => (await log())[0] === `proposal | Desk | ${summary}`, "the proposal logged");
    const entries = await log();
    for (const entry of ["settle | Desk | worth tending. tend in ~1s once it stays quiet", ...dropped.map((n) => `new | Desk | ${n}`)]) {
      assert.ok(entries.includes(entry), `${entry} in ${JSON.stringify(entries)}`);
    }
    // Asked first: nothing has moved yet.
    for (const name of dropped) assert.ok(existsSync(join(root, name)), name);
    await shoot(panel, "panel-proposal");

    const [proposal] = (await bridge.invoke("get_overview")).proposals;
    await panel.page.click("[data-approve]");
    const tended = await bridge.app.waitFor((l) => l.event === "tovik://tended" && l.payload.moved === 3);
    assert.equal(tended.payload.summary, summary);
    assert.deepEqual(panel.sent("apply_proposal"), [{ proposalId: proposal.id }]);
    for (const name of dropped) {
      assert.ok(existsSync(join(root, "references", name)), name);
      assert.ok(!existsSync(join(root, name)), name);
    }
    assert.ok(existsSync(join(root, "drafts", "draft.pdf")), "the locked folder keeps its file");
    await showsTexts(panel.page, "#body > .section-label", ["recent changes", "your tovik"]);
    assert.equal(await text(panel.page, "#tally"), "1 project tended");
    await showsTexts(settings.page, ".locks .locknode .name", ["the whole tree", "drafts", "old", "notes", "references"]);
  });

  await t.test("the change shows in the panel with its undo, which puts the files back", async () => {
    // The changes on disk, newest first: the move, and before it the pass
    // that wrote the agent documents while it asked first.
    let recent = [];
    await until(async () => /^moved 3 files into references\b/.test(((recent = (await bridge.invoke("get_overview")).recent)[0] || {}).text), "the move read, newest");
    assert.ok(recent.length >= 2 && recent.length <= 3, JSON.stringify(recent));
    await reads(() => changeLines(panel.page), recent.map((r) => ["Desk", "undo", r.text]), "a line per change");
    assert.deepEqual(await panel.page.$$eval("[data-undo]", (bs) => bs.map((b) => b.getAttribute("data-undo"))), recent.map((r) => r.id));
    await shoot(panel, "panel-undo");

    undone = recent[0];
    await panel.page.click(`[data-undo="${undone.id}"]`);
    // The program takes the undo at once and tells how it went later; the
    // line says so in its words.
    const line = panel.page.locator(`[data-change="${undone.id}"]`);
    await until(async () => (await line.innerText()).includes("put back 3 files"), "the outcome on the line");
    assert.deepEqual(panel.sent("undo"), [{ receiptId: undone.id }]);
    const [, , answer] = bridge.answered.find(([cmd]) => cmd === "undo");
    assert.deepEqual(answer, { id: answer.id, ok: null });
    // The change also brought AGENTS.md current: the words may go on to it.
    const told = await bridge.app.waitFor((l) => l.event === "tovik://undone");
    assert.equal(told.payload.receipt_id, undone.id);
    assert.equal(told.payload.done, true);
    assert.match(told.payload.text, /^put back 3 files(;|$)/);
    outcome = told.payload.text;
    assert.deepEqual((await changeLines(panel.page))[0], ["Desk", "UNDONE", undone.text, outcome]);
    assert.equal(await line.locator("[data-undo]").count(), 0, "an undone change offers no second undo");
    // Every file back where it was, and the folder the change made gone again.
    for (const name of dropped) assert.ok(existsSync(join(root, name)), name);
    assert.ok(!existsSync(join(root, "references")));
    await shoot(panel, "panel-undone");
  });

  await shoot(panel, "panel");
  await shoot(settings, "settings");
  await shoot(activity, "activity");
  for (const p of [panel, settings, activity]) assert.deepEqual(p.errors, []);
  for (const p of [panel, settings, activity]) await p.close();
  assert.equal(await bridge.app.end(), 0);

  await t.test("started again on the same state, the panel still reads the change undone", async () => {
    const again = new Bridge(env, root);
    t.after(() => again.app.child.kill());
    const restarted = await again.open("panel");
    const line = restarted.page.locator(`[data-change="${undone.id}"]`);
    await line.waitFor();
    assert.deepEqual((await line.innerText()).split("\n").filter((_, i) => i !== 1), ["Desk", "UNDONE", undone.text, outcome]);
    assert.equal(await line.locator("[data-undo]").count(), 0);
    for (const name of dropped) assert.ok(existsSync(join(root, name)), name);
    assert.deepEqual(restarted.errors, []);
    await restarted.close();
    assert.equal(await again.app.end(), 0);
  });
});

test("a git project adopted in the panel after choosing auto-configure in the defaults comes in with its code locked", async (t) => {
  const dir = tempDir();
  t.after(dir.remove);
  const root = join(dir.path, "Shop");
  mkdirSync(join(root, ".git"), { recursive: true });
  writeFileSync(join(root, ".git", "HEAD"), "ref: refs/heads/main\n");
  const code = ["cart.py", "checkout.py", "stock.py"];
  for (const name of code) writeFileSync(join(root, name), 'print("hi")\n');
  mkdirSync(join(root, "src"));
  writeFileSync(join(root, "src", "app.py"), 'print("hi")\n');
  const env = { TOVIK_STATE_DIR: join(dir.path, "state"), HOME: join(dir.path, "home"), TOVIK_GATEWAY: "http://127.0.0.1:9" };
  const bridge = new Bridge(env, root);
  t.after(() => bridge.app.child.kill());
  const panel = await bridge.open("panel");
  const settings = await bridge.open("settings");

  await shows(panel.page, "#tally", "no projects yet");
  await settings.page.click('[data-nav="defaults"]');
  await settings.page.selectOption("#d-policy", "auto-configure");
  // Adopted from the panel as soon as the save has gone out, before the
  // windows hear of it: the save counts.
  await until(() => settings.sent("set_settings").length === 1, "the save goes out");
  await panel.page.click("#adopt");
  await shows(panel.page, "#tally", "1 project tended");
  assert.deepEqual(panel.sent("adopt_tree"), [{ path: root, policy: "auto-configure" }]);
  // The three code files, the folder src and the code in it.
  assert.equal(await text(panel.page, "#body .pill.lock"), "5 locked");

  await settings.page.click('[data-nav="tovik"]');
  await shows(settings.page, "[data-tree] .pill.lock", "auto-configure");
  await showsTexts(settings.page, ".locks .locknode.is-locked .name", ["src"]);
  await shoot(settings, "settings-auto-configured");
  for (const p of [panel, settings]) assert.deepEqual(p.errors, []);
  for (const p of [panel, settings]) await p.close();
  assert.equal(await bridge.app.end(), 0);
});
