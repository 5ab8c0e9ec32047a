// The settings page over time: the section the panel asks for, answers that
// arrive late or out of order, and the sign-in wait on the page's clock.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { deferred, launch, overview, tree, until } from "./harness.js";
import { baseAnswers, baseOverview, openSettings } from "./settings.fixture.js";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser.close());

const lit = (p) => p.textContent("nav .on");
const heading = (p) => p.textContent("#page h2");
const stored = (p) => p.evaluate(() => localStorage.getItem("tovik:section"));

test("a section asked for before the page loads is shown, and the key removed", async () => {
  for (const [want, shown, heading_] of [
    ["account", "account", "Account"],
    ["nowhere", "your tovik", "Your tovik"],
  ]) {
    const s = await openSettings(browser, { section: null });
    try {
      await s.page.evaluate((v) => localStorage.setItem("tovik:section", v), want);
      await s.page.reload();
      await until(async () => (await s.page.locator("#page h2").count()) === 1, "a section");
      assert.equal(await lit(s.page), shown);
      assert.equal(await heading(s.page), heading_);
      assert.equal(await stored(s.page), null);
    } finally {
      await s.close();
    }
  }
});

test("the panel's request reaches a loaded page through the storage event", async () => {
  const s = await openSettings(browser, { section: "across" });
  const panel = await s.page.context().newPage();
  try {
    await s.page.locator("#q").waitFor();
    await panel.goto(s.page.url().replace("settings.html", "index.html"));
    await panel.evaluate(() => localStorage.setItem("tovik:section", "tovik"));
    await until(async () => (await lit(s.page)) === "your tovik", "your tovik lit");
    assert.equal(await heading(s.page), "Your tovik");
    assert.equal(await stored(s.page), null);
    assert.equal(s.sent("get_overview").length, 1);
  } finally {
    await panel.close();
    await s.close();
  }
});

test("a request left under the key is taken up when the window shows again", async () => {
  const s = await openSettings(browser, { section: "model" });
  try {
    await s.page.locator("#page .pill").waitFor();
    // Written without a storage event, as a web view of the same page would.
    await s.page.evaluate(() => {
      localStorage.setItem("tovik:section", "defaults");
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await until(async () => (await lit(s.page)) === "defaults", "defaults lit");
    assert.equal(await heading(s.page), "Defaults");
    assert.equal(await stored(s.page), null);
  } finally {
    await s.close();
  }
});

test("an older search answer never replaces a newer one", async () => {
  const first = deferred();
  const answers = baseAnswers({
    search_all: ({ query }) => (query === "old" ? first.promise : [{ tree_id: "a-1", tree_name: "alpha", rel_path: "new.md", snippet: "new" }]),
  });
  const s = await openSettings(browser, { answers, section: "across" });
  try {
    await s.page.locator("#q").waitFor();
    await s.page.fill("#q", "old");
    await s.page.click("#go");
    await s.page.fill("#q", "new");
    await s.page.click("#go");
    await s.page.locator(".hit").waitFor();
    first.resolve([{ tree_id: "a-1", tree_name: "alpha", rel_path: "old.md", snippet: "old" }]);
    await until(() => s.sent("search_all").length === 2, "two searches");
    await s.idle();
    assert.equal(await s.page.textContent(".hit .mono"), "new.md");
  } finally {
    await s.close();
  }
});

test("a late general or account answer does not paint over the section now shown", async () => {
  for (const [section, cmd, answer] of [
    ["general", "launch_at_login_get", true],
    ["account", "account_status", { state: "active", account: { email: "ana@example.com" } }],
  ]) {
    const late = deferred();
    const s = await openSettings(browser, { answers: baseAnswers({ [cmd]: () => late.promise }), section: null });
    try {
      await s.page.locator("[data-tree]").first().waitFor();
      await s.page.click(`[data-nav="${section}"]`);
      await until(() => s.sent(cmd).length === 1, cmd);
      await s.page.click('[data-nav="model"]');
      late.resolve(answer);
      await s.idle();
      assert.equal(await heading(s.page), "The model");
      assert.equal(await lit(s.page), "the model");
    } finally {
      await s.close();
    }
  }
});

test("of two refreshes, the older answer does not replace the newer one", async () => {
  const older = deferred();
  let calls = 0;
  const answers = baseAnswers({
    get_overview: () => {
      calls += 1;
      if (calls === 2) return older.promise;
      if (calls === 3) return overview({ trees: [tree("n-3", "newest")] });
      return baseOverview();
    },
  });
  const s = await openSettings(browser, { answers });
  try {
    await s.emit("tovik://changed");
    await s.emit("tovik://changed");
    await s.page.locator('[data-tree="n-3"]').waitFor();
    older.resolve(overview({ trees: [tree("o-2", "older")] }));
    await s.idle();
    assert.deepEqual(await s.page.$$eval("[data-tree]", (cs) => cs.map((c) => c.dataset.tree)), ["n-3"]);
    await s.page.click('[data-nav="across"]');
    assert.equal(await s.page.textContent("#page .card p"), "Search across all 1 tree at once. Keyword only, and it stays on your machine.");
  } finally {
    await s.close();
  }
});

// The account section on the page's own clock, with the gateway's answers
// under the test's control.
async function signInPage({ link = null, confirmAt = Infinity } = {}) {
  let polls = 0;
  let signedIn = false;
  const answers = baseAnswers({
    account_status: () => (signedIn ? { state: "active", account: { email: "ana@example.com" } } : { state: "signed-out", account: null }),
    sign_in_start: ({ email }) => ({ nonce: "n-" + email, link }),
    sign_in_poll: () => {
      polls += 1;
      if (polls >= confirmAt) signedIn = true;
      return signedIn;
    },
  });
  const s = await openSettings(browser, { answers, section: "account", clock: true });
  await s.page.locator("#sendlink").waitFor();
  s.send = async (email = "ana@example.com") => {
    await s.page.fill("#email", email);
    await s.page.click("#sendlink");
    await until(async () => (await s.page.textContent("#signin-note")) !== "sending a link...", "start answered");
  };
  s.polls = () => s.sent("sign_in_poll").map((a) => a.nonce);
  return s;
}

test("a link that is never confirmed is polled 299 times over ten minutes, then given up", async () => {
  const s = await signInPage();
  try {
    await s.send();
    assert.equal(await s.page.textContent("#signin-note"), "check your email for a sign-in link, then come back here.");
    assert.equal(await s.page.isDisabled("#sendlink"), true);
    await s.page.press("#email", "Enter");
    await s.page.clock.runFor(1999);
    await s.idle();
    assert.equal(s.polls().length, 0);
    await s.page.clock.runFor(1);
    await until(() => s.polls().length === 1, "first poll at 2 s");
    await s.page.clock.runFor(596000);
    await until(() => s.polls().length >= 299, "299 polls by 598 s");
    await s.idle();
    assert.equal(s.polls().length, 299);
    assert.equal(await s.page.isDisabled("#sendlink"), true);
    await s.page.clock.runFor(1999);
    assert.equal(await s.page.isDisabled("#sendlink"), true);
    await s.page.clock.runFor(1);
    await until(async () => !(await s.page.isDisabled("#sendlink")), "button enabled");
    assert.equal(await s.page.textContent("#signin-note"), "the link was not confirmed in time. send a new one when you are ready.");
    await s.page.clock.runFor(60000);
    await s.idle();
    assert.equal(s.polls().length, 299);
    assert.deepEqual(s.sent("sign_in_start"), [{ email: "ana@example.com" }]);
  } finally {
    await s.close();
  }
});

test("a confirmed link brings up the signed-in card, even after a repaint during the wait", async () => {
  const s = await signInPage({ link: "https://example.com/confirm", confirmAt: 3 });
  try {
    await s.send();
    assert.equal(await s.page.textContent("#signin-note"), "opening your sign-in link. once you confirm, this page will catch up.");
    await s.page.clock.runFor(2000);
    await until(() => s.polls().length === 1, "first poll");
    await s.emit("tovik://changed");
    await until(async () => !(await s.page.isDisabled("#sendlink")), "fresh sign-in card");
    assert.equal(await s.page.textContent("#signin-note"), "");
    await s.page.clock.runFor(4000);
    await s.page.locator("#signout").waitFor();
    assert.equal(await s.page.textContent("#page .card p"), "Signed in as ana@example.com.");
    await s.page.clock.runFor(10000);
    await s.idle();
    assert.equal(s.polls().length, 3);
  } finally {
    await s.close();
  }
});

test("a second link request replaces the wait: only the new nonce is polled", async () => {
  const s = await signInPage();
  try {
    await s.send("ana@example.com");
    await s.page.clock.runFor(2000);
    await until(() => s.polls().length === 1, "first wait polls");
    await s.emit("tovik://changed");
    await until(async () => !(await s.page.isDisabled("#sendlink")), "fresh sign-in card");
    await s.send("bo@example.com");
    await s.page.clock.runFor(6000);
    await until(() => s.polls().length >= 4, "second wait polls");
    await s.idle();
    assert.deepEqual(s.polls(), ["n-ana@example.com", "n-bo@example.com", "n-bo@example.com", "n-bo@example.com"]);
  } finally {
    await s.close();
  }
});

test("a failed link request or account answer says so without the error's text", async () => {
  const fail = () => {
    throw "the model request failed: 502";
  };
  const s = await openSettings(browser, { answers: baseAnswers({ sign_in_start: fail }), section: "account" });
  try {
    await s.page.locator("#sendlink").waitFor();
    await s.page.fill("#email", "nobody");
    await s.page.click("#sendlink");
    assert.equal(await s.page.textContent("#signin-note"), "a real email, please.");
    await s.page.fill("#email", "ana@example.com");
    await s.page.click("#sendlink");
    await until(async () => (await s.page.textContent("#signin-note")) === "that did not go through. try again in a moment.", "failure");
    assert.equal(await s.page.isDisabled("#sendlink"), false);
  } finally {
    await s.close();
  }
  const u = await openSettings(browser, { answers: baseAnswers({ account_status: fail }), section: "account" });
  try {
    await u.page.locator("#retry-account").waitFor();
    assert.equal(
      await u.page.textContent("#page .card p"),
      "You are signed in, but Tovik could not reach the worker just now. Your trees keep being tended",
    );
    await u.page.click("#retry-account");
    await until(() => u.sent("account_status").length === 2, "asked again");
  } finally {
    await u.close();
  }
});

test("signing out shows the sign-in card once the token is gone", async () => {
  let signedIn = true;
  const answers = baseAnswers({
    account_status: () => (signedIn ? { state: "active", account: { email: "ana@example.com" } } : { state: "signed-out", account: null }),
    sign_out: () => {
      signedIn = false;
      return null;
    },
  });
  const s = await openSettings(browser, { answers, section: "account" });
  try {
    await s.page.click("#signout");
    await s.page.locator("#sendlink").waitFor();
    for (const state of [undefined, "lost"]) {
      signedIn = false;
      answers.account_status = state === undefined ? {} : { state };
      await s.emit("tovik://changed");
      await until(() => s.sent("account_status").length >= 2, "asked again");
      await s.page.locator("#sendlink").waitFor();
    }
  } finally {
    await s.close();
  }
});
