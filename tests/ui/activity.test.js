// The activity window: the daemon's trees and log, its one-second poll while
// it is shown and its events, in demo mode and against a fake shell.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, until, screenshot, deferred, visibility } from "./harness.js";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const rows = (page) => page.$$eval("#trees > *", (els) => els.map((e) => [...e.children].map((c) => c.textContent)));
const lines = (page) =>
  page.$$eval("#log .line", (els) => els.map((e) => [...e.children].map((c) => c.className + ":" + c.textContent)));

function status({ tending = true, trees = [], activity = [] } = {}) {
  return { tending, trees, activity, conflicts: [] };
}

// Waits until the page has asked for the status N times in all and has taken
// in every answer, then checks that it asked no more than that.
async function askedTimes(p, n, what) {
  await until(() => p.sent("daemon_status").length >= n, what);
  await p.idle();
  assert.equal(p.sent("daemon_status").length, n, what);
}

test("demo mode shows the sample status, light and dark", async () => {
  for (const colorScheme of ["light", "dark"]) {
    const p = await openPage(browser, "activity", { colorScheme });
    const { page } = p;
    await until(() => page.locator("#log .line").count(), "log");
    assert.equal(await page.locator(".titlebar").textContent(), "Tovikactivity");
    assert.deepEqual(await page.$$eval(".section-label", (els) => els.map((e) => e.textContent)), ["the tovik, right now", "what has happened"]);
    assert.deepEqual(await rows(page), [
      ["notebook", "ask first", "settling, tend in ~312s", ""],
      ["K-12 AI Class", "auto-tidy", "resting", "1 locked"],
      ["podcast", "free rein", "resting", ""],
    ]);
    const log = await lines(page);
    assert.deepEqual(log.map((l) => l[1]), ["tag settle:settle", "tag new:new", "tag tended:tended", "tag gate:gate"]);
    assert.equal(log[3][3], "text:only ignored or locked changes");
    await screenshot(page, `activity-${colorScheme}.png`);
    assert.deepEqual(p.errors, []);
    await p.close();
  }
});

test("tree states, counts, labels and the log's order", async () => {
  const answers = {
    daemon_status: status({
      tending: false,
      trees: [
        { id: "a", name: "alpha", mode: "ask-first", settling: true, remaining_secs: 0, locked_count: 1 },
        { id: "b", name: "beta", mode: "wild", settling: false, remaining_secs: null, locked_count: 0 },
        { id: "c", name: "gamma", mode: "free-rein", settling: false, remaining_secs: null, locked_count: 0, missing: true },
      ],
      activity: [
        { at: "10:00:00", tree: "alpha", kind: "new", text: "first" },
        { at: "10:00:01", tree: "alpha", kind: "proposal", text: "second" },
        { at: "10:00:02", tree: "gamma", kind: "error", text: "could not watch gamma" },
      ],
    }),
  };
  const p = await openPage(browser, "activity", { answers });
  const { page } = p;
  await until(() => page.locator("#log .line").count(), "log");
  assert.deepEqual(await rows(page), [
    ["alpha", "ask first", "settling, tend in ~0s", "1 locked"],
    ["beta", "wild", "paused", ""],
    ["gamma", "free rein", "missing", ""],
  ]);
  assert.deepEqual(await lines(page), [
    ["at:10:00:02", "tag error:error", "tree:gamma", "text:could not watch gamma"],
    ["at:10:00:01", "tag proposal:proposal", "tree:alpha", "text:second"],
    ["at:10:00:00", "tag new:new", "tree:alpha", "text:first"],
  ]);
  // Read in one go: a refresh repaints both lists.
  const { colours, missing } = await page.evaluate(() => ({
    colours: [...document.querySelectorAll("#log .tag")].map((e) => getComputedStyle(e).color),
    missing: getComputedStyle(document.querySelector(".tstat .missing")).color,
  }));
  assert.deepEqual(colours.slice(1), ["rgb(150, 107, 30)", "rgb(31, 44, 35)"], "a proposal is gold-deep, a new file keeps the text colour");
  // A failure and a missing folder share the warning colour.
  assert.equal(colours[0], missing);
  assert.ok(!colours.slice(1).includes(missing), missing);
  await p.close();
});

test("an empty status, then markup in names renders as text", async () => {
  let answer = status();
  const p = await openPage(browser, "activity", { answers: { daemon_status: () => answer } });
  const { page } = p;
  await until(() => page.locator("#log .muted").count(), "empty log");
  assert.equal(await page.locator("#trees").textContent(), "no trees yet.");
  assert.equal(await page.locator("#log").textContent(), "nothing yet. tovik is watching, quietly.");

  const evil = `<img src=x onerror="window.__pwned=1">&lt;`;
  answer = status({
    trees: [{ id: evil, name: evil, mode: evil, settling: true, remaining_secs: evil, locked_count: evil }],
    activity: [{ at: evil, tree: evil, kind: `x" onclick="window.__pwned=2`, text: evil }],
  });
  await p.emit("tovik://activity");
  await until(() => page.locator("#log .line").count(), "log line");
  assert.equal(await page.locator("#app img").count(), 0);
  assert.deepEqual(await rows(page), [[evil, evil, `settling, tend in ~${evil}s`, `${evil} locked`]]);
  const tag = page.locator("#log .tag");
  assert.equal(await tag.getAttribute("class"), `tag x" onclick="window.__pwned=2`);
  await tag.click();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await p.close();
});

test("it polls every second and on events; a failure keeps what is shown", async () => {
  let fail = false;
  let n = 0;
  const answers = {
    daemon_status: () => {
      n += 1;
      if (fail) throw "tovik's status is busy";
      return status({ trees: [{ id: "a", name: "alpha", mode: "ask-first", settling: true, remaining_secs: 100 - n, locked_count: 0 }] });
    },
  };
  const p = await openPage(browser, "activity", { answers, clock: true });
  const { page } = p;
  await askedTimes(p, 1, "first refresh");
  await page.clock.runFor(3000);
  await askedTimes(p, 4, "three ticks");
  assert.equal(await page.locator(".settling").textContent(), "settling, tend in ~96s");
  await p.emit("tovik://changed");
  await askedTimes(p, 5, "refresh on changed");
  await p.emit("tovik://activity");
  await askedTimes(p, 6, "refresh on activity");
  assert.equal(await page.locator(".settling").textContent(), "settling, tend in ~94s");
  fail = true;
  await page.clock.runFor(2000);
  await askedTimes(p, 8, "failing ticks");
  assert.equal(await page.locator(".settling").textContent(), "settling, tend in ~94s");
  assert.equal(await page.locator(".notice").count(), 0);
  await p.close();
});

test("hidden it asks nothing; shown it asks at once, then every second", async () => {
  const answers = {
    daemon_status: () => status({ trees: [{ id: "a", name: "alpha", mode: "ask-first", settling: false, remaining_secs: null, locked_count: 0 }] }),
  };
  // Loaded hidden, as the program's windows start.
  const p = await openPage(browser, "activity", { answers, clock: true, init: [visibility, "hidden"] });
  const { page } = p;
  const asked = () => p.sent("daemon_status").length;
  const set = (state) => page.evaluate((s) => window.__setVisibility(s), state);
  for (const [round, before] of [["first", 0], ["again", 3]]) {
    await page.clock.runFor(5000);
    await p.emit("tovik://activity");
    await p.emit("tovik://changed");
    await set("visible");
    // Requests arrive in order: one asked while hidden would come before this one.
    await until(() => asked() > before, `asked at once when shown (${round})`);
    assert.equal(asked(), before + 1, round);
    await until(() => page.locator("#trees .tstat").count(), "painted");
    await page.clock.runFor(2000);
    await askedTimes(p, before + 3, `two ticks (${round})`);
    await set("hidden");
  }
  assert.deepEqual(await rows(page), [["alpha", "ask first", "resting", ""]]);
  await p.close();
});

test("an older status answer never paints over a newer one", async () => {
  const held = [];
  const p = await openPage(browser, "activity", {
    answers: {
      daemon_status: () => {
        const d = deferred();
        held.push(d);
        return d.promise;
      },
    },
    clock: true,
  });
  await until(() => held.length === 1, "first");
  await p.emit("tovik://activity");
  await until(() => held.length === 2, "second");
  held[1].resolve(status({ activity: [{ at: "2", tree: "t", kind: "new", text: "newer" }] }));
  await until(() => p.page.locator("#log .text").count(), "newer painted");
  held[0].resolve(status({ activity: [{ at: "1", tree: "t", kind: "new", text: "older" }] }));
  await p.idle();
  assert.equal(await p.page.locator("#log .text").textContent(), "newer");
  await p.close();
});
