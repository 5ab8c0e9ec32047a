// Each control of the settings page sends its command with exactly the
// arguments the desktop program expects, through a fake shell that records
// every call.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, overview, tree, until } from "./harness.js";
import { baseAnswers, baseOverview, card, expectActions, openSettings } from "./settings.fixture.js";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser.close());

const A = card("a-1");
const B = card("b-2");
// Settings whose new trees start auto-configured.
const CONFIGURING = { default_mode: "auto-tidy", default_lock_policy: "auto-configure", default_settle_secs: 600, notify: true };
const open = (path) => ["plugin:dialog|open", { options: { directory: true, multiple: false, title: path } }];

const CASES = [
  {
    name: "a segment of a tree's dial sets its mode",
    act: (p) => p.click(`${A} [data-mode-val="free-rein"]`),
    expect: [["set_tree_mode", { id: "a-1", mode: "free-rein" }]],
  },
  {
    name: "the settle select sends the seconds as a number",
    act: (p) => p.selectOption(`${A} [data-settle]`, "300"),
    expect: [["set_tree_settle", { id: "a-1", secs: 300 }]],
  },
  {
    name: "preferences go as trimmed lines without empty ones",
    act: async (p) => {
      await p.fill(`${A} .prefs`, "calm\n\n   tidy weekly  \n");
      await p.locator(`${A} .prefs`).blur();
    },
    expect: [["set_tree_preferences", { id: "a-1", preferences: ["calm", "tidy weekly"] }]],
  },
  { name: "tend now", act: (p) => p.click(`${A} [data-tend]`), expect: [["tend_now", { id: "a-1" }]] },
  {
    name: "stop tending releases at once",
    act: (p) => p.click(`${A} [data-release]`),
    expect: [["release_tree", { id: "a-1" }]],
  },
  {
    name: "the chip's cross detaches its resource",
    act: (p) => p.click(`${A} [data-detach="r-1"]`),
    expect: [["detach_link", { id: "a-1", resourceId: "r-1" }]],
  },
  {
    name: "Enter in the link field links the trimmed target",
    act: async (p) => {
      await p.fill(`${A} .link-input`, "  ~/notes/wiki  ");
      await p.press(`${A} .link-input`, "Enter");
    },
    expect: [["attach_link", { id: "a-1", target: "~/notes/wiki" }]],
  },
  {
    name: "a link field of spaces sends nothing",
    act: async (p) => {
      await p.fill(`${A} .link-input`, "   ");
      await p.click(`${A} [data-link]`);
    },
    expect: [],
  },
  {
    name: "adopting picks a folder and asks for the lock policy new trees start with",
    answers: { "plugin:dialog|open": "/home/ana/new", get_settings: CONFIGURING },
    act: (p) => p.click('[data-add="adopt_tree"]'),
    expect: [open("Adopt a folder as a tree"), ["get_settings", {}], ["adopt_tree", { path: "/home/ana/new", policy: "auto-configure" }]],
  },
  {
    name: "a cancelled picker adopts nothing",
    answers: { "plugin:dialog|open": null },
    act: (p) => p.click('[data-add="adopt_tree"]'),
    expect: [open("Adopt a folder as a tree")],
  },
  {
    name: "creating asks for a new folder through the save dialog",
    answers: { "plugin:dialog|save": "/home/ana/fresh", get_settings: { ...CONFIGURING, default_lock_policy: "all-locked" } },
    act: (p) => p.click('[data-add="create_tree"]'),
    expect: [
      ["plugin:dialog|save", { options: { title: "Create a new tree folder" } }],
      ["get_settings", {}],
      ["create_tree", { path: "/home/ana/fresh", policy: "all-locked" }],
    ],
  },
  {
    name: "a cancelled save dialog creates nothing",
    answers: { "plugin:dialog|save": null },
    act: (p) => p.click('[data-add="create_tree"]'),
    expect: [["plugin:dialog|save", { options: { title: "Create a new tree folder" } }]],
  },
  {
    name: "lock everything sends the tree id alone",
    act: (p) => p.click(`${A} [data-whole="lock"]`),
    expect: [["lock_path", { id: "a-1" }]],
  },
  {
    name: "an all-locked tree without the whole-tree lock can be locked whole",
    act: (p) => p.click(`${B} [data-whole="lock"]`),
    expect: [["lock_path", { id: "b-2" }]],
  },
  {
    name: "a folder two levels down is locked by its relative path",
    act: (p) => p.click(`${A} [data-node="docs/old"] .toggle`),
    expect: [["lock_path", { id: "a-1", subpath: "docs/old" }]],
  },
  {
    name: "unlocking checks for code first, then unlocks",
    act: (p) => p.click(`${B} [data-node="docs/old"] .toggle`),
    expect: [
      ["code_check_path", { id: "b-2", subpath: "docs/old" }],
      ["unlock_path", { id: "b-2", subpath: "docs/old" }],
    ],
  },
  {
    name: "a failed code check does not stop the unlock",
    answers: {
      code_check_path: () => {
        throw "index error: busy";
      },
    },
    act: (p) => p.click(`${B} [data-node="docs/old"] .toggle`),
    expect: [
      ["code_check_path", { id: "b-2", subpath: "docs/old" }],
      ["unlock_path", { id: "b-2", subpath: "docs/old" }],
    ],
  },
  {
    name: "unlock everything unlocks the whole tree",
    answers: { get_overview: () => overview({ trees: [tree("w-3", "whole", { locked_paths: ["", "a"] })] }) },
    act: (p) => p.click(`${card("w-3")} [data-whole="unlock"]`),
    expect: [
      ["code_check_path", { id: "w-3" }],
      ["unlock_path", { id: "w-3" }],
    ],
  },
  {
    name: "a vault source sends its trimmed subfolder",
    answers: { "plugin:dialog|open": "/home/ana/vault" },
    act: async (p) => {
      await p.selectOption(`${A} .ms-kind`, "obsidian");
      await p.fill(`${A} .ms-subdir`, "  meetings ");
      await p.click(`${A} [data-ms-choose]`);
    },
    expect: [
      open("Choose your obsidian vault"),
      ["set_meeting_source", { id: "a-1", kind: "obsidian", path: "/home/ana/vault", subdir: "meetings" }],
    ],
  },
  {
    name: "a vault subfolder of spaces is sent as null",
    answers: { "plugin:dialog|open": "/home/ana/vault" },
    act: async (p) => {
      await p.selectOption(`${A} .ms-kind`, "obsidian");
      await p.fill(`${A} .ms-subdir`, "   ");
      await p.click(`${A} [data-ms-choose]`);
    },
    expect: [
      open("Choose your obsidian vault"),
      ["set_meeting_source", { id: "a-1", kind: "obsidian", path: "/home/ana/vault", subdir: null }],
    ],
  },
  {
    name: "a folder source ignores the hidden subfolder field",
    answers: { "plugin:dialog|open": "/home/ana/notes" },
    act: async (p) => {
      await p.selectOption(`${A} .ms-kind`, "obsidian");
      await p.fill(`${A} .ms-subdir`, "meetings");
      await p.selectOption(`${A} .ms-kind`, "folder");
      assert.equal(await p.isVisible(`${A} .ms-subdir`), false);
      await p.click(`${A} [data-ms-choose]`);
    },
    expect: [
      open("Choose a folder of notes"),
      ["set_meeting_source", { id: "a-1", kind: "folder", path: "/home/ana/notes", subdir: null }],
    ],
  },
  {
    name: "a cancelled notes picker sends nothing",
    answers: { "plugin:dialog|open": "" },
    act: (p) => p.click(`${A} [data-ms-choose]`),
    expect: [open("Choose a folder of notes")],
  },
  {
    name: "fetch new meetings",
    act: (p) => p.click(`${B} [data-ms-fetch]`),
    expect: [["fetch_meetings", { id: "b-2" }]],
  },
  {
    name: "pause sends the opposite of the painted state",
    act: (p) => p.click(`${B} [data-ms-toggle]`),
    expect: [["set_meeting_source_enabled", { id: "b-2", enabled: false }]],
  },
  {
    name: "remove clears the source without asking",
    act: (p) => p.click(`${B} [data-ms-remove]`),
    expect: [["clear_meeting_source", { id: "b-2" }]],
  },
  {
    name: "a conflict side opens as root, slash and relative path",
    act: async (p) => {
      await p.click(`${A} [data-conflicts]`);
      await p.click(`${A} [data-open-file="/home/ana/alpha/notes/plan 2.md"]`);
    },
    expect: [
      ["list_conflicts", { id: "a-1" }],
      ["plugin:opener|open_path", { path: "/home/ana/alpha/notes/plan 2.md" }],
    ],
  },
  {
    name: "open folder opens the tree's root",
    act: (p) => p.click(`${A} [data-open]`),
    expect: [["plugin:opener|open_path", { path: "/home/ana/alpha" }]],
  },
  {
    name: "catch me up",
    act: (p) => p.click(`${A} [data-catchup]`),
    expect: [["catch_up", { id: "a-1" }]],
  },
  {
    name: "a search is sent trimmed with the limit 30, and a hit opens its file",
    section: "across",
    answers: { search_all: [{ tree_id: "b-2", tree_name: "beta", rel_path: "briefs/plan.md", snippet: "the [plan]" }] },
    act: async (p) => {
      await p.fill("#q", "  plan  ");
      await p.press("#q", "Enter");
      await p.click(".hit");
    },
    expect: [
      ["search_all", { query: "plan", limit: 30 }],
      ["plugin:opener|open_path", { path: "/home/ana/beta/briefs/plan.md" }],
    ],
  },
  {
    name: "a hit of a tree that is gone opens nothing",
    section: "across",
    answers: { search_all: [{ tree_id: "gone", tree_name: "gone", rel_path: "a.md", snippet: "a" }] },
    act: async (p) => {
      await p.fill("#q", "a");
      await p.click("#go");
      await p.click(".hit");
    },
    expect: [["search_all", { query: "a", limit: 30 }]],
  },
  {
    name: "a query of spaces sends nothing",
    section: "across",
    act: async (p) => {
      await p.fill("#q", "   ");
      await p.click("#go");
    },
    expect: [],
  },
  {
    name: "the policy select sends all four settings",
    section: "defaults",
    act: (p) => p.selectOption("#d-policy", "auto-configure"),
    expect: [["set_settings", { defaultMode: "auto-tidy", defaultLockPolicy: "auto-configure", defaultSettleSecs: 600, notify: true }]],
  },
  {
    name: "the settle window select sends seconds",
    section: "defaults",
    act: (p) => p.selectOption("#d-settle", "300"),
    expect: [["set_settings", { defaultMode: "auto-tidy", defaultLockPolicy: "all-unlocked", defaultSettleSecs: 300, notify: true }]],
  },
  {
    name: "the defaults dial sends the whole settings",
    section: "defaults",
    act: (p) => p.click('[data-mode-set="defaults"][data-mode-val="ask-first"]'),
    expect: [["set_settings", { defaultMode: "ask-first", defaultLockPolicy: "all-unlocked", defaultSettleSecs: 600, notify: true }]],
  },
  {
    name: "the login box sets launch at login",
    section: "general",
    act: (p) => p.click("#g-login"),
    expect: [["launch_at_login_set", { on: true }]],
  },
  {
    name: "the notify box sends the whole settings",
    section: "general",
    act: (p) => p.click("#g-notify"),
    expect: [["set_settings", { defaultMode: "auto-tidy", defaultLockPolicy: "all-unlocked", defaultSettleSecs: 600, notify: false }]],
  },
  {
    name: "a link is asked for the trimmed address",
    section: "account",
    answers: { sign_in_start: { nonce: "n-1", link: null } },
    act: async (p) => {
      await p.fill("#email", "  ana@example.com ");
      await p.click("#sendlink");
    },
    expect: [["sign_in_start", { email: "ana@example.com" }]],
  },
  {
    name: "an address without an at sign sends nothing",
    section: "account",
    act: async (p) => {
      await p.fill("#email", "ana.example.com");
      await p.press("#email", "Enter");
    },
    expect: [],
  },
  {
    name: "sign out",
    section: "account",
    answers: { account_status: { state: "active", account: { email: "ana@example.com" } } },
    act: (p) => p.click("#signout"),
    expect: [["sign_out", {}]],
  },
];

for (const c of CASES) {
  test(c.name, async () => {
    const s = await openSettings(browser, { answers: baseAnswers(c.answers), section: c.section || "tovik" });
    try {
      if (c.section && c.section !== "tovik") await s.page.locator("section h2").waitFor();
      await c.act(s.page);
      await expectActions(s, c.expect);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });
}

test("a default policy saved just before adopting is the one the new tree starts with", async () => {
  let saved = baseOverview().settings;
  const s = await openSettings(browser, {
    section: "defaults",
    answers: baseAnswers({
      "plugin:dialog|open": "/home/ana/code",
      get_overview: () => baseOverview({ settings: saved }),
      get_settings: () => saved,
      set_settings: (a) => {
        saved = { default_mode: a.defaultMode, default_lock_policy: a.defaultLockPolicy, default_settle_secs: a.defaultSettleSecs, notify: a.notify };
      },
    }),
  });
  try {
    await s.page.locator("section h2").waitFor();
    await s.page.selectOption("#d-policy", "auto-configure");
    // Straight on, without waiting for the page to take in the save.
    await s.page.click('[data-nav="tovik"]');
    await s.page.click('[data-add="adopt_tree"]');
    await until(() => s.sent("adopt_tree").length === 1, "adopt");
    assert.deepEqual(s.sent("adopt_tree"), [{ path: "/home/ana/code", policy: "auto-configure" }]);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test("a dial lights the clicked segment at once and does not refresh", async () => {
  const s = await openSettings(browser);
  try {
    await s.page.click(`${A} [data-mode-val="auto-tidy"]`);
    const on = await s.page.$$eval(`${A} .dial button`, (bs) => bs.map((b) => b.classList.contains("on")));
    assert.deepEqual(on, [false, true, false]);
    await expectActions(s, [["set_tree_mode", { id: "a-1", mode: "auto-tidy" }]]);
    assert.equal(s.sent("get_overview").length, 1);
  } finally {
    await s.close();
  }
});

test("controls that change stored state refresh the overview after success", async () => {
  const s = await openSettings(browser, { answers: baseAnswers({ "plugin:dialog|open": "/home/ana/new" }) });
  try {
    await s.page.click(`${A} [data-detach="r-1"]`);
    await until(() => s.sent("get_overview").length === 2, "refresh after detach");
    await s.page.locator(".locks .locknode").first().waitFor();
    await s.page.click('[data-add="adopt_tree"]');
    await until(() => s.sent("get_overview").length === 3, "refresh after adopt");
  } finally {
    await s.close();
  }
});

test("a failed release or detach does not refresh", async () => {
  const fail = () => {
    throw "tree a-1 not found";
  };
  const s = await openSettings(browser, { answers: baseAnswers({ release_tree: fail, detach_link: fail }) });
  try {
    await s.page.click(`${A} [data-release]`);
    await s.page.click(`${A} [data-detach="r-1"]`);
    await expectActions(s, [["release_tree", { id: "a-1" }], ["detach_link", { id: "a-1", resourceId: "r-1" }]]);
    assert.equal(s.sent("get_overview").length, 1);
    assert.equal(await s.page.locator(".notice").count(), 0);
  } finally {
    await s.close();
  }
});

test("a repository behind an unlock raises a warning that can go on or stop", async () => {
  const answers = baseAnswers({ code_check_path: { folder: "docs/old", repos: ["docs/old/app & co", "docs/old/lib"] } });
  const s = await openSettings(browser, { answers });
  try {
    const note = `${B} .lock-note`;
    await s.page.click(`${B} [data-node="docs/old"] .toggle`);
    await s.page.locator(`${note} .notice.warn`).waitFor();
    assert.equal(
      await s.page.textContent(`${note} .notice.warn`),
      "unlocking docs/old would free a folder holding code (docs/old/app & co, docs/old/lib). Tovik is for context, not codebases.",
    );
    await s.page.click(`${note} [data-cancel-unlock]`);
    assert.equal(await s.page.innerHTML(note), "");
    await s.page.click(`${B} [data-node="docs/old"] .toggle`);
    await s.page.click(`${note} [data-unlock-anyway]`);
    await expectActions(s, [
      ["code_check_path", { id: "b-2", subpath: "docs/old" }],
      ["code_check_path", { id: "b-2", subpath: "docs/old" }],
      ["unlock_path", { id: "b-2", subpath: "docs/old" }],
    ]);
    await until(() => s.sent("get_overview").length === 2, "refresh after unlock");
  } finally {
    await s.close();
  }
});

test("the whole-tree row names the tree in its warning", async () => {
  const whole = tree("w-3", "whole & co", { locked_paths: [""] });
  const answers = baseAnswers({
    get_overview: () => overview({ trees: [whole] }),
    code_check_path: { folder: "", repos: ["app"] },
  });
  const s = await openSettings(browser, { answers });
  try {
    await s.page.click(`${card("w-3")} [data-whole="unlock"]`);
    assert.equal(
      await s.page.textContent(`${card("w-3")} .lock-note .notice`),
      "unlocking whole & co would free a folder holding code (app). Tovik is for context, not codebases.",
    );
  } finally {
    await s.close();
  }
});

test("fetching meetings tells how many notes were filed", async () => {
  const counts = [0, 1, 3];
  const s = await openSettings(browser, { answers: baseAnswers({ fetch_meetings: () => counts.shift() }) });
  try {
    const line = `${B} .ms-note`;
    for (const want of [
      "nothing new. the archive is already current.",
      "filed 1 new note into archive. nothing was thrown away.",
      "filed 3 new notes into archive. nothing was thrown away.",
    ]) {
      await s.page.click(`${B} [data-ms-fetch]`);
      await until(async () => (await s.page.textContent(line)) === want, want);
    }
    assert.equal(await s.page.locator(`${line} .notice.calm`).count(), 1);
    assert.equal(s.sent("get_overview").length, 1);
  } finally {
    await s.close();
  }
});

test("the defaults list a stored settle time that is not offered, first and chosen", async () => {
  const settings = { default_mode: "free-rein", default_lock_policy: "all-locked", default_settle_secs: 120, notify: false };
  const s = await openSettings(browser, {
    answers: baseAnswers({ get_overview: () => baseOverview({ settings }) }),
    section: "defaults",
  });
  try {
    await s.page.locator("#d-settle").waitFor();
    const options = await s.page.$$eval("#d-settle option", (os) => os.map((o) => [o.value, o.textContent, o.selected]));
    assert.deepEqual(options, [
      ["120", "2 min", true],
      ["60", "1 min", false],
      ["300", "5 min", false],
      ["600", "10 min", false],
      ["1800", "30 min", false],
      ["3600", "1 hr", false],
    ]);
    assert.equal(await s.page.inputValue("#d-policy"), "all-locked");
    assert.equal(await s.page.textContent('[data-mode-set="defaults"].on'), "free rein");
  } finally {
    await s.close();
  }
});

test("a failed launch-at-login switch shows what the program reports", async () => {
  const s = await openSettings(browser, {
    answers: baseAnswers({
      launch_at_login_set: () => {
        throw "launch agent refused";
      },
    }),
    section: "general",
  });
  try {
    await s.page.locator("#g-login").waitFor();
    await s.page.click("#g-login");
    await until(() => s.sent("launch_at_login_get").length === 2, "asked again");
    await until(async () => !(await s.page.isChecked("#g-login")), "box unticked");
  } finally {
    await s.close();
  }
});

test("without the standard CSS escaper, cards and lock rows with quotes and backslashes are still wired", async () => {
  const id = 'a"b\\c';
  const rel = 'x"y\\z';
  const answers = baseAnswers({
    get_overview: () => overview({ trees: [tree(id, "odd")] }),
    list_tree_nodes: [{ rel, name: rel, depth: 1, locked: false, locked_here: false }],
  });
  const s = await openSettings(browser, { answers });
  try {
    await s.page.addInitScript(() => {
      CSS.escape = undefined;
    });
    await s.page.reload();
    await s.page.locator(".locks .locknode:nth-child(2) .toggle").waitFor();
    await s.page.click("[data-tend]");
    await s.page.click(".locks .locknode:nth-child(2) .toggle");
    await expectActions(s, [["tend_now", { id }], ["lock_path", { id, subpath: rel }]]);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});
