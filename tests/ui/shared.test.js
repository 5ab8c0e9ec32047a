// The shared scripts: the bridge's helpers and demo answers, the markup
// builders and the tree drawings, run in the browser as the pages run them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage } from "./harness.js";

let browser;
let demo;
before(async () => {
  browser = await launch();
  demo = await openPage(browser, "activity");
});
after(async () => {
  await demo.close();
  await browser.close();
});

const run = (fn, arg) => demo.page.evaluate(fn, arg);

test("settle times in words", async () => {
  const cases = [
    [60, "1 min"],
    [1800, "30 min"],
    [3600, "1 hr"],
    [5400, "90 min"],
    [7200, "2 hr"],
    [0, "0 min"],
    [90, "90 s"],
    [45, "45 s"],
  ];
  for (const [secs, words] of cases) {
    assert.equal(await run((s) => settleLabel(s), secs), words, `settleLabel(${secs})`);
  }
});

test("esc replaces the five markup characters once and nothing else", async () => {
  const got = await run(() => [
    esc(null),
    esc(undefined),
    esc(0),
    esc(false),
    esc(`a&b<c>d"e'f é`),
    esc(esc("&amp;")),
  ]);
  assert.deepEqual(got, ["", "", "0", "false", "a&amp;b&lt;c&gt;d&quot;e&#39;f é", "&amp;amp;amp;"]);
});

test("the label tables and event names", async () => {
  const got = await run(() => ({ MODE_LABEL, POLICY_LABEL, EVT }));
  assert.deepEqual(got.MODE_LABEL, { "ask-first": "ask first", "auto-tidy": "auto-tidy", "free-rein": "free rein" });
  assert.deepEqual(got.POLICY_LABEL, { "all-locked": "all locked", "all-unlocked": "all unlocked", "auto-configure": "auto-configure" });
  assert.deepEqual(got.EVT, {
    changed: "tovik://changed",
    proposal: "tovik://proposal",
    tended: "tovik://tended",
    undone: "tovik://undone",
    activity: "tovik://activity",
  });
});

test("demo mode answers from the sample data and never fails", async () => {
  const got = await run(async () => {
    const ask = (cmd, args) => invoke(cmd, args);
    return {
      overview: await ask("get_overview"),
      settings: await ask("get_settings"),
      nodesT2: await ask("list_tree_nodes", { id: "t2" }),
      nodesOther: await ask("list_tree_nodes", { id: "constructor" }),
      nodesNoArgs: await ask("list_tree_nodes"),
      search: await ask("search_all", { query: "anything" }),
      searchEmpty: await ask("search_all", { query: "" }),
      preview: await ask("tend_preview", { id: "t3" }),
      conflicts: await ask("list_conflicts", { id: "t1" }),
      conflictsOther: await ask("list_conflicts", { id: "t2" }),
      account: await ask("account_status"),
      brief: await ask("catch_up", { id: "t3" }),
      unknown: await ask("adopt_tree", { path: "/x", policy: "all-unlocked" }),
      scalars: [await ask("session_status"), await ask("launch_at_login_get"), await ask("fetch_meetings", { id: "t1" }), await ask("sign_in_poll", { nonce: "n" }), await ask("code_check_path", { id: "t2" })],
      again: (await ask("get_overview")).trees.length,
    };
  });
  assert.deepEqual(got.overview.trees.map((t) => [t.id, t.name, t.mode]), [
    ["t1", "notebook", "ask-first"],
    ["t2", "K-12 AI Class", "auto-tidy"],
    ["t3", "podcast", "free-rein"],
  ]);
  assert.equal(got.overview.proposals[0].actions.length, 4);
  assert.deepEqual(got.overview.conflicts, [{ tree_id: "t1", tree_name: "notebook", count: 1 }]);
  // One change to undo and one undone, newest first, on trees the sample has.
  assert.deepEqual(got.overview.recent.map((r) => [r.id, r.tree_name, r.undo, r.outcome]), [
    ["demo-r2", "podcast", "", ""],
    ["demo-r1", "notebook", "undone", "put back 3 files; AGENTS.md stays"],
  ]);
  assert.ok(Date.parse(got.overview.recent[0].at) > Date.parse(got.overview.recent[1].at));
  for (const r of got.overview.recent) assert.equal(r.tree_id, got.overview.trees.find((t) => t.name === r.tree_name).id);
  assert.deepEqual(got.settings, { default_mode: "auto-tidy", default_lock_policy: "all-unlocked", default_settle_secs: 600, notify: true });
  assert.deepEqual(got.nodesT2.map((n) => [n.rel, n.name, n.depth, n.locked, n.locked_here]), [
    ["code", "code", 1, true, true],
    ["code/src", "src", 2, true, false],
    ["lessons", "lessons", 1, false, false],
    ["reference", "reference", 1, false, false],
  ]);
  assert.deepEqual(got.nodesOther, []);
  assert.deepEqual(got.nodesNoArgs, []);
  assert.deepEqual(got.search, [
    { tree_id: "demo-1", tree_name: "K-12 AI class", rel_path: "briefs/spring-plan.md", snippet: "we set the [budget] and the timeline" },
  ]);
  assert.deepEqual(got.searchEmpty, []);
  assert.deepEqual(got.preview, { tree_id: "t3", summary: "the tree looks settled", actions: [], doc_writes: [], is_empty: true });
  assert.equal(got.conflicts[0].kind, "a numbered duplicate");
  assert.deepEqual(got.conflictsOther, []);
  assert.deepEqual(got.account, { state: "signed-out", account: null });
  assert.equal(got.brief.tree_name, "notebook");
  assert.match(got.brief.text, /\n\nRecent briefs:\n {2}- /);
  assert.equal(got.unknown, null);
  assert.deepEqual(got.scalars, [false, false, 0, false, null]);
  assert.equal(got.again, 3);
});

test("demo mode: a page that changes an answer does not change the next one", async () => {
  const names = await run(async () => {
    const first = await invoke("get_overview");
    first.trees.length = 0;
    return (await invoke("get_overview")).trees.length;
  });
  assert.equal(names, 3);
});

test("demo mode: the picker rejects, the opener throws, events subscribe nothing", async () => {
  const got = await run(async () => {
    let picker = "resolved";
    await pickFolder("x").catch(() => (picker = "rejected"));
    let opener = "returned";
    try {
      openPath("/tmp");
    } catch (e) {
      opener = "threw";
    }
    const off = await onEvent(EVT.changed, () => {});
    return { picker, opener, off: typeof off, offResult: off() === undefined };
  });
  assert.deepEqual(got, { picker: "rejected", opener: "threw", off: "function", offResult: true });
});

test("with the shell: picker and opener commands, cancel gives null", async () => {
  const picks = ["", null, "/home/ana/notes"];
  const p = await openPage(browser, "activity", {
    answers: {
      daemon_status: { tending: true, trees: [], activity: [], conflicts: [] },
      "plugin:dialog|open": () => picks.shift(),
      "plugin:opener|open_path": null,
      release_tree: () => {
        throw "tree <x> not found";
      },
    },
    // Records whether each request reached the shell with arguments at all.
    init: [
      () => {
        const inner = window.tovikShell.invoke;
        window.__argsSeen = [];
        window.tovikShell.invoke = function (cmd, args) {
          window.__argsSeen.push([cmd, args === undefined ? "none" : JSON.stringify(args)]);
          return inner.call(this, cmd, args);
        };
      },
      null,
    ],
  });
  try {
    const got = await p.page.evaluate(async () => [await pickFolder(), await pickFolder(""), await pickFolder("Adopt it"), await openPath("/a b")]);
    assert.deepEqual(got, [null, null, "/home/ana/notes", null]);
    assert.deepEqual(p.sent("plugin:dialog|open"), [
      { options: { directory: true, multiple: false, title: "Choose a folder" } },
      { options: { directory: true, multiple: false, title: "Choose a folder" } },
      { options: { directory: true, multiple: false, title: "Adopt it" } },
    ]);
    assert.deepEqual(p.sent("plugin:opener|open_path"), [{ path: "/a b" }]);
    // A failure reaches the caller as the shell's plain text.
    const failed = await p.page.evaluate(() => invoke("release_tree", { id: "x" }).then(() => "resolved", (e) => "rejected: " + e));
    assert.equal(failed, "rejected: tree <x> not found");
    assert.deepEqual(p.sent("release_tree"), [{ id: "x" }]);
    // The bridge hands the arguments over as the page gave them, none for a
    // command without any.
    const seen = await p.page.evaluate(() => window.__argsSeen);
    assert.deepEqual(seen[0], ["daemon_status", "none"]);
    assert.deepEqual(seen.find(([cmd]) => cmd === "release_tree"), ["release_tree", '{"id":"x"}']);
  } finally {
    await p.close();
  }
});

test("modeDial: one button per mode, the current one on, ids escaped", async () => {
  const html = await run(() => G.ui.modeDial('a"b&c', "free-rein"));
  assert.equal(
    html.replace(/\s+</g, "<"),
    '<span class="dial">' +
      '<button data-mode-set="a&quot;b&amp;c" data-mode-val="ask-first" class="" aria-pressed="false" title="proposes everything, acts on nothing without you">ask first</button>' +
      '<button data-mode-set="a&quot;b&amp;c" data-mode-val="auto-tidy" class="" aria-pressed="false" title="makes the safe, reversible moves, asks about the rest">auto-tidy</button>' +
      '<button data-mode-set="a&quot;b&amp;c" data-mode-val="free-rein" class="on" aria-pressed="true" title="tends freely on unlocked files, and you can undo any move">free rein</button>' +
      "</span>"
  );
});

test("settleSelect offers the fixed choices and shows any other value first, chosen", async () => {
  const options = (secs) =>
    run((s) => {
      const box = document.createElement("div");
      box.innerHTML = G.ui.settleSelect("t1", s);
      const sel = box.firstChild;
      return { settle: sel.getAttribute("data-settle"), opts: [...sel.options].map((o) => [o.value, o.textContent, o.hasAttribute("selected")]) };
    }, secs);
  const fixed = [["60", "1 min"], ["300", "5 min"], ["600", "10 min"], ["1800", "30 min"], ["3600", "1 hr"]];
  const r600 = await options(600);
  assert.equal(r600.settle, "t1");
  assert.deepEqual(r600.opts, fixed.map(([v, l]) => [v, l, v === "600"]));
  for (const [secs, label] of [[900, "15 min"], [45, "45 s"], [7200, "2 hr"]]) {
    const r = await options(secs);
    assert.deepEqual(r.opts, [[String(secs), label, true], ...fixed.map(([v, l]) => [v, l, false])]);
  }
});

test("actionRows, opTag and notice", async () => {
  const got = await run(() => {
    const acts = (n) => Array.from({ length: n }, (_, i) => ({ op: i === 0 ? "merge" : "move", summary: "<s" + i + ">" }));
    const rows = (list, limit) => {
      const box = document.createElement("div");
      box.innerHTML = G.ui.actionRows(list, limit);
      return [...box.querySelectorAll("li")].map((li) => (li.hidden ? "hidden " : "") + li.className + "|" + li.textContent);
    };
    return {
      six: rows(acts(6), 4),
      moreButton: (() => {
        const box = document.createElement("div");
        box.innerHTML = G.ui.actionRows(acts(6), 4);
        return box.querySelector(".more").innerHTML;
      })(),
      four: rows(acts(4), 4),
      nolimit: rows(acts(6)),
      empty: G.ui.actionRows([]),
      tags: ["create-dir", "merge", "update-doc", "rename", "move", "archive"].map(G.ui.opTag),
      notice: G.ui.notice("a < b", "warn"),
      plain: G.ui.notice("hi"),
    };
  });
  // Past the limit the rows are there, hidden behind the button that counts them.
  assert.deepEqual(got.six, ["|gather<s0>", "|move<s1>", "|move<s2>", "|move<s3>", "hidden |move<s4>", "hidden |move<s5>", "more|and 2 more"]);
  assert.equal(got.moreButton, '<button aria-expanded="false">and 2 more</button>');
  assert.equal(got.four.length, 4);
  assert.equal(got.nolimit.length, 6);
  assert.equal(got.empty, '<ul class="actions"></ul>');
  assert.deepEqual(got.tags, ["new folder", "gather", "update", "rename", "move", "archive"]);
  assert.equal(got.notice, '<div class="notice warn">a &lt; b</div>');
  assert.equal(got.plain, '<div class="notice">hi</div>');
});

test("tree drawings: sizes and delays of the default stand", async () => {
  const got = await run(() => {
    const trees = (html) => {
      const box = document.createElement("div");
      box.innerHTML = html;
      return [...box.querySelectorAll("svg.tree")].map((s) => [
        s.getAttribute("width") + "x" + s.getAttribute("height"),
        s.getAttribute("style"),
        s.querySelector(".canopy") && s.querySelector(".canopy").getAttribute("style"),
        s.querySelectorAll("circle").length,
      ]);
    };
    return {
      stand: trees(G.art.tovik()),
      empty: G.art.tovik({ specs: [] }),
      one: trees(G.art.tree(1)),
      small: [trees(G.art.tree()), trees(G.art.tree(0))],
      seedling: trees(G.art.seedling()),
    };
  });
  assert.deepEqual(got.stand, [
    ["39x83", "animation-delay:0s", "animation-delay:0.40s", 5],
    ["56x120", "animation-delay:0.12s", "animation-delay:0.52s", 5],
    ["74x158", "animation-delay:0.26s", "animation-delay:0.66s", 5],
    ["55x117", "animation-delay:0.4s", "animation-delay:0.80s", 5],
    ["39x83", "animation-delay:0.54s", "animation-delay:0.94s", 5],
  ]);
  assert.equal(got.empty, '<div class="art" style="display:flex;align-items:flex-end;justify-content:center;gap:8px"></div>');
  assert.deepEqual(got.one, [["70x150", "animation-delay:0s", "animation-delay:0.40s", 5]]);
  assert.deepEqual(got.small, [[["35x75", "animation-delay:0s", "animation-delay:0.40s", 5]], [["35x75", "animation-delay:0s", "animation-delay:0.40s", 5]]]);
  assert.deepEqual(got.seedling, [["64x72", null, null, 1]]);
});
