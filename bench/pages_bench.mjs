// Times the three pages in headless Chromium with an overview of 50 trees:
// from navigation to the first frame that shows everything, and the redraw
// after "tovik://changed". The shell is faked inside the page, so the figures
// are the pages' own cost. Goals: first paint under 100 ms, redraw under 30 ms.
// TOVIK_BENCH_QUICK=1 takes fewer rounds.
import { launch, openPage } from "../tests/ui/harness.js";

const ROUNDS = process.env.TOVIK_BENCH_QUICK ? 3 : 15;
const TREES = 50;
const GOAL_FIRST = 100;
const GOAL_REDRAW = 30;

function views(version) {
  const modes = ["ask-first", "auto-tidy", "free-rein"];
  const trees = Array.from({ length: TREES }, (_, i) => ({
    id: "t" + i,
    name: `tree ${i} ${version}`,
    root: `/home/ana/projects/tree-${i}`,
    mode: modes[i % 3],
    lock_policy: "all-unlocked",
    settle_secs: 600,
    locked_count: i % 4,
    locked_paths: [],
    preferences: ["keep notes in notes"],
    linked: [],
    meeting_source: null,
  }));
  const overview = {
    trees,
    settings: { default_mode: "auto-tidy", default_lock_policy: "all-unlocked", default_settle_secs: 600, notify: true },
    proposals: [],
    conflicts: [],
    tending: true,
    nothing_deleted: true,
  };
  const status = {
    tending: true,
    trees: trees.map((t, i) => ({ id: t.id, name: t.name, mode: t.mode, settling: i % 5 === 0, remaining_secs: i % 5 === 0 ? 300 : null, locked_count: t.locked_count })),
    activity: Array.from({ length: 80 }, (_, i) => ({ at: "12:00:" + String(i % 60).padStart(2, "0"), tree: trees[i % TREES].name, kind: "edit", text: `notes/file-${i}.md` })),
    conflicts: [],
  };
  return { overview, status };
}

// The fake shell answers at once from data in the page, and records the
// time of the first animation frame in which the page shows the marker.
function installShell([first, second]) {
  const handlers = {};
  let current = first;
  window.tovikShell = {
    invoke(cmd) {
      if (cmd === "get_overview") return Promise.resolve(current.overview);
      if (cmd === "daemon_status") return Promise.resolve(current.status);
      return Promise.resolve(cmd.startsWith("list_") || cmd === "search_all" ? [] : null);
    },
    listen(name, handler) {
      (handlers[name] = handlers[name] || []).push(handler);
      return Promise.resolve(() => {});
    },
  };
  const shown = (marker) => document.body && document.body.textContent.includes(marker);
  const frameWhen = (marker) =>
    new Promise((resolve) => {
      const tick = () => (shown(marker) ? resolve(performance.now()) : requestAnimationFrame(tick));
      requestAnimationFrame(tick);
    });
  window.__firstPaint = frameWhen(`tree ${first.overview.trees.length - 1} v1`);
  window.__redraw = async () => {
    current = second;
    const start = performance.now();
    for (const h of handlers["tovik://changed"] || []) h({ event: "tovik://changed", payload: null });
    return (await frameWhen(`tree ${second.overview.trees.length - 1} v2`)) - start;
  };
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const browser = await launch();
const data = [views("v1"), views("v2")];
console.log(`pages with ${TREES} trees, median of ${ROUNDS} rounds (goals: first paint < ${GOAL_FIRST} ms, redraw < ${GOAL_REDRAW} ms)`);
for (const name of ["panel", "settings", "activity"]) {
  const firsts = [];
  const redraws = [];
  for (let i = 0; i < ROUNDS; i++) {
    const p = await openPage(browser, name, { init: [installShell, data] });
    firsts.push(await p.page.evaluate(() => window.__firstPaint));
    redraws.push(await p.page.evaluate(() => window.__redraw()));
    await p.close();
  }
  const f = median(firsts);
  const r = median(redraws);
  console.log(
    `${name.padEnd(9)} first paint ${f.toFixed(1).padStart(6)} ms ${f < GOAL_FIRST ? "ok" : "OVER"}   ` +
      `redraw ${r.toFixed(1).padStart(6)} ms ${r < GOAL_REDRAW ? "ok" : "OVER"}`
  );
}
await browser.close();
