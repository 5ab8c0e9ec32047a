// Shared setup of the page tests: Debian's Chromium through playwright-core,
// the pages opened straight from disk, and a fake desktop shell that records
// every call and answers from a table kept in node.
import { chromium } from "playwright-core";
import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const uiDir = resolve(here, "../../app/ui");
export const screenshotDir = process.env.TOVIK_SCREENSHOTS || join(here, "screenshots");

// Window sizes of the three pages, as the desktop program opens them.
export const PAGES = {
  panel: { file: "index.html", width: 384, height: 540 },
  settings: { file: "settings.html", width: 880, height: 660 },
  activity: { file: "debug.html", width: 720, height: 600 },
};

export function launch() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export function pageUrl(name) {
  return pathToFileURL(join(uiDir, PAGES[name].file)).href;
}

// Installs window.tovikShell before any page script runs. Arguments travel as
// JSON, as through the real shell; a failure rejects with its plain text.
// The shell counts the commands whose answer the page has not yet been
// handed, so a test can wait until the page has taken in every answer.
function fakeShellScript() {
  const handlers = {};
  let unanswered = 0;
  window.__tovikUnanswered = () => unanswered;
  window.tovikShell = {
    invoke(cmd, args) {
      unanswered += 1;
      const sent = JSON.parse(JSON.stringify(args === undefined ? {} : args));
      return window.__tovikInvoke(cmd, sent).then((r) => {
        unanswered -= 1;
        return r.ok ? r.value : Promise.reject(r.error);
      });
    },
    listen(name, handler) {
      (handlers[name] = handlers[name] || []).push(handler);
      return Promise.resolve(() => {});
    },
  };
  window.__tovikEmit = (name, payload) => {
    for (const h of handlers[name] || []) h({ event: name, payload });
  };
}

const CLOCK_START = Date.UTC(2026, 5, 2, 10, 0, 0);
// Where a page's clock stands once openPage returns with `clock: true`.
const CLOCK_NOW = CLOCK_START + 1000;

// The longest any one wait of a test may take before it fails.
const WAIT_MS = 60000;

// Opens a page. With `answers` (command name -> value, or a function of the
// arguments that returns a value or a promise, or throws the failure's text)
// the fake shell is installed; without, the page runs in demo mode. A command
// not in the table is answered by `otherwise(cmd, args)` when given, else
// null. `init`, a script and its argument, runs in the page before the page's
// own scripts. `clock: true` stops the page's clock at CLOCK_NOW; a time
// (milliseconds since the epoch) stops it a second after that time.
export async function openPage(browser, name, { answers = null, otherwise = null, init = null, colorScheme = "light", reducedMotion = "reduce", clock = false } = {}) {
  const { width, height } = PAGES[name];
  const context = await browser.newContext({ viewport: { width, height }, colorScheme, reducedMotion });
  // Playwright's own waits (a click, a locator's waitFor) get the bound of
  // until() below, not their 30 s default.
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const calls = [];
  // The page's timers move only when the test moves them (page.clock.runFor),
  // never with the real time a loaded machine takes between two steps.
  if (clock) {
    const start = clock === true ? CLOCK_START : clock;
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  if (answers) {
    await page.exposeBinding("__tovikInvoke", async (_source, cmd, args) => {
      calls.push({ cmd, args });
      const listed = Object.prototype.hasOwnProperty.call(answers, cmd);
      const answer = listed ? answers[cmd] : otherwise ? (a) => otherwise(cmd, a) : null;
      try {
        const value = typeof answer === "function" ? await answer(args) : answer;
        return { ok: true, value: value === undefined ? null : value };
      } catch (e) {
        return { ok: false, error: String(e) };
      }
    });
    await page.addInitScript(fakeShellScript);
  }
  if (init) await page.addInitScript(init[0], init[1]);
  await page.goto(pageUrl(name));
  return {
    page,
    calls,
    errors,
    // The calls of one command, in order, by their arguments.
    sent: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    emit: (event, payload = null) => page.evaluate(([e, p]) => window.__tovikEmit(e, p), [event, payload]),
    // Resolves once every command the page has sent is answered and the page
    // has run what it does with each answer, commands it sends on an answer
    // included: a check that something did not happen comes after this.
    idle: () => until(() => page.evaluate(() => window.__tovikUnanswered() === 0), "every answer taken in"),
    close: () => context.close(),
  };
}

// Polls until check() returns a truthy value; fails with the last value seen.
// The bound is generous: a loaded machine may take seconds for one round trip.
export async function until(check, what = "condition", timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Resolves once every colour transition in the page has ended, so a
// computed colour or a picture shows where the transition lands. One that is
// replaced midway ends the wait for it; the one replacing it is waited for.
export function transitionsEnded(page) {
  return page.evaluate(async () => {
    for (;;) {
      const running = document.getAnimations().filter((a) => a instanceof CSSTransition && a.playState !== "finished");
      if (running.length === 0) return;
      await Promise.all(running.map((a) => a.finished.catch(() => null)));
    }
  });
}

export function text(page, selector) {
  return page.locator(selector).first().textContent();
}

export async function screenshot(page, file) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, file) });
}

// A promise with its resolve and reject outside, for answers held back.
export function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

export function overview({ trees = [], proposals = [], conflicts = [], tending = true, recent = [], older = false, settings } = {}) {
  return {
    trees,
    settings: settings || { default_mode: "auto-tidy", default_lock_policy: "all-unlocked", default_settle_secs: 600, notify: true },
    proposals,
    conflicts,
    tending,
    recent,
    older,
    nothing_deleted: true,
  };
}

// One of the overview's recent changes, made SECS_AGO seconds before the
// page's stopped clock (CLOCK_NOW), not yet undone.
export function change(id, treeName, text, { secsAgo = 0, ...extra } = {}) {
  return {
    id,
    tree_id: "t-" + treeName,
    tree_name: treeName,
    at: new Date(CLOCK_NOW - secsAgo * 1000).toISOString(),
    text,
    undo: "",
    outcome: "",
    ...extra,
  };
}

// Installs (through openPage's `init`) a page visibility the test sets with
// window.__setVisibility("hidden" | "visible"), as the shell reports its
// window hidden or shown.
export function visibility(initial) {
  let state = initial;
  Object.defineProperty(Document.prototype, "visibilityState", { configurable: true, get: () => state });
  Object.defineProperty(Document.prototype, "hidden", { configurable: true, get: () => state === "hidden" });
  window.__setVisibility = (next) => {
    state = next;
    document.dispatchEvent(new Event("visibilitychange"));
  };
}

export function tree(id, name, extra = {}) {
  return {
    id,
    name,
    root: "/home/ana/" + name,
    mode: "ask-first",
    lock_policy: "all-unlocked",
    settle_secs: 600,
    locked_count: 0,
    locked_paths: [],
    preferences: [],
    linked: [],
    meeting_source: null,
    ...extra,
  };
}
