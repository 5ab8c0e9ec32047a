// Shared data and steps of the settings page tests: two trees that between
// them show every block of a card, and a way to open the page on them.
import assert from "node:assert/strict";
import { openPage, overview, tree, until } from "./harness.js";

export function node(rel, depth, locked = false, lockedHere = false) {
  return { rel, name: rel.split("/").pop(), depth, locked, locked_here: lockedHere };
}

export const ALPHA = tree("a-1", "alpha", {
  linked: [{ id: "r-1", label: "wiki", kind: "url", location: "https://example.com/wiki" }],
  preferences: ["keep it calm"],
});

export const BETA = tree("b-2", "beta", {
  mode: "auto-tidy",
  lock_policy: "all-locked",
  settle_secs: 1800,
  locked_count: 1,
  locked_paths: ["docs/old"],
  meeting_source: {
    enabled: true,
    kind: "obsidian",
    kind_label: "obsidian vault",
    location: "/home/ana/vault (meetings)",
    dir: null,
    vault: "/home/ana/vault",
    subdir: "meetings",
  },
});

export const NODES = {
  "a-1": [node("docs", 1), node("docs/old", 2), node("docs/old/2019", 3)],
  "b-2": [node("docs", 1), node("docs/old", 2, true, true), node("docs/old/2019", 3, true, false)],
};

export const PAIR = {
  copy: "notes/plan 2.md",
  base: "notes/plan.md",
  base_exists: true,
  kind: "a numbered duplicate",
  copy_text: "plan\nmore",
  base_text: "plan",
  copy_note: null,
  base_note: null,
};

export function baseOverview(extra = {}) {
  return overview({ trees: [ALPHA, BETA], conflicts: [{ tree_id: "a-1", tree_name: "alpha", count: 2 }], ...extra });
}

// The reading commands every draw sends; what a user's action sends is the rest.
export const READS = new Set(["get_overview", "list_tree_nodes", "account_status", "launch_at_login_get"]);

export function baseAnswers(extra = {}) {
  return {
    get_overview: () => baseOverview(),
    get_settings: () => baseOverview().settings,
    list_tree_nodes: ({ id }) => NODES[id] || [],
    account_status: { state: "signed-out", account: null },
    launch_at_login_get: false,
    list_conflicts: [PAIR],
    catch_up: { tree_name: "alpha", text: "alpha\n\nRecent briefs:\n  - plan (2026-06-02)" },
    fetch_meetings: 0,
    search_all: [],
    ...extra,
  };
}

// Opens the settings page on the fake shell, waits until the first draw and
// its lock browsers are done, and shows the section asked for (none: only
// the first overview is waited for).
export async function openSettings(browser, { answers = baseAnswers(), section = "tovik", ...opts } = {}) {
  const s = await openPage(browser, "settings", { answers, ...opts });
  await until(() => s.sent("get_overview").length >= 1, "first overview");
  if (section === "tovik") {
    await s.page.locator(".locks .locknode").first().waitFor();
  } else if (section) {
    await s.page.click(`[data-nav="${section}"]`);
  }
  s.actions = () => s.calls.filter((c) => !READS.has(c.cmd)).map((c) => [c.cmd, c.args]);
  return s;
}

// Waits for the user's commands to reach the expected list and for the page
// to take in every answer (and send whatever it sends on them), then
// compares the whole list.
export async function expectActions(s, expected) {
  await until(() => s.actions().length >= expected.length, `${expected.length} command(s)`);
  await s.idle();
  assert.deepEqual(s.actions(), expected);
}

export const card = (id) => `[data-tree="${id}"]`;
