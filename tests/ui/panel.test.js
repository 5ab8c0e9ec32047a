// The menu-bar panel: sample data in demo mode, and every control against a
// fake shell that records what the page sends.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, until, text, screenshot, deferred, overview, tree, change, visibility } from "./harness.js";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
// The recent changes as the user reads them: per line, its rows of words.
// Read in one step: a line a repaint took away has no rows, only its text.
const lines = (page) => page.evaluate(() => [...document.querySelectorAll("#undo-lines > .card")].map((e) => e.innerText.split("\n")));
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// Waits until the panel's lines read WANT; fails showing what they read.
async function linesRead(page, want, what) {
  let got;
  try {
    await until(async () => same((got = await lines(page)), want), what);
  } catch {
    assert.deepEqual(got, want, what);
  }
}

function proposal(id, treeName, nActions) {
  const actions = Array.from({ length: nActions }, (_, i) => ({ op: "move", summary: `note-${i}.md into meetings/`, reason: "r", confidence: "high" }));
  return { id, tree_id: "t", tree_name: treeName, summary: "gathering notes", actions, created_at: "2026-06-02T10:00:00Z" };
}

test("demo mode shows the sample overview, light and dark", async () => {
  for (const colorScheme of ["light", "dark"]) {
    // The page's clock a little after the sample changes were made.
    const p = await openPage(browser, "panel", { colorScheme, clock: Date.parse("2026-06-23T14:00:00Z") });
    const { page } = p;
    await until(() => text(page, "#tally").then((t) => t === "3 projects tended"), "tally");
    assert.equal(await text(page, "#status"), "tending");
    assert.equal(await text(page, "#toggle-tending"), "pause");
    assert.deepEqual(await texts(page, "#body > .section-label"), ["recent changes", "waiting for you", "your tovik"]);
    assert.equal(await text(page, "#body [data-proposal] .serif"), "gathering 3 files into 1 folder in notebook");
    // The sample changes, newest first, above the proposals: one to undo, one undone.
    assert.deepEqual(await lines(page), [
      ["podcast", "19 min ago", "undo", "moved 2 files into episodes"],
      ["notebook", "2 hr ago", "UNDONE", "moved 3 files into meetings and brought AGENTS.md current", "put back 3 files; AGENTS.md stays"],
    ]);
    assert.deepEqual(await page.$$eval("#body > *", (els) => els.slice(0, 2).map((e) => e.id || e.textContent)), ["recent changes", "undo-lines"]);
    assert.deepEqual(await page.$$eval("[data-undo]", (bs) => bs.map((b) => b.getAttribute("data-undo"))), ["demo-r2"]);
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

test("adopting a folder: cancel sends nothing; the default policy goes with it; a failure shows once after the refresh", async () => {
  const picks = [null, "/home/ana/new", "/home/ana/twice"];
  let trees = [];
  const settings = { default_mode: "auto-tidy", default_lock_policy: "auto-configure", default_settle_secs: 600, notify: true };
  const answers = {
    get_overview: () => overview({ trees, settings }),
    get_settings: () => settings,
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
  assert.deepEqual(p.sent("adopt_tree"), [{ path: "/home/ana/new", policy: "auto-configure" }]);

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

test("adopting when the settings cannot be read adopts nothing and says why", async () => {
  const answers = {
    get_overview: () => overview(),
    get_settings: () => {
      throw "tovik's state is busy";
    },
    "plugin:dialog|open": "/home/ana/new",
  };
  const p = await openPage(browser, "panel", { answers });
  const { page } = p;
  await page.click("#adopt");
  await until(() => page.locator("#body .notice.warn").count(), "the notice");
  assert.equal(await text(page, "#body .notice.warn"), "tovik's state is busy");
  assert.deepEqual(p.sent("adopt_tree"), []);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("texts from the view render as text, never as markup", async () => {
  const evil = `<img src=x onerror="window.__pwned=1">&amp;`;
  const answers = {
    get_overview: overview({
      trees: [tree(evil, evil, { root: evil })],
      proposals: [{ ...proposal(evil, evil, 1), summary: evil, actions: [{ op: evil, summary: evil }] }],
      conflicts: [{ tree_id: evil, tree_name: evil, count: 1 }],
      recent: [change(evil, evil, evil, { undo: "failed", outcome: evil })],
    }),
  };
  const p = await openPage(browser, "panel", { answers, clock: true });
  const { page } = p;
  await until(() => text(page, "#tally").then((t) => t === "1 project tended"), "render");
  await p.idle();
  assert.deepEqual(await lines(page), [[evil, "just now", "undo", evil, evil]]);
  assert.equal(await page.getAttribute("[data-undo]", "aria-label"), `undo: ${evil} in ${evil}`);
  assert.equal(await page.locator("#app img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await text(page, "[data-proposal] .serif"), `${evil} in ${evil}`);
  assert.equal(await text(page, ".actions li span:last-child"), evil);
  assert.equal(await text(page, ".path"), evil);
  assert.match(await page.locator("#body").textContent(), new RegExp(`sync in ${evil.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\.`));
  await page.click("[data-open]");
  await page.click("[data-approve]");
  await until(() => p.sent("apply_proposal").length === 1, "approve");
  assert.deepEqual(p.sent("plugin:opener|open_path"), [{ path: evil }]);
  assert.deepEqual(p.sent("apply_proposal"), [{ proposalId: evil }]);
  await page.click("[data-undo]");
  await until(() => p.sent("undo").length === 1, "undo");
  assert.deepEqual(p.sent("undo"), [{ receiptId: evil }]);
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

// Overview answers for the recent changes, from a table the test changes as
// the program would: `recent` in newest-first order, by id.
function recentShell(recent, extra = {}) {
  const view = { recent };
  return {
    answers: {
      get_overview: () => overview({ trees: [tree("t1", "notes")], recent: view.recent }),
      ...extra,
    },
    // Sets the undo state and outcome of the line ID.
    set: (id, undo, outcome = "") => {
      view.recent = view.recent.map((r) => (r.id === id ? { ...r, undo, outcome } : r));
    },
  };
}

const undoButtons = (page) => page.$$eval("[data-undo]", (bs) => bs.map((b) => b.getAttribute("data-undo")));

test("recent changes: a line each, newest first, above the proposals, saying where, when and what", async () => {
  const recent = [
    change("r3", "launch", "moved 3 files into references and brought AGENTS.md current", { secsAgo: 20 }),
    change("r2", "K-12 AI Class", "brought AGENTS.md and CLAUDE.md current", { secsAgo: 3 * 60 }),
    change("r1", "notes", "moved one file into archive", { secsAgo: 26 * 3600 }),
  ];
  let view = overview({ trees: [tree("t1", "notes")], proposals: [proposal("p1", "notes", 2)], recent });
  const p = await openPage(browser, "panel", { answers: { get_overview: () => view }, clock: true });
  const { page } = p;
  await linesRead(page, [
    ["launch", "just now", "undo", "moved 3 files into references and brought AGENTS.md current"],
    ["K-12 AI Class", "3 min ago", "undo", "brought AGENTS.md and CLAUDE.md current"],
    ["notes", "yesterday", "undo", "moved one file into archive"],
  ], "three lines");
  assert.deepEqual(await texts(page, "#body > .section-label"), ["recent changes", "waiting for you", "your tovik"]);
  assert.deepEqual(await page.$$eval("#body > *", (els) => els.slice(0, 3).map((e) => (e.id ? "#" + e.id : e.textContent))), ["recent changes", "#undo-lines", "waiting for you"]);
  // Each undo button names the change it undoes, for those who hear the panel.
  assert.deepEqual(await page.$$eval("[data-undo]", (bs) => bs.map((b) => b.getAttribute("aria-label"))), [
    "undo: moved 3 files into references and brought AGENTS.md current in launch",
    "undo: brought AGENTS.md and CLAUDE.md current in K-12 AI Class",
    "undo: moved one file into archive in notes",
  ]);

  // No changes on disk: no section at all.
  view = overview({ trees: [tree("t1", "notes")] });
  await p.emit("tovik://changed");
  await until(() => texts(page, "#body > .section-label").then((l) => same(l, ["your tovik"])), "no recent section");
  assert.equal(await page.locator("#undo-lines").count(), 0);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("how long ago, in words, from the page's clock; fresh each time the panel is shown", async () => {
  // [seconds ago, the words, the words two hours later]
  const cases = [
    [-90, "just now", "1 hr ago"], // the daemon's clock a little ahead of the page's
    [0, "just now", "2 hr ago"],
    [59, "just now", "2 hr ago"],
    [60, "1 min ago", "2 hr ago"],
    [3 * 60, "3 min ago", "2 hr ago"],
    [3600 - 1, "59 min ago", "2 hr ago"],
    [3600, "1 hr ago", "3 hr ago"],
    [2 * 3600 + 59 * 60, "2 hr ago", "4 hr ago"],
    [86400 - 1, "23 hr ago", "yesterday"],
    [86400, "yesterday", "yesterday"],
    [2 * 86400 - 1, "yesterday", "2 days ago"],
    [2 * 86400, "2 days ago", "2 days ago"],
    [4 * 86400 + 3600, "4 days ago", "4 days ago"],
  ];
  const recent = cases.map(([secsAgo], i) => change("r" + i, "notes", "moved a file", { secsAgo }));
  const p = await openPage(browser, "panel", {
    answers: { get_overview: () => overview({ trees: [tree("t1", "notes")], recent }) },
    clock: true,
    init: [visibility, "visible"],
  });
  const { page } = p;
  const agoWords = () => lines(page).then((ls) => ls.map((l) => l[1]));
  await until(() => lines(page).then((ls) => ls.length === cases.length), "every line");
  assert.deepEqual(await agoWords(), cases.map(([, words]) => words));

  // Two hours pass with the panel hidden; shown again, it asks again and
  // every line has aged.
  const set = (state) => page.evaluate((s) => window.__setVisibility(s), state);
  await set("hidden");
  await page.clock.fastForward(2 * 3600 * 1000);
  const asked = p.sent("get_overview").length;
  await set("visible");
  await until(() => p.sent("get_overview").length > asked, "asked when shown");
  const later = cases.map(([, , words]) => words);
  await until(() => agoWords().then((w) => same(w, later)), "aged");
  await p.close();
});

test("each undo state reads as itself: undo offered, undoing, undone with what it did, failed with why", async () => {
  // [undo, outcome, the line's rows of words, offers undo, the outcome is a warning]
  const did = "moved 24 files into references and brought AGENTS.md current";
  const cases = [
    ["", "", ["launch", "3 min ago", "undo", did], true, false],
    ["undoing", "", ["launch", "3 min ago", "undoing…", did], false, false],
    ["undone", "put back 24 files", ["launch", "3 min ago", "UNDONE", did, "put back 24 files"], false, false],
    [
      "undone",
      "put back 23 files; left launch brief.md (you moved it since)",
      ["launch", "3 min ago", "UNDONE", did, "put back 23 files; left launch brief.md (you moved it since)"],
      false,
      false,
    ],
    [
      "failed",
      "could not undo r4: the receipt is not on disk",
      ["launch", "3 min ago", "undo", did, "could not undo r4: the receipt is not on disk"],
      true,
      true,
    ],
  ];
  const recent = cases.map(([undo, outcome], i) => change("r" + i, "launch", did, { secsAgo: 3 * 60, undo, outcome }));
  for (const colorScheme of ["light", "dark"]) {
    const p = await openPage(browser, "panel", {
      colorScheme,
      clock: true,
      answers: { get_overview: overview({ trees: [tree("t1", "launch")], recent }) },
    });
    const { page } = p;
    await until(() => lines(page).then((ls) => ls.length === cases.length), "every line");
    for (const [i, [undo, outcome, words, offers, warns]] of cases.entries()) {
      const line = page.locator(`[data-change="r${i}"]`);
      const what = `${undo || "not undone"} ${outcome}`;
      assert.deepEqual((await line.innerText()).split("\n"), words, what);
      assert.equal(await line.locator(`[data-undo="r${i}"]`).count(), offers ? 1 : 0, what);
      assert.equal(await line.locator(".notice.warn").count(), warns ? 1 : 0, what);
    }
    // Every state, top to bottom, for the eye.
    await screenshot(page, `panel-recent-${colorScheme}.png`);
    await page.locator("#body").evaluate((b) => (b.scrollTop = b.scrollHeight));
    await screenshot(page, `panel-recent-end-${colorScheme}.png`);
    assert.deepEqual(p.errors, []);
    await p.close();
  }
});

test("undo: undoing at once, then the outcome when the daemon tells; a failure offers undo again; a reload still reads undone", async () => {
  const shell = recentShell(
    [
      change("r2", "launch", "moved 24 files into references and brought AGENTS.md current", { secsAgo: 60 }),
      change("r1", "notes", "moved 3 files into archive", { secsAgo: 600 }),
    ],
    {
      // The program takes the undo at once and reports how it went later.
      undo: ({ receiptId }) => {
        shell.set(receiptId, "undoing");
        return null;
      },
    }
  );
  const p = await openPage(browser, "panel", { answers: shell.answers, clock: true });
  const { page } = p;
  const fresh = [
    ["launch", "1 min ago", "undo", "moved 24 files into references and brought AGENTS.md current"],
    ["notes", "10 min ago", "undo", "moved 3 files into archive"],
  ];
  await linesRead(page, fresh, "two lines to undo");

  // [the line clicked, how the undo ends: [done, outcome], how the lines read
  // while it runs, and after]
  const steps = [
    [
      "r2",
      [false, "could not undo r2: references/a.pdf is open in another program"],
      [["launch", "1 min ago", "undoing…", fresh[0][3]], fresh[1]],
      [[...fresh[0], "could not undo r2: references/a.pdf is open in another program"], fresh[1]],
    ],
    [
      "r2",
      [true, "put back 23 files; left launch brief.md (you moved it since)"],
      [["launch", "1 min ago", "undoing…", fresh[0][3]], fresh[1]],
      [["launch", "1 min ago", "UNDONE", fresh[0][3], "put back 23 files; left launch brief.md (you moved it since)"], fresh[1]],
    ],
    [
      "r1",
      [true, "put back 3 files"],
      [["launch", "1 min ago", "UNDONE", fresh[0][3], "put back 23 files; left launch brief.md (you moved it since)"], ["notes", "10 min ago", "undoing…", fresh[1][3]]],
      [
        ["launch", "1 min ago", "UNDONE", fresh[0][3], "put back 23 files; left launch brief.md (you moved it since)"],
        ["notes", "10 min ago", "UNDONE", fresh[1][3], "put back 3 files"],
      ],
    ],
  ];
  const clicked = [];
  for (const [id, [done, outcome], running, after] of steps) {
    await page.click(`[data-undo="${id}"]`);
    clicked.push({ receiptId: id });
    await linesRead(page, running, `${id} undoing`);
    assert.deepEqual(p.sent("undo"), clicked);
    assert.equal(await page.locator(`[data-undo="${id}"]`).count(), 0, "no second undo while one runs");

    shell.set(id, done ? "undone" : "failed", outcome);
    await p.emit("tovik://undone", { receipt_id: id, done, text: outcome });
    await linesRead(page, after, `${id} ${done ? "undone" : "failed"}`);
    assert.equal(await page.locator(`[data-undo="${id}"]`).count(), done ? 0 : 1, `${id} offers undo again only when it failed`);
  }
  assert.deepEqual(await undoButtons(page), []);
  assert.equal(await page.locator("#body > .notice").count(), 0, "an outcome is the line's, not the panel's");

  // Opened again, as after a restart, the lines read as the overview says.
  await page.reload();
  await linesRead(page, steps[2][3], "undone after a reload");
  await p.idle();
  assert.deepEqual(await undoButtons(page), []);
  assert.deepEqual(p.sent("undo"), clicked, "a reload undoes nothing");
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("an undo that cannot be sent: its reason at the top, once; the line keeps its undo", async () => {
  const refused = `tovik's tending daemon is not running, so nothing was undone <b>&</b>`;
  let refuse = true;
  const shell = recentShell([change("r1", "notes", "moved 3 files into archive")], {
    undo: ({ receiptId }) => {
      if (refuse) throw refused;
      shell.set(receiptId, "undoing");
      return null;
    },
  });
  const p = await openPage(browser, "panel", { answers: shell.answers, clock: true });
  const { page } = p;
  const line = ["notes", "just now", "undo", "moved 3 files into archive"];
  await linesRead(page, [line], "the line");

  await page.click('[data-undo="r1"]');
  await until(() => page.locator("#body > .notice.warn").count(), "the reason");
  assert.equal(await page.$eval("#body > *", (e) => e.outerHTML), '<div class="notice warn">tovik\'s tending daemon is not running, so nothing was undone &lt;b&gt;&amp;&lt;/b&gt;</div>');
  assert.deepEqual(await lines(page), [line]);
  await screenshot(page, "panel-undo-refused-light.png");

  // The next repaint drops the notice; the undo, sent now, is under way.
  refuse = false;
  await page.click('[data-undo="r1"]');
  await linesRead(page, [["notes", "just now", "undoing…", "moved 3 files into archive"]], "undoing");
  assert.equal(await page.locator("#body .notice").count(), 0);
  assert.deepEqual(p.sent("undo"), [{ receiptId: "r1" }, { receiptId: "r1" }]);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("the panel asks again on each event that may change its lines, and when shown", async () => {
  // [what happens, how the test makes it happen]
  const cases = [
    ["an undo reported", (p) => p.emit("tovik://undone", { receipt_id: "r1", done: true, text: "put back 3 files" })],
    ["a tending done", (p) => p.emit("tovik://tended", { id: "r9", tree_id: "t1", summary: "s", moved: 1, dirs_created: 0, docs_written: 0, at: "2026-06-02T10:00:00Z" })],
    ["the trees changed", (p) => p.emit("tovik://changed")],
    ["a proposal made", (p) => p.emit("tovik://proposal")],
    ["the panel shown", (p) => p.page.evaluate(() => window.__setVisibility("visible"))],
  ];
  let n = 0;
  const p = await openPage(browser, "panel", {
    answers: { get_overview: () => overview({ recent: [change("r" + n, "notes", `change ${n}`)] }) },
    clock: true,
    init: [visibility, "hidden"],
  });
  const { page } = p;
  await linesRead(page, [["notes", "just now", "undo", "change 0"]], "first paint");
  for (const [what, happen] of cases) {
    n += 1;
    await happen(p);
    await linesRead(page, [["notes", "just now", "undo", `change ${n}`]], what);
  }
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

// A program with three recent changes and N older ones, a day apart, which
// answers get_changes from them as the program would; `set` changes a line's
// undo state wherever it stands.
function olderShell(n, extra = {}) {
  const recent = [0, 1, 2].map((i) => change("r" + i, "notes", "moved a file into archive", { secsAgo: 60 * (i + 1) }));
  let older = Array.from({ length: n }, (_, i) => change("o" + (i + 4), i % 2 ? "launch" : "notes", `change ${i + 4}`, { secsAgo: 86400 * (i + 1) }));
  const view = { recent, older };
  return {
    answers: {
      get_overview: () => overview({ trees: [tree("t1", "notes")], recent: view.recent, older: view.older.length > 0 }),
      get_changes: ({ offset, limit }) => ({ changes: view.older.slice(offset - 3, offset - 3 + limit), more: offset - 3 + limit < view.older.length }),
      ...extra,
    },
    set: (id, undo, outcome = "") => {
      view.older = view.older.map((r) => (r.id === id ? { ...r, undo, outcome } : r));
    },
  };
}

const olderIds = (page) => page.$$eval("#older-lines > .card", (els) => els.map((e) => e.getAttribute("data-change")));
const focusedId = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.getAttribute("data-undo"));
const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => "o" + (from + i));

test("older changes: hidden until asked, then 20 at a time, newest first, down to the oldest", async () => {
  const held = [];
  const shell = olderShell(45);
  const answer = shell.answers.get_changes;
  // The first page is held back, so the wait shows.
  shell.answers.get_changes = (args) => {
    if (held.length > 0) return answer(args);
    const d = deferred();
    held.push(() => d.resolve(answer(args)));
    return d.promise;
  };
  const p = await openPage(browser, "panel", { answers: shell.answers, clock: true });
  const { page } = p;
  await page.locator("#older-toggle").waitFor();
  assert.equal(await text(page, "#older-toggle"), "older changes");
  assert.equal(await page.getAttribute("#older-toggle", "aria-expanded"), "false");
  await p.idle();
  assert.deepEqual(p.sent("get_changes"), [], "nothing older is asked for until the user asks");

  await page.click("#older-toggle");
  await until(() => text(page, "#older").then((t) => t === "looking…"), "looking");
  assert.equal(await text(page, "#older-toggle"), "hide");
  held[0]();
  await until(() => olderIds(page).then((ids) => same(ids, range(4, 23))), "the first page");
  assert.equal(await page.getAttribute("#older-toggle", "aria-expanded"), "true");
  assert.deepEqual(await page.$$eval("#older > div:last-child > *", (els) => els.map((e) => e.textContent)), ["changes 4 to 23", "older"]);
  // A line reads as a recent one does.
  assert.deepEqual(await page.evaluate(() => document.querySelector('[data-change="o5"]').innerText.split("\n")), ["launch", "2 days ago", "undo", "change 5"]);

  // [button, the page's first and last change, the words between the buttons, the focus after]
  const steps = [
    ["#older-older", [24, 43], ["newer", "changes 24 to 43", "older"], "older-older"],
    ["#older-older", [44, 48], ["newer", "changes 44 to 48"], "older-newer"],
    ["#older-newer", [24, 43], ["newer", "changes 24 to 43", "older"], "older-newer"],
  ];
  for (const [button, [from, to], nav, focus] of steps) {
    await page.focus(button);
    await page.keyboard.press("Enter");
    await until(() => olderIds(page).then((ids) => same(ids, range(from, to))), `changes ${from} to ${to}`);
    assert.deepEqual(await page.$$eval("#older > div:last-child > *", (els) => els.map((e) => e.textContent)), nav);
    assert.equal(await focusedId(page), focus, `the focus after ${button}`);
  }
  assert.deepEqual(p.sent("get_changes"), [3, 23, 43, 23].map((offset) => ({ offset, limit: 20 })));

  // A change elsewhere repaints the page shown, asked again.
  await p.emit("tovik://changed");
  await until(() => p.sent("get_changes").length === 5, "asked again");
  assert.deepEqual(p.sent("get_changes")[4], { offset: 23, limit: 20 });

  await page.click("#older-toggle");
  await until(() => page.locator("#older").count().then((n) => n === 0), "hidden");
  assert.equal(await text(page, "#older-toggle"), "older changes");
  await p.emit("tovik://changed");
  await p.idle();
  assert.equal(p.sent("get_changes").length, 5, "hidden, nothing older is asked for");
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("older changes: each undo as a recent one's, the focus kept on the line and the outcome said once", async () => {
  const shell = olderShell(30, {
    undo: ({ receiptId }) => {
      shell.set(receiptId, "undoing");
      return null;
    },
  });
  const p = await openPage(browser, "panel", { answers: shell.answers, clock: true });
  const { page } = p;
  await page.click("#older-toggle");
  await page.locator('[data-undo="o9"]').waitFor();
  const line = () => page.evaluate(() => document.querySelector('[data-change="o9"]').innerText.split("\n"));

  await page.focus('[data-undo="o9"]');
  await page.keyboard.press("Enter");
  await until(() => line().then((l) => same(l, ["launch", "6 days ago", "undoing…", "change 9"])), "undoing");
  assert.deepEqual(p.sent("undo"), [{ receiptId: "o9" }]);
  assert.equal(await page.evaluate(() => document.activeElement.closest("[data-change]")?.getAttribute("data-change")), "o9");

  shell.set("o9", "failed", "could not undo o9: a.md is open in another program");
  await p.emit("tovik://undone", { receipt_id: "o9", done: false, text: "could not undo o9: a.md is open in another program" });
  await until(() => page.locator('[data-change="o9"] .notice.warn').count().then((n) => n === 1), "the failure");
  assert.equal(await page.locator('[data-undo="o9"]').count(), 1, "a failed undo is offered again");

  await page.focus('[data-undo="o9"]');
  await page.keyboard.press("Enter");
  await until(() => line().then((l) => l[2] === "undoing…"), "undoing again");
  shell.set("o9", "undone", "put back 2 files");
  await p.emit("tovik://undone", { receipt_id: "o9", done: true, text: "put back 2 files" });
  await until(() => line().then((l) => same(l, ["launch", "6 days ago", "UNDONE", "change 9", "put back 2 files"])), "undone");
  assert.equal(await page.locator('[data-undo="o9"]').count(), 0, "no second undo");
  assert.equal(await page.evaluate(() => document.activeElement.closest("[data-change]")?.getAttribute("data-change")), "o9");
  assert.equal(await text(page, "#said"), "undo: put back 2 files");
  assert.equal(await page.locator("[aria-live]").count(), 1, "said in one place");
  for (const colorScheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme });
    await page.evaluate(() => document.getElementById("older-lines").scrollIntoView());
    await screenshot(page, `panel-older-${colorScheme}.png`);
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("older changes: a failure to list them says why where they would be", async () => {
  const shell = olderShell(5);
  shell.answers.get_changes = () => {
    throw "tovik could not read its receipts <folder>";
  };
  const p = await openPage(browser, "panel", { answers: shell.answers });
  const { page } = p;
  await page.click("#older-toggle");
  await page.locator("#older .notice.warn").waitFor();
  assert.equal(await text(page, "#older .notice.warn"), "tovik could not read its receipts <folder>");
  // The recent changes stay as they were.
  assert.equal(await page.locator("#undo-lines > .card").count(), 3);
  await p.close();
});

test("older changes in the sample: the button, and a page of them", async () => {
  const p = await openPage(browser, "panel");
  const { page } = p;
  await page.click("#older-toggle");
  await until(() => page.locator("#older-lines > .card").count().then((n) => n === 20), "a page of sample changes");
  await page.click("#older-older");
  await until(() => page.locator("#older-lines > .card").count().then((n) => n === 6), "the rest");
  assert.deepEqual(p.errors, []);
  await p.close();
});
