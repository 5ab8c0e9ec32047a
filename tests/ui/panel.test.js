// The menu-bar panel: sample data in demo mode, and every control against a
// fake shell that records what the page sends.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, until, text, screenshot, deferred, overview, tree } from "./harness.js";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));

function proposal(id, treeName, nActions) {
  const actions = Array.from({ length: nActions }, (_, i) => ({ op: "move", summary: `note-${i}.md into meetings/`, reason: "r", confidence: "high" }));
  return { id, tree_id: "t", tree_name: treeName, summary: "gathering notes", actions, created_at: "2026-06-02T10:00:00Z" };
}

test("demo mode shows the sample overview, light and dark", async () => {
  for (const colorScheme of ["light", "dark"]) {
    const p = await openPage(browser, "panel", { colorScheme });
    const { page } = p;
    await until(() => text(page, "#tally").then((t) => t === "3 projects tended"), "tally");
    assert.equal(await text(page, "#status"), "tending");
    assert.equal(await text(page, "#toggle-tending"), "pause");
    assert.deepEqual(await texts(page, "#body > .section-label"), ["waiting for you", "your tovik"]);
    assert.equal(await text(page, "#body [data-proposal] .serif"), "gathering 3 files into 1 folder in notebook");
    // The sample change, with its undo, above the proposals.
    assert.deepEqual(await texts(page, "#undo-lines > .card"), ["podcastgathering 2 files into 1 folderundo"]);
    assert.equal(await page.$eval("#body > *", (e) => e.id), "undo-lines");
    assert.deepEqual(await texts(page, ".actions li .optag"), ["new folder", "move", "move", "move"]);
    assert.equal(await page.locator(".actions .more").count(), 0);
    assert.equal(await text(page, "#see-conflicts"), "look at them");
    assert.match(await page.locator("#body").textContent(), /Two copies of a note arrived from sync in notebook\.Want to look at them side by side\? Tovik never throws either away\./);
    assert.deepEqual(await texts(page, ".pill.lock"), ["1 locked"]);
    assert.deepEqual(await texts(page, ".dial button.on"), ["ask first", "auto-tidy", "free rein"]);
    assert.equal(await page.evaluate(() => document.body.classList.contains("theme-dark")), colorScheme === "dark");
    // The panel as it opens, before a click scrolls its body.
    await screenshot(page, `panel-${colorScheme}.png`);
    // Opening a folder does nothing without the shell, and nothing breaks.
    await page.locator("[data-open]").first().click();
    await page.locator("#body").evaluate((b) => (b.scrollTop = b.scrollHeight));
    await screenshot(page, `panel-trees-${colorScheme}.png`);
    assert.deepEqual(p.errors, []);
    await p.close();
  }
});

test("each control sends its command with exactly its arguments", async () => {
  const weird = 'p"1&<x>';
  const answers = {
    get_overview: overview({
      trees: [tree('t"1', "notes", { root: "/home/ana/my notes & more", mode: "auto-tidy", locked_count: 2 })],
      proposals: [proposal(weird, "notes", 2)],
      conflicts: [{ tree_id: 't"1', tree_name: "notes", count: 1 }],
    }),
  };
  const p = await openPage(browser, "panel", { answers });
  const { page } = p;
  await until(() => text(page, "#tally").then((t) => t === "1 project tended"), "tally");
  const overviews = () => p.sent("get_overview").length;
  assert.equal(overviews(), 1);

  await page.click("[data-approve]");
  await page.click("[data-snooze]");
  await page.click("[data-dismiss]");
  await page.click("[data-tend]");
  await page.click("[data-open]");
  await page.click("#open-settings");
  await until(() => p.sent("open_window").length === 1, "open_window");
  await p.idle();
  assert.deepEqual(p.sent("apply_proposal"), [{ proposalId: weird }]);
  assert.deepEqual(p.sent("snooze_proposal"), [{ proposalId: weird, minutes: 60 }]);
  assert.deepEqual(p.sent("dismiss_proposal"), [{ proposalId: weird }]);
  assert.deepEqual(p.sent("tend_now"), [{ id: 't"1' }]);
  assert.deepEqual(p.sent("plugin:opener|open_path"), [{ path: "/home/ana/my notes & more" }]);
  assert.deepEqual(p.sent("open_window"), [{ label: "settings" }]);
  assert.equal(overviews(), 1, "approve, not now, dismiss, tend now and open folder do not refresh");

  // The mode dial refreshes once its command succeeds, also on the segment already on.
  await page.click('.dial button[data-mode-val="auto-tidy"]');
  await until(() => overviews() === 2, "refresh after set_tree_mode");
  await page.click('.dial button[data-mode-val="free-rein"]');
  await until(() => overviews() === 3, "refresh after the second set_tree_mode");
  assert.deepEqual(p.sent("set_tree_mode"), [
    { id: 't"1', mode: "auto-tidy" },
    { id: 't"1', mode: "free-rein" },
  ]);

  await page.click("#toggle-tending");
  await until(() => overviews() === 4, "refresh after set_tending");
  assert.deepEqual(p.sent("set_tending"), [{ on: false }]);

  await page.click("#see-conflicts");
  await until(() => p.sent("open_window").length === 2, "second open_window");
  assert.equal(await page.evaluate(() => localStorage.getItem("tovik:section")), "tovik");
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("the toggle follows the switch and sends its negation", async () => {
  const answers = { get_overview: overview({ trees: [tree("a", "a")], tending: false }) };
  const p = await openPage(browser, "panel", { answers });
  await until(() => text(p.page, "#status").then((t) => t === "paused"), "paused");
  assert.equal(await text(p.page, "#toggle-tending"), "resume");
  await p.page.click("#toggle-tending");
  await until(() => p.sent("set_tending").length === 1, "set_tending");
  assert.deepEqual(p.sent("set_tending"), [{ on: true }]);
  await p.close();
});

test("failures: the overview's text in a warn notice; a failed switch changes nothing", async () => {
  let fail = true;
  const answers = {
    get_overview: () => {
      if (fail) throw `tovik's state is busy <&> "now"`;
      return overview({ trees: [tree("a", "a")] });
    },
    set_tending: () => {
      throw "no";
    },
  };
  const p = await openPage(browser, "panel", { answers });
  const { page } = p;
  await until(() => page.locator("#body .notice.warn").count(), "warn notice");
  assert.equal(await page.locator("#body").innerHTML(), '<div class="notice warn">tovik\'s state is busy &lt;&amp;&gt; "now"</div>');
  assert.equal(await text(page, "#tally"), "");
  assert.equal(await text(page, "#toggle-tending"), "");
  // Before the first good overview the toggle still sends on = false.
  await page.click("#toggle-tending");
  await until(() => p.sent("set_tending").length === 1, "set_tending");
  assert.deepEqual(p.sent("set_tending"), [{ on: false }]);
  await p.idle();
  assert.equal(p.sent("get_overview").length, 1, "a failed set_tending does not refresh");

  fail = false;
  await p.emit("tovik://changed");
  await until(() => text(page, "#tally").then((t) => t === "1 project tended"), "redraw on changed");
  fail = true;
  await p.emit("tovik://proposal");
  await until(() => p.sent("get_overview").length === 3, "refresh on proposal");
  await until(() => page.locator("#body .notice.warn").count(), "warn notice again");
  assert.equal(await text(page, "#tally"), "1 project tended", "the tally keeps its last text");
  await p.close();
});

test("adopting a folder: cancel sends nothing; a failure shows once after the refresh", async () => {
  const picks = [null, "/home/ana/new", "/home/ana/twice"];
  let trees = [];
  const answers = {
    get_overview: () => overview({ trees }),
    "plugin:dialog|open": () => picks.shift(),
    adopt_tree: (args) => {
      if (args.path === "/home/ana/twice") throw `/home/ana/twice is already adopted as a tree <b>&</b> 'x'`;
      trees = [tree("n", "new")];
      return "n";
    },
  };
  const p = await openPage(browser, "panel", { answers });
  const { page } = p;
  await until(() => text(page, "#tally").then((t) => t === "no projects yet"), "empty tally");
  assert.equal(await page.locator("#body > *").count(), 1);
  assert.match(await text(page, ".empty"), /^Nothing here yet\.Point Tovik at a folder, and it will start to grow\.adopt a folder$/);
  assert.equal(await page.locator(".empty .art svg.tree").count(), 5);
  await screenshot(page, "panel-empty-light.png");

  await page.click("#adopt");
  await until(() => p.sent("plugin:dialog|open").length === 1, "picker");
  await p.idle();
  assert.deepEqual(p.sent("adopt_tree"), []);
  assert.equal(p.sent("get_overview").length, 1, "a cancelled picker does not refresh");
  assert.deepEqual(p.sent("plugin:dialog|open"), [{ options: { directory: true, multiple: false, title: "Adopt a folder as a tree" } }]);

  await page.click("#adopt");
  await until(() => text(page, "#tally").then((t) => t === "1 project tended"), "adopted");
  assert.deepEqual(p.sent("adopt_tree"), [{ path: "/home/ana/new", policy: "all-unlocked" }]);

  trees = [];
  await p.emit("tovik://changed");
  await until(() => page.locator("#adopt").count(), "empty again");
  await page.click("#adopt");
  await until(() => page.locator("#body .notice.warn").count(), "pending notice");
  assert.equal(await text(page, "#body .notice.warn"), `/home/ana/twice is already adopted as a tree <b>&</b> 'x'`);
  assert.equal(await page.locator("#body b").count(), 0);
  await screenshot(page, "panel-notice-light.png");
  await p.emit("tovik://changed");
  await until(() => p.sent("get_overview").length === 5, "next refresh");
  await until(() => page.locator("#body .notice").count().then((n) => n === 0), "the notice shows once");
  await p.close();
});

test("texts from the view render as text, never as markup", async () => {
  const evil = `<img src=x onerror="window.__pwned=1">&amp;`;
  const answers = {
    get_overview: overview({
      trees: [tree(evil, evil, { root: evil })],
      proposals: [{ ...proposal(evil, evil, 1), summary: evil, actions: [{ op: evil, summary: evil }] }],
      conflicts: [{ tree_id: evil, tree_name: evil, count: 1 }],
    }),
  };
  const p = await openPage(browser, "panel", { answers });
  const { page } = p;
  await until(() => text(page, "#tally").then((t) => t === "1 project tended"), "render");
  await p.idle();
  assert.equal(await page.locator("#app img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await text(page, ".card .serif"), `${evil} in ${evil}`);
  assert.equal(await text(page, ".actions li span:last-child"), evil);
  assert.equal(await text(page, ".path"), evil);
  assert.match(await page.locator("#body").textContent(), new RegExp(`sync in ${evil.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\.`));
  await page.click("[data-open]");
  await page.click("[data-approve]");
  await until(() => p.sent("apply_proposal").length === 1, "approve");
  assert.deepEqual(p.sent("plugin:opener|open_path"), [{ path: evil }]);
  assert.deepEqual(p.sent("apply_proposal"), [{ proposalId: evil }]);
  await p.close();
});

test("layout edge cases: nudge wording, action overflow, stagger, labels", async () => {
  const cases = [
    {
      view: overview({ trees: [tree("a", "a")], conflicts: [{ tree_id: "a", tree_name: "a", count: 3 }] }),
      nudge: "3 copies arrived from sync in a.",
    },
    {
      view: overview({ trees: [tree("a", "a"), tree("b", "b")], conflicts: [{ tree_id: "a", tree_name: "a", count: 1 }, { tree_id: "b", tree_name: "b", count: 2 }] }),
      nudge: "3 copies arrived from sync across 2 trees.",
    },
    { view: { ...overview({ trees: [tree("a", "a")] }), conflicts: null }, nudge: null },
    { view: overview({ trees: [tree("a", "a")], conflicts: [] }), nudge: null },
  ];
  const answers = { get_overview: null };
  const p = await openPage(browser, "panel", { answers: { ...answers, get_overview: () => answers.get_overview } });
  const { page } = p;
  const show = async (view) => {
    answers.get_overview = view;
    const before = p.sent("get_overview").length;
    await p.emit("tovik://changed");
    await until(() => p.sent("get_overview").length > before, "refresh");
    await p.idle();
  };
  for (const { view, nudge } of cases) {
    await show(view);
    const titles = await texts(page, "#body > .card:not([style*='column']) > .serif");
    assert.deepEqual(titles, nudge ? [nudge] : [], JSON.stringify(view.conflicts));
  }

  // Five actions: four rows and "and 1 more"; seven cards: the sixth and seventh carry d6.
  const many = Array.from({ length: 7 }, (_, i) => tree("t" + i, "tree " + i));
  const props = Array.from({ length: 7 }, (_, i) => proposal("p" + i, "tree " + i, i === 0 ? 5 : 4));
  await show(overview({ trees: many, proposals: props }));
  const firstRows = await page.locator("#body > .card").first().locator(".actions li:visible").allTextContents();
  assert.equal(firstRows.length, 5);
  assert.equal(firstRows[4], "and 1 more");
  assert.equal(await page.locator("#body > .card").nth(1).locator(".actions .more").count(), 0);
  const classes = await page.$$eval("#body > .card", (els) => els.map((e) => e.className));
  const expected = [1, 2, 3, 4, 5, 6, 6].map((d) => `card grow d${d}`);
  assert.deepEqual(classes, [...expected, ...expected]);
  assert.equal(await text(page, "#tally"), "7 projects tended");

  // Proposals but no trees: no tree label, no empty state.
  await show(overview({ proposals: [proposal("p", "gone", 1)] }));
  assert.deepEqual(await texts(page, "#body > .section-label"), ["waiting for you"]);
  assert.equal(await page.locator(".empty").count(), 0);
  assert.equal(await text(page, "#tally"), "no projects yet");
  await p.close();
});

test("an older overview answer never paints over a newer one", async () => {
  const held = [];
  const answers = {
    get_overview: () => {
      const d = deferred();
      held.push(d);
      return d.promise;
    },
  };
  const p = await openPage(browser, "panel", { answers });
  await until(() => held.length === 1, "first request");
  await p.emit("tovik://changed");
  await until(() => held.length === 2, "second request");
  held[1].resolve(overview({ trees: [tree("n", "newer")] }));
  await until(() => text(p.page, "#tally").then((t) => t === "1 project tended"), "newer painted");
  held[0].resolve(overview({ trees: [tree("o", "older"), tree("o2", "older2")] }));
  await p.idle();
  assert.equal(await text(p.page, "#tally"), "1 project tended");
  assert.equal(await text(p.page, "#body .card .serif"), "newer");
  await p.close();
});

test("the theme follows the system appearance live", async () => {
  const p = await openPage(browser, "panel", { answers: { get_overview: overview({ trees: [tree("a", "a")] }) } });
  const { page } = p;
  const dark = () => page.evaluate(() => document.body.classList.contains("theme-dark"));
  const bg = () => page.evaluate(() => getComputedStyle(document.getElementById("app")).backgroundColor);
  assert.equal(await dark(), false);
  assert.equal(await bg(), "rgb(251, 249, 243)");
  await page.emulateMedia({ colorScheme: "dark" });
  await until(dark, "dark");
  assert.equal(await bg(), "rgb(19, 36, 28)");
  await page.emulateMedia({ colorScheme: "light" });
  await until(() => dark().then((d) => !d), "light again");
  await p.close();
});

function receipt(id, treeId, summary) {
  return { id, tree_id: treeId, summary, moved: 2, dirs_created: 1, docs_written: 0, at: "2026-06-02T10:00:00Z" };
}

test("undo lines: the changes heard, newest first, at most three; undo sends the receipt's id", async () => {
  const refused = "could not put back notes/a.pdf: references/a.pdf is gone";
  const answers = {
    get_overview: overview({ trees: [tree("t1", "notes"), tree("t2", "photos")], proposals: [proposal("p1", "notes", 2)] }),
    undo: ({ receiptId }) => {
      if (receiptId === "r2") throw refused;
      return receipt(receiptId, "t1", "s");
    },
  };
  const p = await openPage(browser, "panel", { answers });
  const { page } = p;
  await until(() => text(page, "#tally").then((t) => t === "2 projects tended"), "tally");
  assert.equal(await page.locator("#undo-lines").count(), 0);
  const lines = () => texts(page, "#undo-lines > .card");

  await p.emit("tovik://tended", receipt("r1", "t1", "gathering 2 files into 1 folder"));
  await p.emit("tovik://tended", receipt("r2", "t2", "gathering 5 files into 2 folders"));
  await p.emit("tovik://tended", receipt("r3", "t1", "gathering <3> files & more"));
  await p.emit("tovik://tended", receipt("r4", "gone", "gathering 1 file into 1 folder"));
  // A tree the panel does not know shows no name; only the three newest stay.
  const heard = ["gathering 1 file into 1 folderundo", "notesgathering <3> files & moreundo", "photosgathering 5 files into 2 foldersundo"];
  await until(async () => JSON.stringify(await lines()) === JSON.stringify(heard), "three newest lines");
  // Above the proposals, and kept when the body is drawn again.
  await p.emit("tovik://changed");
  await until(() => p.sent("get_overview").length === 2, "repaint");
  await until(async () => JSON.stringify(await texts(page, "#body > *:not(.card)")) === JSON.stringify([heard.join(""), "waiting for you", "your tovik"]), "order");
  await screenshot(page, "panel-undo-light.png");

  await page.click('[data-undo="r3"]');
  await until(async () => (await lines()).length === 2, "the undone line goes");
  const left = [heard[0], heard[2]];
  assert.deepEqual(await lines(), left);

  await page.click('[data-undo="r2"]');
  await until(() => page.locator("#body > .notice.warn").count(), "warn notice");
  assert.equal(await text(page, "#body > .notice.warn"), refused);
  assert.deepEqual(await lines(), left, "a refused undo keeps its line");
  assert.deepEqual(p.sent("undo"), [{ receiptId: "r3" }, { receiptId: "r2" }]);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("'and N more' shows every action in place and folds them again; approving stays one click", async () => {
  const answers = { get_overview: overview({ trees: [tree("t1", "notes")], proposals: [proposal("p1", "notes", 7)] }) };
  const p = await openPage(browser, "panel", { answers });
  const { page } = p;
  const shown = () => texts(page, ".actions li:visible");
  const more = page.locator(".actions .more button");
  await more.waitFor();
  assert.deepEqual(await shown(), ["movenote-0.md into meetings/", "movenote-1.md into meetings/", "movenote-2.md into meetings/", "movenote-3.md into meetings/", "and 3 more"]);
  assert.equal(await more.getAttribute("aria-expanded"), "false");

  await more.click();
  const all = Array.from({ length: 7 }, (_, i) => `movenote-${i}.md into meetings/`);
  assert.deepEqual(await shown(), [...all, "hide"]);
  assert.equal(await more.getAttribute("aria-expanded"), "true");
  await screenshot(page, "panel-unfolded-light.png");
  // A repaint keeps the proposal open.
  await p.emit("tovik://changed");
  await until(() => p.sent("get_overview").length === 2, "repaint");
  await until(async () => (await shown()).length === 8, "still unfolded");

  await more.click();
  assert.equal((await shown()).length, 5);
  assert.equal(await more.textContent(), "and 3 more");
  assert.equal(p.sent("get_overview").length, 2, "unfolding asks nothing");

  await page.click("[data-approve]");
  await until(() => p.sent("apply_proposal").length === 1, "approve");
  assert.deepEqual(p.sent("apply_proposal"), [{ proposalId: "p1" }]);
  await p.close();
});
