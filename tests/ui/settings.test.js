// The settings page as a person sees it: the sample data opened straight from
// disk, failures shown as they come, markup in names shown as text, redraws
// on "tovik://changed" and the theme following the system.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, overview, screenshot, transitionsEnded, tree, until } from "./harness.js";
import { baseAnswers, baseOverview, card, openSettings } from "./settings.fixture.js";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser.close());

const A = card("a-1");
const B = card("b-2");

async function texts(page, selector) {
  return page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));
}

async function showSection(page, id) {
  await page.click(`[data-nav="${id}"]`);
  await until(async () => (await page.getAttribute(`[data-nav="${id}"]`, "class")) === "on", `${id} lit`);
}

test("demo mode draws the sample trees with their blocks", async () => {
  const s = await openPage(browser, "settings");
  try {
    const p = s.page;
    await p.locator('[data-tree="t2"] .locks .locknode').first().waitFor();
    assert.equal(await p.textContent(".titlebar .kicker"), "settings");
    assert.deepEqual(await texts(p, "nav [data-nav]"), [
      "your tovik", "across projects", "defaults", "general", "the model", "account",
    ]);
    assert.equal(await p.textContent("nav .on"), "your tovik");
    assert.equal(await p.textContent("#page h2"), "Your tovik");
    assert.deepEqual(await texts(p, "[data-tree] > div:first-child > .serif"), ["notebook", "K-12 AI Class", "podcast"]);
    assert.deepEqual(
      await p.$$eval("[data-tree]", (cs) => cs.map((c) => c.className)),
      ["card grow d1", "card grow d2", "card grow d3"],
    );
    // notebook: one conflict pair, ask-first, a folder source.
    const t1 = '[data-tree="t1"]';
    assert.match(await p.textContent(t1), /Two copies arrived from sync\.1 pair to look at\. Tovik never throws either away\./);
    assert.equal(await p.textContent(`${t1} .dial .on`), "ask first");
    assert.equal(await p.textContent(`${t1} .pill.lock`), "all unlocked");
    assert.equal(await p.textContent(`${t1} .chip`), "folderon");
    assert.deepEqual(await texts(p, `${t1} [data-ms-fetch], ${t1} [data-ms-toggle], ${t1} [data-ms-remove]`), [
      "fetch new meetings", "pause", "remove",
    ]);
    // K-12: two links, the code folder locked, its child locked through it.
    const t2 = '[data-tree="t2"]';
    assert.equal(await p.inputValue(`${t2} [data-settle]`), "1800");
    assert.deepEqual(await texts(p, `${t2} .chips .chip`), ["syllabusurl\u00d7", "lesson-reporepo\u00d7"]);
    assert.equal(await p.textContent(`${t2} [data-whole]`), "lock everything");
    assert.equal(await p.textContent(`${t2} [data-node="code"] .toggle`), "unlock");
    assert.equal(await p.getAttribute(`${t2} [data-node="code/src"]`, "class"), "locknode is-locked inherited");
    assert.equal(await p.getAttribute(`${t2} [data-node="code/src"]`, "style"), "margin-left:16px");
    assert.equal(await p.locator(`${t2} [data-node="code/src"] button`).count(), 0);
    assert.equal(await p.inputValue(`${t2} .prefs`), "organize by deliverable");
    // podcast: no source, so the choice form.
    const t3 = '[data-tree="t3"]';
    assert.equal(await p.inputValue(`${t3} .ms-kind`), "folder");
    assert.equal(await p.isVisible(`${t3} .ms-subdir`), false);
    assert.equal(await p.textContent(`${t3} .chips`), "none yet");
    assert.equal(await p.locator(`${t3} [data-conflicts]`).count(), 0);

    await p.click(`${t1} [data-conflicts]`);
    assert.equal(await p.textContent(`${t1} [data-conflicts]`), "hide");
    assert.match(await p.textContent(`${t1} .conflicts-panel`), /a numbered duplicate.*the original.*meetings\/standup\.md/);
    await p.click(`${t1} [data-conflicts]`);
    assert.equal(await p.isVisible(`${t1} .conflicts-panel`), false);
    assert.equal(await p.textContent(`${t1} [data-conflicts]`), "look at them");
    await p.click(`${t1} [data-catchup]`);
    assert.match(await p.textContent(`${t1} .catchup-panel pre`), /^notebook\n\n.*Recent briefs:\n {2}- /s);

    await showSection(p, "across");
    assert.equal(await p.textContent("#page .card p"), "Search across all 3 trees at once. Keyword only, and it stays on your machine.");
    await p.fill("#q", "budget");
    await p.press("#q", "Enter");
    await p.locator(".hit").waitFor();
    assert.equal(await p.textContent(".hit b"), "K-12 AI class");
    assert.equal(await p.textContent(".hit > .muted"), "we set the [budget] and the timeline");

    await showSection(p, "defaults");
    assert.equal(await p.textContent('[data-mode-set="defaults"].on'), "auto-tidy");
    assert.equal(await p.inputValue("#d-policy"), "all-unlocked");
    assert.equal(await p.inputValue("#d-settle"), "600");
    assert.deepEqual(await texts(p, "#d-policy option"), ["all unlocked", "all locked", "auto-configure"]);

    await showSection(p, "general");
    await p.locator("#g-login").waitFor();
    assert.equal(await p.isChecked("#g-login"), false);
    assert.equal(await p.isChecked("#g-notify"), true);

    await showSection(p, "model");
    assert.equal(await p.textContent("#page .pill.gold"), "settling in soon");

    await showSection(p, "account");
    await p.locator("#sendlink").waitFor();
    assert.equal(await p.textContent("#page .card p"), "Sign in with your email. Tovik sends a link");
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test("screenshots of every section, light and dark", async () => {
  for (const colorScheme of ["light", "dark"]) {
    const s = await openPage(browser, "settings", { colorScheme });
    try {
      const p = s.page;
      await p.setViewportSize({ width: 880, height: 1900 });
      await p.locator('[data-tree="t2"] .locks .locknode').first().waitFor();
      await p.click('[data-tree="t1"] [data-conflicts]');
      await p.locator('[data-tree="t1"] .conflicts-panel pre').first().waitFor();
      await screenshot(p, `settings-tovik-${colorScheme}.png`);
      await p.setViewportSize({ width: 880, height: 660 });
      for (const id of ["across", "defaults", "general", "model", "account"]) {
        await showSection(p, id);
        await p.locator("#page section").waitFor();
        if (id === "across") {
          await p.fill("#q", "budget");
          await p.click("#go");
          await p.locator(".hit").waitFor();
        }
        await p.mouse.move(600, 600);
        await transitionsEnded(p);
        await screenshot(p, `settings-${id}-${colorScheme}.png`);
      }
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  }
});

test("the theme follows the system appearance while the page is open", async () => {
  const s = await openPage(browser, "settings");
  try {
    const dark = () => s.page.evaluate(() => document.body.classList.contains("theme-dark"));
    assert.equal(await dark(), false);
    await s.page.emulateMedia({ colorScheme: "dark" });
    await until(dark, "dark theme");
    await s.page.emulateMedia({ colorScheme: "light" });
    await until(async () => !(await dark()), "light theme");
  } finally {
    await s.close();
  }
});

const FAILURE = 'io error at /home/ana/<new>: "denied" & gone';
const fail = () => {
  throw FAILURE;
};

// Each failure shows the program's text unchanged in a warn notice where the
// control is.
const FAILURES = [
  {
    name: "adopting",
    answers: { "plugin:dialog|open": "/home/ana/<new>", adopt_tree: fail },
    act: (p) => p.click('[data-add="adopt_tree"]'),
    where: "#tovik-notice",
  },
  {
    name: "creating",
    answers: { "plugin:dialog|save": "/home/ana/<new>", create_tree: fail },
    act: (p) => p.click('[data-add="create_tree"]'),
    where: "#tovik-notice",
  },
  {
    name: "linking",
    answers: { attach_link: fail },
    act: async (p) => {
      await p.fill(`${A} .link-input`, "https://example.com");
      await p.click(`${A} [data-link]`);
    },
    where: `${A} .link-note`,
    after: async (p) => assert.equal(await p.inputValue(`${A} .link-input`), "https://example.com"),
  },
  {
    name: "the conflicts list",
    answers: { list_conflicts: fail },
    act: (p) => p.click(`${A} [data-conflicts]`),
    where: `${A} .conflicts-panel`,
  },
  {
    name: "the catch-up",
    answers: { catch_up: fail },
    act: (p) => p.click(`${A} [data-catchup]`),
    where: `${A} .catchup-panel`,
  },
  {
    name: "choosing a meeting source",
    answers: { "plugin:dialog|open": "/home/ana/vault", set_meeting_source: fail },
    act: async (p) => {
      await p.selectOption(`${A} .ms-kind`, "obsidian");
      await p.fill(`${A} .ms-subdir`, "notes");
      await p.click(`${A} [data-ms-choose]`);
    },
    where: `${A} .ms-note`,
    after: async (p) => {
      assert.equal(await p.inputValue(`${A} .ms-kind`), "obsidian");
      assert.equal(await p.inputValue(`${A} .ms-subdir`), "notes");
    },
  },
  { name: "fetching meetings", answers: { fetch_meetings: fail }, act: (p) => p.click(`${B} [data-ms-fetch]`), where: `${B} .ms-note` },
  { name: "pausing a source", answers: { set_meeting_source_enabled: fail }, act: (p) => p.click(`${B} [data-ms-toggle]`), where: `${B} .ms-note` },
  { name: "removing a source", answers: { clear_meeting_source: fail }, act: (p) => p.click(`${B} [data-ms-remove]`), where: `${B} .ms-note` },
];

for (const f of FAILURES) {
  test(`a failure of ${f.name} shows its text unchanged`, async () => {
    const s = await openSettings(browser, { answers: baseAnswers(f.answers) });
    try {
      await f.act(s.page);
      const notice = `${f.where} .notice.warn`;
      await s.page.locator(notice).waitFor();
      assert.equal(await s.page.textContent(notice), FAILURE);
      if (f.after) await f.after(s.page);
      assert.equal(s.sent("get_overview").length, 1);
    } finally {
      await s.close();
    }
  });
}

test("a failed folder list shows its text in place of the lock browser", async () => {
  const s = await openSettings(browser, { answers: baseAnswers({ list_tree_nodes: fail }), section: null });
  try {
    await s.page.locator(`${A} .locks .notice.warn`).waitFor();
    assert.equal(await s.page.textContent(`${A} .locks`), FAILURE);
  } finally {
    await s.close();
  }
});

test("an overview that cannot be read leaves the fixed notice, and navigation the last good one", async () => {
  let failing = false;
  const answers = baseAnswers({
    get_overview: () => {
      if (failing) throw "tovik's state is busy";
      return baseOverview();
    },
  });
  const s = await openSettings(browser, { answers });
  try {
    failing = true;
    await s.emit("tovik://changed");
    await s.page.locator("#page > .notice.warn").waitFor();
    assert.equal(
      await s.page.textContent("#page"),
      "Tovik could not read your tovik just now. Nothing changed, and it will try again.",
    );
    await s.page.click('[data-nav="defaults"]');
    await s.page.locator("#d-policy").waitFor();
  } finally {
    await s.close();
  }
});

test("without a first overview no section is drawn, not even those that need none", async () => {
  const s = await openPage(browser, "settings", { answers: { get_overview: fail } });
  try {
    await s.page.locator("#page .notice.warn").waitFor();
    await s.page.click('[data-nav="model"]');
    await s.page.click('[data-nav="account"]');
    assert.equal(await s.page.textContent("nav .on"), "account");
    assert.equal(await s.page.locator("#page h2").count(), 0);
    assert.equal(s.sent("account_status").length, 0);
  } finally {
    await s.close();
  }
});

test("tovik://changed asks again and redraws the section shown", async () => {
  let ov = baseOverview();
  const s = await openSettings(browser, { answers: baseAnswers({ get_overview: () => ov }) });
  try {
    ov = overview({ trees: [tree("n-9", "gamma")] });
    await s.emit("tovik://changed");
    await s.page.locator(card("n-9")).waitFor();
    assert.equal(await s.page.locator("[data-tree]").count(), 1);
    await s.page.click('[data-nav="across"]');
    await s.page.locator("#q").waitFor();
    await s.page.fill("#q", "typed");
    ov = overview();
    await s.emit("tovik://changed");
    await until(
      async () => (await s.page.textContent("#page .card p")) === "No trees yet. Adopt a folder, and it will show up here.",
      "redrawn summary",
    );
    assert.equal(await s.page.inputValue("#q"), "");
    await s.page.click('[data-nav="tovik"]');
    assert.match(await s.page.textContent("#page .empty"), /^No trees yet\.Adopt a folder, and Tovik will begin to tend it\.$/);
  } finally {
    await s.close();
  }
});

test("markup in names, paths and texts of views shows as text", async () => {
  const odd = '<img src=x onerror="window.__hit=1">&amp; "q" \'s';
  const t = tree(odd, odd, {
    root: "/home/ana/" + odd,
    lock_policy: odd,
    preferences: [odd],
    linked: [{ id: odd, label: odd, kind: "url", location: odd }],
    meeting_source: { enabled: false, kind: "folder", kind_label: odd, location: odd, dir: odd, vault: null, subdir: null },
  });
  const answers = baseAnswers({
    get_overview: () => overview({ trees: [t], conflicts: [{ tree_id: odd, tree_name: odd, count: 1 }] }),
    list_tree_nodes: [{ rel: odd, name: odd, depth: 1, locked: false, locked_here: false }],
    list_conflicts: [{ copy: odd, base: odd, base_exists: false, kind: odd, copy_text: odd, base_text: "", copy_note: null, base_note: odd }],
    catch_up: { tree_name: odd, text: odd },
    search_all: [{ tree_id: odd, tree_name: odd, rel_path: odd, snippet: odd }],
    account_status: { state: "active", account: { email: odd } },
  });
  const s = await openSettings(browser, { answers });
  try {
    const p = s.page;
    const c = `[data-tree="${odd.replace(/["\\]/g, "\\$&")}"]`;
    assert.equal(await p.textContent(`${c} .serif`), odd);
    assert.equal(await p.textContent(`${c} .path`), "/home/ana/" + odd);
    assert.equal(await p.textContent(`${c} .pill.lock`), odd);
    assert.equal(await p.inputValue(`${c} .prefs`), odd);
    assert.equal(await p.textContent(`${c} .chips .chip`), odd + "url\u00d7");
    assert.equal(await p.getAttribute(`${c} [data-detach]`, "data-detach"), odd);
    assert.equal(await p.textContent(`${c} .locks .locknode:nth-child(2) .name`), odd);
    assert.equal(await p.textContent(`${c} [data-ms-toggle]`), "resume");
    await p.click(`${c} [data-conflicts]`);
    await p.locator(`${c} .conflicts-panel pre`).first().waitFor();
    // The original is gone: its note instead of a text, and no open button.
    assert.deepEqual(await texts(p, `${c} .conflicts-panel [data-open-file]`), ["open"]);
    assert.equal(await p.textContent(`${c} .conflicts-panel pre`), odd);
    await p.click(`${c} [data-catchup]`);
    await p.locator(`${c} .catchup-panel pre`).waitFor();
    assert.equal(await p.textContent(`${c} .catchup-panel pre`), odd);
    await p.click('[data-nav="across"]');
    await p.fill("#q", odd);
    await p.click("#go");
    await p.locator(".hit").waitFor();
    assert.equal(await p.textContent(".hit b"), odd);
    await p.click('[data-nav="account"]');
    await p.locator("#signout").waitFor();
    assert.equal(await p.textContent("#page .card p"), `Signed in as ${odd}.`);
    assert.equal(await p.locator("#app img").count(), 0);
    assert.equal(await p.evaluate(() => window.__hit), undefined);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test("a search without hits quotes the query as text; a failed one says so", async () => {
  let failing = false;
  const answers = baseAnswers({
    search_all: () => {
      if (failing) throw "index error: locked";
      return [];
    },
  });
  const s = await openSettings(browser, { answers, section: "across" });
  try {
    await s.page.locator("#q").waitFor();
    await s.page.fill("#q", '  <b>a & "b"</b> ');
    await s.page.click("#go");
    await until(async () => (await s.page.textContent("#results")) === 'nothing matched "<b>a & "b"</b>" yet.', "no-hit text");
    failing = true;
    await s.page.click("#go");
    await until(
      async () => (await s.page.textContent("#results")) === "that search did not work just now. try again in a moment.",
      "failure text",
    );
    assert.equal(await s.page.inputValue("#q"), '  <b>a & "b"</b> ');
  } finally {
    await s.close();
  }
});

test("the conflict banner counts pairs, and a card's entrance stagger stops at the sixth", async () => {
  const trees = ["one", "three", "none", "d4", "d5", "d6", "d7"].map((n) => tree(n, n));
  const conflicts = [
    { tree_id: "one", tree_name: "one", count: 1 },
    { tree_id: "three", tree_name: "three", count: 3 },
    { tree_id: "none", tree_name: "none", count: 0 },
  ];
  const s = await openSettings(browser, { answers: baseAnswers({ get_overview: () => overview({ trees, conflicts }) }) });
  try {
    const banner = (id) => s.page.locator(`${card(id)} [data-conflicts]`).count();
    assert.match(await s.page.textContent(card("one")), /1 pair to look at\./);
    assert.match(await s.page.textContent(card("three")), /3 pairs to look at\./);
    assert.deepEqual([await banner("none"), await banner("d4")], [0, 0]);
    assert.deepEqual(
      await s.page.$$eval("[data-tree]", (cs) => cs.map((c) => c.className.split(" ").pop())),
      ["d1", "d2", "d3", "d4", "d5", "d6", "d6"],
    );
  } finally {
    await s.close();
  }
});
