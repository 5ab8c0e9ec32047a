// The style sheet: the rules where order, theme or motion decide the look.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage } from "./harness.js";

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
    '<div class="notice warn">w</div><div class="locknode is-locked inherited"><span class="name">n</span></div>';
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
  await light.close();

  const dark = await openPage(browser, "panel", { colorScheme: "dark" });
  const d = await probe(dark.page, markup, props);
  assert.equal(d.primaryBg, "rgb(63, 107, 71)");
  assert.equal(d.dialOn, "rgb(63, 107, 71)");
  assert.equal(d.dialOnText, "rgb(241, 237, 224)");
  assert.equal(d.warnText, "rgb(207, 224, 207)");
  // Pine with 8 % clay.
  assert.match(d.warnBg, /^(rgb\(33, 42, 32\)|color\(srgb 0\.1[0-9]* 0\.1[0-9]* 0\.1[0-9]*\))$/);
  // Hover turns the dark primary fern (after its colour transition).
  await dark.page.evaluate(() => {
    document.body.insertAdjacentHTML("beforeend", '<button class="btn primary" id="hp" style="position:fixed;top:0;left:0;z-index:9">a</button>');
  });
  await dark.page.hover("#hp");
  await dark.page.waitForTimeout(400);
  assert.equal(await dark.page.$eval("#hp", (e) => getComputedStyle(e).backgroundColor), "rgb(92, 145, 102)");
  await dark.close();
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
