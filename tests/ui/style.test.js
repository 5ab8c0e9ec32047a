// The style sheet: the rules where order, theme or motion decide the look.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, overview, transitionsEnded, tree, change } from "./harness.js";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

// Puts markup into a scratch element of the page and reads computed styles.
function probe(page, html, pick) {
  return page.evaluate(
    ([markup, props]) => {
      const box = document.createElement("div");
      box.innerHTML = markup;
      document.body.appendChild(box);
      const out = {};
      for (const [name, sel, prop, pseudo] of props) {
        out[name] = getComputedStyle(box.querySelector(sel), pseudo || null)[prop];
      }
      box.remove();
      return out;
    },
    [html, pick]
  );
}

test("buttons, dial and notices in light and dark", async () => {
  const markup =
    '<button class="btn primary">a</button><button class="btn ghost small">b</button>' +
    '<span class="dial"><button class="on">x</button><button>y</button><button>z</button></span>' +
    '<div class="notice warn">w</div><div class="locknode is-locked inherited"><span class="name">n</span></div>' +
    '<div class="log"><span class="tag tended">t</span></div>';
  const props = [
    ["primaryBg", ".primary", "backgroundColor"],
    ["primaryText", ".primary", "color"],
    ["ghostPadding", ".ghost", "padding"],
    ["ghostRadius", ".ghost", "borderRadius"],
    ["ghostSize", ".ghost", "fontSize"],
    ["ghostBorder", ".ghost", "borderTopColor"],
    ["dialOn", ".dial .on", "backgroundColor"],
    ["dialOnText", ".dial .on", "color"],
    ["firstDivider", ".dial button:first-child", "borderRightWidth"],
    ["lastDivider", ".dial button:last-child", "borderRightWidth"],
    ["warnText", ".notice", "color"],
    ["warnBg", ".notice", "backgroundColor"],
    ["warnLeft", ".notice", "borderLeftWidth"],
    ["lockName", ".locknode .name", "color"],
    ["lockOpacity", ".locknode", "opacity"],
    ["tendedTag", ".log .tag", "color"],
  ];
  const light = await openPage(browser, "panel");
  const l = await probe(light.page, markup, props);
  assert.equal(l.primaryBg, "rgb(28, 53, 39)");
  assert.equal(l.primaryText, "rgb(241, 237, 224)");
  assert.equal(l.ghostPadding, "5px 10px");
  assert.equal(l.ghostRadius, "8px");
  assert.equal(l.ghostSize, "12px");
  assert.equal(l.ghostBorder, "rgba(0, 0, 0, 0)");
  assert.equal(l.dialOn, "rgb(28, 53, 39)");
  assert.equal(l.firstDivider, "1px");
  assert.equal(l.lastDivider, "0px");
  assert.equal(l.warnText, "rgb(31, 44, 35)");
  assert.equal(l.warnLeft, "3px");
  assert.equal(l.lockName, "rgb(86, 101, 91)");
  assert.equal(l.lockOpacity, "0.6");
  assert.equal(l.tendedTag, "rgb(63, 107, 71)");
  await light.close();

  const dark = await openPage(browser, "panel", { colorScheme: "dark" });
  const d = await probe(dark.page, markup, props);
  assert.equal(d.primaryBg, "rgb(63, 107, 71)");
  assert.equal(d.dialOn, "rgb(63, 107, 71)");
  assert.equal(d.dialOnText, "rgb(241, 237, 224)");
  assert.equal(d.warnText, "rgb(207, 224, 207)");
  // Moss would be unreadable on the dark card: a tended or settle tag is a
  // light fern there.
  assert.equal(d.tendedTag, "rgb(110, 163, 120)");
  // Pine with 8 % clay.
  assert.match(d.warnBg, /^(rgb\(33, 42, 32\)|color\(srgb 0\.1[0-9]* 0\.1[0-9]* 0\.1[0-9]*\))$/);
  // Hover turns the dark primary fern (after its colour transition).
  await dark.page.evaluate(() => {
    document.body.insertAdjacentHTML("beforeend", '<button class="btn primary" id="hp" style="position:fixed;top:0;left:0;z-index:9">a</button>');
  });
  await dark.page.hover("#hp");
  await dark.page.waitForFunction(() => document.querySelector("#hp").matches(":hover"));
  await transitionsEnded(dark.page);
  assert.equal(await dark.page.$eval("#hp", (e) => getComputedStyle(e).backgroundColor), "rgb(92, 145, 102)");
  await dark.close();
});

// Every text field's hint on the settings page, section by section: it reads
// against the field (4.5:1) and stays fainter than what is typed there.
test("a field's hint reads and stays fainter than typed text, light and dark", async () => {
  for (const colorScheme of ["light", "dark"]) {
    const p = await openPage(browser, "settings", { colorScheme });
    try {
      const { page } = p;
      await page.locator("#page section").first().waitFor();
      const seen = [];
      for (const section of await page.$$eval("[data-nav]", (all) => all.map((b) => b.dataset.nav))) {
        await page.click(`[data-nav="${section}"]`);
        await page.locator("#page section").first().waitFor();
        seen.push(
          ...(await page.$$eval("#page input[placeholder], #page textarea[placeholder]", (fields) => {
            const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number);
            const luminance = (colour) => {
              const [r, g, b] = rgb(colour).map((v) => {
                const c = v / 255;
                return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
              });
              return 0.2126 * r + 0.7152 * g + 0.0722 * b;
            };
            const contrast = (one, other) => {
              const [high, low] = [luminance(one), luminance(other)].sort((a, b) => b - a);
              return (high + 0.05) / (low + 0.05);
            };
            return fields.map((f) => {
              const behind = getComputedStyle(f).backgroundColor;
              const hint = getComputedStyle(f, "::placeholder");
              return {
                field: f.id || f.className || f.getAttribute("aria-label"),
                hint: Math.round(contrast(hint.color, behind) * 100) / 100,
                typed: Math.round(contrast(getComputedStyle(f).color, behind) * 100) / 100,
                opacity: hint.opacity,
              };
            });
          }))
        );
      }
      assert.ok(seen.length >= 3, `${colorScheme}: hints seen: ${JSON.stringify(seen)}`);
      const faint = seen.filter((s) => !(s.hint >= 4.5 && s.hint <= 0.8 * s.typed && s.opacity === "1"));
      assert.deepEqual(faint, [], colorScheme);
    } finally {
      await p.close();
    }
  }
});

test("reduced motion: entering cards and the beacon stand still", async () => {
  const markup = '<div class="card grow d6">c</div><span class="beacon calm"></span><div class="art"><svg class="tree"></svg></div>';
  const props = [
    ["growAnim", ".grow", "animationName"],
    ["growOpacity", ".grow", "opacity"],
    ["beaconAnim", ".beacon", "animationName"],
    ["treeAnim", ".tree", "animationName"],
  ];
  const still = await openPage(browser, "panel", { reducedMotion: "reduce" });
  assert.deepEqual(await probe(still.page, markup, props), { growAnim: "none", growOpacity: "1", beaconAnim: "none", treeAnim: "none" });
  await still.close();
  const moving = await openPage(browser, "panel", { reducedMotion: "no-preference" });
  const m = await probe(moving.page, markup, props);
  assert.deepEqual([m.growAnim, m.beaconAnim, m.treeAnim], ["grow", "halo", "tree-grow"]);
  await moving.close();
});

// Long texts as people have them: a name or a path longer than the window.
// Each check is [kind, selector, other selector]: "inside" keeps the first
// element's right edge within the second's, "sameTop" and "sameLeft" line
// two elements up, "inset" keeps the first element at least 8 px inside the
// second's left edge, "sameHeight" gives two elements one height, "oneLine"
// keeps an element on a single line, "fits" lets nothing inside an element
// stick out of it.
const LONG = "A very long project name for the spring semester planning";
const NO_BREAKS = "a/very/long/path/without/any/spaces/that/keeps/going/and/going/2026-06-23_planning-notes.md";

const layoutCases = [
  {
    what: "a panel tree row with a long name",
    page: "panel",
    answers: { get_overview: overview({ trees: [tree("t1", LONG)] }) },
    ready: "#body .card",
    checks: [["inside", "#body .card span.serif", "#body .card"]],
  },
  {
    what: "a proposal whose action names a path without breaks",
    page: "panel",
    answers: {
      get_overview: overview({
        proposals: [{ id: "p", tree_id: "t", tree_name: "notes", summary: "s", created_at: "", actions: [
          { op: "create-dir", summary: "new folder meetings", reason: "r", confidence: "high" },
          { op: "move", summary: NO_BREAKS, reason: "r", confidence: "high" },
        ] }],
        conflicts: [{ tree_id: "t", tree_name: "notes", count: 1 }],
      }),
    },
    ready: ".actions li",
    checks: [
      ["inside", ".actions li > span:last-child", "#body .card"],
      ["sameLeft", ".actions li:first-child > span:last-child", ".actions li:last-child > span:last-child"],
      ["inset", ".actions", "#body .card"],
      ["inset", "#see-conflicts", "#body .card:has(#see-conflicts)"],
    ],
  },
  {
    what: "recent changes with a long name and a text without breaks, one to undo and one undoing",
    page: "panel",
    answers: {
      get_overview: overview({
        recent: [change("r1", LONG, NO_BREAKS), change("r2", LONG, NO_BREAKS, { undo: "undoing" })],
      }),
    },
    ready: '[data-change="r2"]',
    checks: [
      ["fits", '[data-change="r1"]'],
      ["fits", '[data-change="r2"]'],
      ["inside", '[data-undo="r1"]', '[data-change="r1"]'],
      ["inside", '[data-change="r1"] span.serif', '[data-change="r1"]'],
    ],
  },
  {
    what: "the activity window at its smallest, with a long name and text",
    page: "activity",
    size: { width: 520, height: 400 },
    answers: {
      daemon_status: {
        tending: true,
        trees: [{ id: "t", name: LONG, mode: "free-rein", settling: true, remaining_secs: 1234, locked_count: 12 }],
        activity: [{ at: "10:00:00", tree: LONG, kind: "new", text: NO_BREAKS }],
        conflicts: [],
      },
    },
    ready: "#log .line",
    checks: [
      ["inside", ".tstat .count", ".tstat"],
      ["oneLine", ".tstat .settling"],
      ["oneLine", ".tstat .count"],
      ["inside", "#log .tree", "#log"],
      ["inside", "#log .text", "#log"],
      ["sameTop", "#log .tag", "#log .at"],
    ],
  },
  {
    what: "the defaults at the settings window's smallest",
    page: "settings",
    size: { width: 720, height: 520 },
    section: "defaults",
    ready: "#d-settle",
    checks: [
      ["sameLeft", "#d-policy", "#d-settle"],
      ["sameLeft", "#page .dial", "#d-settle"],
    ],
  },
  {
    what: "lock rows with and without their own button",
    page: "settings",
    ready: '[data-tree="t2"] .locknode.inherited',
    checks: [["sameHeight", '[data-tree="t2"] .locknode.inherited', '[data-tree="t2"] .locknode:not(.inherited)']],
  },
  {
    what: "a search hit with a long path",
    page: "settings",
    size: { width: 720, height: 520 },
    answers: {
      get_overview: overview({ trees: [tree("t1", "notes")] }),
      list_tree_nodes: [],
      search_all: [{ tree_id: "t1", tree_name: LONG, rel_path: NO_BREAKS, snippet: "the [plan]" }],
    },
    section: "across",
    search: "plan",
    ready: ".hit",
    checks: [["inside", ".hit .mono", ".hit"]],
  },
];

// The checks of case C that fail.
async function layoutFaults(c) {
  const p = await openPage(browser, c.page, { answers: c.answers || null });
  try {
    const { page } = p;
    if (c.size) await page.setViewportSize(c.size);
    if (c.section) {
      await page.locator("#page section").waitFor();
      await page.click(`[data-nav="${c.section}"]`);
    }
    if (c.search) {
      await page.fill("#q", c.search);
      await page.click("#go");
    }
    await page.locator(c.ready).first().waitFor();
    const failed = await page.evaluate((checks) => {
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      const lineHeight = (sel) => parseFloat(getComputedStyle(document.querySelector(sel)).lineHeight);
      return checks.filter(([kind, a, b]) => {
        if (kind === "inside") return box(a).right > box(b).right + 0.5;
        if (kind === "sameTop") return Math.abs(box(a).top - box(b).top) > 1;
        if (kind === "sameLeft") return Math.abs(box(a).left - box(b).left) > 0.5;
        if (kind === "inset") return box(a).left - box(b).left < 8;
        if (kind === "sameHeight") return Math.abs(box(a).height - box(b).height) > 0.5;
        if (kind === "fits") return document.querySelector(a).scrollWidth > document.querySelector(a).clientWidth;
        return box(a).height > lineHeight(a) * 1.5;
      });
    }, c.checks);
    return failed;
  } finally {
    await p.close();
  }
}

test("long names and paths stay inside their cards, and controls line up", async () => {
  for (const c of layoutCases) assert.deepEqual(await layoutFaults(c), [], c.what);
});

// A failed undo's reason and an undo's outcome name files, whose paths may
// have no place to break.
test("an undo's reason and outcome naming a path without breaks stay inside their line", async () => {
  const c = {
    page: "panel",
    answers: {
      get_overview: overview({
        recent: [
          change("r1", "notes", "moved 3 files", { undo: "failed", outcome: `could not undo r1: ${NO_BREAKS} is open in another program` }),
          change("r2", "notes", "moved 3 files", { undo: "undone", outcome: `put back 2 files; left ${NO_BREAKS} (you moved it since)` }),
        ],
      }),
    },
    ready: '[data-change="r2"]',
    checks: [
      ["fits", '[data-change="r1"]'],
      ["fits", '[data-change="r2"]'],
    ],
  };
  assert.deepEqual(await layoutFaults(c), []);
});
