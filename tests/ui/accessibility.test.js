// The pages for people who do not use a mouse or do not see the screen well:
// axe-core over every page and settings section, light and dark, finds no
// critical or serious WCAG 2.1 A/AA fault; the dials and the navigation say
// their state; and a few keyboard paths do what a click does.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { launch, openPage, until, overview, tree, change } from "./harness.js";
import { baseAnswers, card, openSettings } from "./settings.fixture.js";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

// The critical and serious WCAG 2.1 A/AA violations on the page as it is now,
// one line per rule with the elements it found.
async function violations(page) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: axeSource });
  return page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
      resultTypes: ["violations"],
    });
    return result.violations
      .filter((v) => v.impact === "critical" || v.impact === "serious")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
}

async function clean(page, what) {
  assert.deepEqual(await violations(page), [], what);
}

const SCHEMES = ["light", "dark"];

// A recent change in each state of its undo.
const RECENT = [
  change("r4", "notes", "moved 3 files into references and brought AGENTS.md current", { secsAgo: 30 }),
  change("r3", "notes", "moved 2 files into archive", { secsAgo: 180, undo: "undoing" }),
  change("r2", "launch", "brought AGENTS.md current", { secsAgo: 7200, undo: "undone", outcome: "put back 23 files; left launch brief.md (you moved it since)" }),
  change("r1", "launch", "moved one file into drafts", { secsAgo: 90000, undo: "failed", outcome: "could not undo r1: drafts/a.md is open in another program" }),
];

function longProposal() {
  const actions = [{ op: "create-dir", summary: "new folder meetings", reason: "r", confidence: "high" }];
  for (let i = 0; i < 6; i++) actions.push({ op: "move", summary: `note-${i}.md into meetings/`, reason: "r", confidence: "high" });
  return { id: "p1", tree_id: "t1", tree_name: "notes", summary: "gathering 6 files into 1 folder", actions, created_at: "" };
}

test("the panel: sample data, every undo state with an unfolded proposal and an undo refused, the empty state", async () => {
  for (const colorScheme of SCHEMES) {
    const demo = await openPage(browser, "panel", { colorScheme });
    await demo.page.locator("#undo-lines [data-undo]").waitFor();
    await demo.page.locator("#body .dial").first().waitFor();
    await clean(demo.page, `panel on sample data, ${colorScheme}`);
    await demo.close();

    let view = overview({
      trees: [tree("t1", "notes", { locked_count: 2 })],
      proposals: [longProposal()],
      conflicts: [{ tree_id: "t1", tree_name: "notes", count: 1 }],
      recent: RECENT,
    });
    const p = await openPage(browser, "panel", {
      colorScheme,
      answers: {
        get_overview: () => view,
        undo: () => {
          throw "tovik's tending daemon is not running, so nothing was undone";
        },
      },
    });
    const { page } = p;
    await page.locator("#undo-lines .notice.warn").waitFor();
    await page.click(".actions .more button");
    await page.click('[data-undo="r4"]');
    await page.locator("#body > .notice.warn").waitFor();
    await page.locator(".actions .more button[aria-expanded=true]").waitFor();
    await clean(page, `panel with every block, ${colorScheme}`);
    view = overview();
    await p.emit("tovik://changed");
    await page.locator("#adopt").waitFor();
    await clean(page, `panel's empty state, ${colorScheme}`);
    await p.close();
  }
});

test("the panel with its older changes shown, in every undo state", async () => {
  const older = RECENT.map((r, i) => ({ ...r, id: "o" + i }));
  for (const colorScheme of SCHEMES) {
    const p = await openPage(browser, "panel", {
      colorScheme,
      answers: {
        get_overview: overview({ trees: [tree("t1", "notes")], recent: RECENT.slice(0, 3), older: true }),
        get_changes: ({ offset }) => ({ changes: offset === 3 ? older : [], more: offset === 3 }),
      },
    });
    const { page } = p;
    await page.click("#older-toggle");
    await page.locator("#older-lines .notice.warn").waitFor();
    await clean(page, `panel with older changes, ${colorScheme}`);
    await page.click("#older-older");
    await page.locator("#older-newer").waitFor();
    await clean(page, `panel past the oldest change, ${colorScheme}`);
    await p.close();
  }
});

test("the activity window: every kind of log line and tree state", async () => {
  const kinds = ["new", "edit", "move", "gone", "gate", "settle", "tended", "proposal"];
  const status = {
    tending: false,
    trees: [
      { id: "a", name: "alpha", mode: "ask-first", settling: true, remaining_secs: 30, locked_count: 1 },
      { id: "b", name: "beta", mode: "free-rein", settling: false, remaining_secs: null, locked_count: 0 },
    ],
    activity: kinds.map((kind, i) => ({ at: `10:00:0${i}`, tree: "alpha", kind, text: `a ${kind} line` })),
    conflicts: [],
  };
  for (const colorScheme of SCHEMES) {
    for (const answers of [null, { daemon_status: status }]) {
      const p = await openPage(browser, "activity", { colorScheme, answers });
      await p.page.locator("#log .line").first().waitFor();
      await clean(p.page, `activity ${answers ? "with every kind" : "on sample data"}, ${colorScheme}`);
      await p.close();
    }
  }
});

test("the settings window: every section, with its panels open", async () => {
  const open = {
    tovik: async (page) => {
      await page.locator('[data-tree="t2"] .locks .locknode').first().waitFor();
      await page.click('[data-tree="t1"] [data-conflicts]');
      await page.click('[data-tree="t1"] [data-catchup]');
      await page.locator('[data-tree="t1"] .conflicts-panel pre').first().waitFor();
      await page.locator('[data-tree="t1"] .catchup-panel pre').waitFor();
    },
    across: async (page) => {
      await page.fill("#q", "budget");
      await page.press("#q", "Enter");
      await page.locator(".hit").waitFor();
    },
    defaults: (page) => page.locator("#d-settle").waitFor(),
    general: (page) => page.locator("#g-login").waitFor(),
    model: (page) => page.locator("#page .pill.gold").waitFor(),
    account: (page) => page.locator("#sendlink").waitFor(),
  };
  for (const colorScheme of SCHEMES) {
    const s = await openPage(browser, "settings", { colorScheme });
    await s.page.locator("#page section").waitFor();
    for (const [section, ready] of Object.entries(open)) {
      await s.page.click(`[data-nav="${section}"]`);
      await ready(s.page);
      await clean(s.page, `settings, ${section}, ${colorScheme}`);
    }
    assert.deepEqual(s.errors, []);
    await s.close();
  }
});

test("the dials and the navigation say their state; the selects are named", async () => {
  const s = await openSettings(browser);
  const { page } = s;
  const pressed = (sel) => page.$$eval(`${sel} .dial button`, (bs) => bs.map((b) => b.getAttribute("aria-pressed")));
  assert.deepEqual(await pressed(card("a-1")), ["true", "false", "false"]);
  await page.click(`${card("a-1")} .dial [data-mode-val="free-rein"]`);
  assert.deepEqual(await pressed(card("a-1")), ["false", "false", "true"]);
  const current = () => page.$$eval("nav [aria-current]", (bs) => bs.map((b) => [b.getAttribute("data-nav"), b.getAttribute("aria-current")]));
  assert.deepEqual(await current(), [["tovik", "page"]]);
  await page.click('[data-nav="defaults"]');
  assert.deepEqual(await current(), [["defaults", "page"]]);
  // Every control is named by the words beside it.
  assert.equal(await page.locator("#d-policy").evaluate((e) => e.labels[0].textContent), "new trees");
  assert.equal(await page.locator("#d-settle").evaluate((e) => e.labels[0].textContent), "settle window");
  await page.click('[data-nav="tovik"]');
  assert.equal(await page.getAttribute(`${card("a-1")} [data-settle]`, "aria-label"), "after quiet for");
  await s.close();
});

// Presses Tab until the element SELECTOR has the focus.
async function tabTo(page, selector) {
  for (let i = 0; i < 80; i++) {
    if (await page.evaluate((sel) => document.activeElement && document.activeElement.matches(sel), selector)) return;
    await page.keyboard.press("Tab");
  }
  assert.fail(`Tab never reached ${selector}`);
}

test("the keyboard in the panel: unfold, approve, undo and the mode dial", async () => {
  let recent = [change("r1", "notes", "moved 3 files into references")];
  const p = await openPage(browser, "panel", {
    answers: {
      get_overview: () => overview({ trees: [tree("t1", "notes")], proposals: [longProposal()], recent }),
      undo: () => {
        recent = [{ ...recent[0], undo: "undoing" }];
        return null;
      },
    },
  });
  const { page } = p;
  await page.locator("#undo-lines [data-undo]").waitFor();
  await page.locator(".actions .more button").waitFor();

  await tabTo(page, ".actions .more button");
  await page.keyboard.press("Enter");
  await until(() => page.locator(".actions li:visible").count().then((n) => n === 8), "unfolded by Enter");
  await page.keyboard.press("Space");
  await until(() => page.locator(".actions li:visible").count().then((n) => n === 5), "folded by Space");
  await tabTo(page, "[data-approve]");
  await page.keyboard.press("Enter");
  await tabTo(page, '.dial [data-mode-val="free-rein"]');
  await page.keyboard.press("Enter");
  await tabTo(page, "[data-undo]");
  await page.keyboard.press("Enter");
  await until(() => page.locator('[data-change="r1"]').innerText().then((t) => t.includes("undoing…")), "undoing by Enter");
  assert.deepEqual(p.sent("apply_proposal"), [{ proposalId: "p1" }]);
  assert.deepEqual(p.sent("set_tree_mode"), [{ id: "t1", mode: "free-rein" }]);
  assert.deepEqual(p.sent("undo"), [{ receiptId: "r1" }]);
  await p.close();
});

test("the keyboard in the settings window: a section, a select, a link's detach and a search hit", async () => {
  const s = await openSettings(browser, {
    answers: baseAnswers({ search_all: [{ tree_id: "a-1", tree_name: "alpha", rel_path: "notes/plan.md", snippet: "the plan" }] }),
  });
  const { page } = s;
  await tabTo(page, `${card("a-1")} [data-detach]`);
  await page.keyboard.press("Enter");
  await until(() => s.sent("detach_link").length === 1, "detached by Enter");
  assert.deepEqual(s.sent("detach_link"), [{ id: "a-1", resourceId: "r-1" }]);

  await page.focus('[data-nav="tovik"]');
  await tabTo(page, '[data-nav="defaults"]');
  await page.keyboard.press("Enter");
  await page.locator("#d-policy").waitFor();
  await tabTo(page, "#d-policy");
  await page.keyboard.press("ArrowDown");
  await until(() => s.sent("set_settings").length === 1, "the policy chosen by the arrow key");
  assert.equal(s.sent("set_settings")[0].defaultLockPolicy, "all-locked");

  await page.focus('[data-nav="tovik"]');
  await tabTo(page, '[data-nav="across"]');
  await page.keyboard.press("Enter");
  await page.locator("#q").waitFor();
  await tabTo(page, "#q");
  await page.keyboard.type("plan");
  await page.keyboard.press("Enter");
  await page.locator(".hit").waitFor();
  await tabTo(page, ".hit");
  await page.keyboard.press("Enter");
  await until(() => s.sent("plugin:opener|open_path").length === 1, "the hit opened by Enter");
  assert.deepEqual(s.sent("plugin:opener|open_path"), [{ path: "/home/ana/alpha/notes/plan.md" }]);
  await s.close();
});
