// The menu-bar panel: the recent changes and, a page at a time, the older
// ones, each with its undo, pending proposals, the trees with their mode
// dials, the sync-conflict nudge, and the first adoption from the empty state.
(function () {
  "use strict";

  var ui = G.ui;
  var app = document.getElementById("app");

  var tending = true;
  var pendingNotice = "";
  var trees = [];
  // Proposals whose every action is shown, so a repaint keeps them open.
  var unfolded = Object.create(null);
  // Answers may arrive out of order; an older overview never paints over a newer one.
  var asked = 0;
  var painted = 0;
  // The page of older changes shown, counted from 0, or null while they are hidden.
  var olderPage = null;
  // The panel lists this many recent changes; older ones come a page at a time.
  var RECENT = 3;
  var PAGE = 20;

  function noop() {}

  function delayClass(i) {
    return "d" + Math.min(i + 1, 6);
  }

  // The page of older changes asked for, or its failure's text; null while hidden.
  function askOlder(page) {
    if (page === null) return Promise.resolve(null);
    return invoke("get_changes", { offset: RECENT + page * PAGE, limit: PAGE }).then(
      function (view) {
        return { page: page, view: view };
      },
      function (e) {
        return { page: page, error: String(e) };
      }
    );
  }

  function refresh() {
    var mine = ++asked;
    return Promise.all([invoke("get_overview"), askOlder(olderPage)]).then(
      function (both) {
        if (mine < painted) return;
        painted = mine;
        render(both[0], both[1]);
      },
      function (e) {
        if (mine < painted) return;
        painted = mine;
        document.getElementById("body").innerHTML = ui.notice(String(e), "warn");
      }
    );
  }

  function render(overview, older) {
    tending = overview.tending;
    document.getElementById("status").textContent = tending ? "tending" : "paused";
    document.getElementById("toggle-tending").textContent = tending ? "pause" : "resume";

    trees = overview.trees || [];
    var proposals = overview.proposals || [];
    var conflicts = overview.conflicts;
    var blocks = [];
    if (pendingNotice !== "") {
      blocks.push(ui.notice(pendingNotice, "warn"));
      pendingNotice = "";
    }
    blocks.push(recentBlock(overview.recent || [], overview.older === true, older));
    if (proposals.length > 0) {
      blocks.push('<div class="section-label">waiting for you</div>');
      proposals.forEach(function (p, i) {
        blocks.push(proposalCard(p, i));
      });
    }
    if (conflicts && conflicts.length > 0) blocks.push(conflictNudge(conflicts));
    if (trees.length > 0) {
      blocks.push('<div class="section-label">your tovik</div>');
      trees.forEach(function (t, i) {
        blocks.push(treeRow(t, i));
      });
    } else if (proposals.length === 0) {
      blocks.push(emptyState());
    }
    // A repaint replaces the line whose undo has the focus: the focus stays
    // with that line.
    var focused = document.activeElement;
    var line = focused && focused.closest ? focused.closest("[data-change]") : null;
    var keep = line ? line.getAttribute("data-change") : null;
    // A control of the older changes keeps the focus too, or hands it to
    // another when the page it moved to has no such control.
    var keepId = !line && focused && /^older-/.test(focused.id) ? focused.id : null;
    document.getElementById("body").innerHTML = blocks.join("");
    if (keep !== null) {
      var again = document.querySelector('[data-change="' + CSS.escape(keep) + '"]');
      if (again) (again.querySelector("[data-undo]") || again).focus();
    } else if (keepId !== null) {
      var control = [keepId, "older-newer", "older-older", "older-toggle"].map(function (id) {
        return document.getElementById(id);
      }).filter(Boolean)[0];
      if (control) control.focus();
    }

    var n = trees.length;
    document.getElementById("tally").textContent = n > 0 ? n + (n === 1 ? " project" : " projects") + " tended" : "no projects yet";
    wire();
    keepUnfolded();
  }

  // "just now", "3 min ago", "2 hr ago", "yesterday", "4 days ago".
  function ago(at) {
    var then = Date.parse(at);
    if (isNaN(then)) return "";
    var secs = Math.max(0, Math.floor((Date.now() - then) / 1000));
    if (secs < 60) return "just now";
    if (secs < 3600) return Math.floor(secs / 60) + " min ago";
    if (secs < 86400) return Math.floor(secs / 3600) + " hr ago";
    var days = Math.floor(secs / 86400);
    return days === 1 ? "yesterday" : days + " days ago";
  }

  // One line a change: where, when and what it did, then its undo, or how
  // the undo went in words; an undone change offers no second undo.
  function recentLine(r) {
    // The words on the right end where the undo button's word ends, so
    // nothing jumps when it is clicked.
    var side;
    if (r.undo === "undone") side = '<span class="pill" style="margin-right:10px">undone</span>';
    else if (r.undo === "undoing") side = '<span class="muted" style="font-size:12px;padding-right:10px">undoing…</span>';
    else side = '<button class="btn ghost small" data-undo="' + esc(r.id) + '" aria-label="undo: ' + esc(r.text) + " in " + esc(r.tree_name) + '">undo</button>';
    var outcome = "";
    if (r.undo === "failed") outcome = ui.notice(r.outcome, "warn");
    else if (r.outcome) outcome = '<div class="muted" style="font-size:12px;overflow-wrap:anywhere">' + esc(r.outcome) + "</div>";
    return (
      '<div class="card grow" data-change="' + esc(r.id) + '" tabindex="-1" style="padding:7px 7px 7px 13px;display:flex;flex-direction:column;gap:3px">' +
      '<div style="display:flex;align-items:center;gap:9px;min-width:0">' +
      '<span class="serif" style="font-size:14px;flex:none;max-width:45%;overflow:hidden;text-overflow:ellipsis;white-space:nowrap">' + esc(r.tree_name) + "</span>" +
      '<span class="muted" style="font-size:11px;flex:none">' + esc(ago(r.at)) + "</span>" +
      '<span style="margin-left:auto;flex:none">' + side + "</span>" +
      "</div>" +
      // Two lines at most: what a change did is read in full, or on hover.
      '<div title="' + esc(r.text) + '" style="font-size:12px;min-width:0;overflow-wrap:anywhere;display:-webkit-box;-webkit-box-orient:vertical;-webkit-line-clamp:2;overflow:hidden"' +
      (r.undo === "undone" ? ' class="muted"' : "") + ">" + esc(r.text) + "</div>" +
      outcome +
      "</div>"
    );
  }

  function recentBlock(recent, hasOlder, older) {
    if (recent.length === 0) return "";
    return (
      '<div class="section-label">recent changes</div>' +
      '<div id="undo-lines" style="display:flex;flex-direction:column;gap:6px">' + recent.map(recentLine).join("") + "</div>" +
      (hasOlder || olderPage !== null ? olderBlock(older) : "")
    );
  }

  // The older changes, a page at a time, newest first, down to the oldest
  // on disk; each line as a recent one. OLDER is what get_changes answered
  // for the page shown, or null while it is hidden or still asked for.
  function olderBlock(older) {
    var open = olderPage !== null;
    var out =
      '<div><button id="older-toggle" class="btn ghost small" aria-expanded="' + open + '" aria-controls="older">' +
      (open ? "hide" : "older changes") + "</button></div>";
    if (!open) return out;
    out += '<div id="older" style="display:flex;flex-direction:column;gap:6px">';
    if (!older || older.page !== olderPage) {
      out += '<div class="muted" style="font-size:12px">looking…</div>';
    } else if (older.error !== undefined) {
      out += ui.notice(older.error, "warn");
    } else {
      var changes = older.view.changes || [];
      var first = RECENT + olderPage * PAGE + 1;
      // None yet, but more to come: the receipts are still being read.
      if (changes.length === 0) out += '<div class="muted" style="font-size:12px">' + (older.view.more ? "looking…" : "no older changes") + "</div>";
      else out += '<div id="older-lines" role="group" aria-label="older changes" style="display:flex;flex-direction:column;gap:6px">' + changes.map(recentLine).join("") + "</div>";
      var nav = [];
      if (olderPage > 0) nav.push('<button id="older-newer" class="btn ghost small">newer</button>');
      if (changes.length > 0) nav.push('<span class="muted" style="font-size:11px">' + (changes.length === 1 ? "change " + first : "changes " + first + " to " + (first + changes.length - 1)) + "</span>");
      if (older.view.more && changes.length > 0) nav.push('<button id="older-older" class="btn ghost small" style="margin-left:auto">older</button>');
      if (nav.length > 0) out += '<div style="display:flex;align-items:center;gap:9px">' + nav.join("") + "</div>";
    }
    return out + "</div>";
  }

  function wireOlder() {
    onClicks("#older-toggle", function () {
      olderPage = olderPage === null ? 0 : null;
      toggleOlder();
    });
    // The page shown stays until the next one is drawn in its place.
    onClicks("#older-older", function () {
      olderPage += 1;
      refresh();
    });
    onClicks("#older-newer", function () {
      olderPage = Math.max(0, olderPage - 1);
      refresh();
    });
  }

  // Opens the older changes with "looking…" until they come, or hides them.
  function toggleOlder() {
    var toggle = document.getElementById("older-toggle");
    var shown = document.getElementById("older");
    if (olderPage === null) {
      if (shown) shown.remove();
      toggle.textContent = "older changes";
      toggle.setAttribute("aria-expanded", "false");
    } else {
      if (!shown) {
        shown = document.createElement("div");
        shown.id = "older";
        toggle.parentNode.insertAdjacentElement("afterend", shown);
      }
      shown.innerHTML = '<div class="muted" style="font-size:12px">looking…</div>';
      toggle.textContent = "hide";
      toggle.setAttribute("aria-expanded", "true");
    }
    refresh();
  }

  function wireUndo() {
    onClicks("[data-undo]", function () {
      // The daemon undoes it in its own time; the line says so at once, and
      // says how it went when the daemon tells.
      invoke("undo", { receiptId: this.getAttribute("data-undo") }).then(refresh, function (e) {
        pendingNotice = String(e);
        refresh();
      });
    });
  }

  function keepUnfolded() {
    var still = Object.create(null);
    document.querySelectorAll("#body [data-proposal]").forEach(function (card) {
      var id = card.getAttribute("data-proposal");
      var more = card.querySelector(".actions .more button");
      if (!unfolded[id] || !more) return;
      still[id] = true;
      ui.toggleMore(more, true);
    });
    unfolded = still;
  }

  // Cards have no padding of their own; without one the proposal's text and
  // buttons would touch the card's edge (the nudge below likewise).
  function proposalCard(p, i) {
    var id = esc(p.id);
    return (
      '<div class="card grow ' + delayClass(i) + '" data-proposal="' + id + '" style="padding:13px 14px">' +
      '<div class="serif" style="font-size:15px;margin-bottom:9px">' + esc(p.summary) + " in <b>" + esc(p.tree_name) + "</b></div>" +
      ui.actionRows(p.actions || [], 4) +
      '<div style="display:flex;gap:8px;margin-top:11px">' +
      '<button class="btn primary small" data-approve="' + id + '">approve</button>' +
      '<button class="btn small" data-snooze="' + id + '">not now</button>' +
      '<button class="btn ghost small" data-dismiss="' + id + '">dismiss</button>' +
      "</div></div>"
    );
  }

  function treeRow(t, i) {
    var lock = t.locked_count > 0 ? '<span class="pill lock">' + esc(t.locked_count) + " locked</span>" : "";
    return (
      '<div class="card grow ' + delayClass(i) + '" style="padding:12px 13px;display:flex;flex-direction:column;gap:9px">' +
      '<div style="display:flex;align-items:baseline;gap:9px;min-width:0">' +
      // The name keeps its width, but one longer than the row is cut too.
      '<span class="serif" style="font-size:15px;flex:none;max-width:100%;overflow:hidden;text-overflow:ellipsis;white-space:nowrap">' +
      esc(t.name) +
      "</span>" +
      '<span class="path" style="font-size:11px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap">' + esc(t.root) + "</span>" +
      "</div>" +
      '<div style="display:flex;align-items:center;gap:9px;flex-wrap:wrap">' +
      ui.modeDial(t.id, t.mode) +
      lock +
      '<span style="margin-left:auto;display:flex;gap:4px">' +
      '<button class="btn ghost small" data-tend="' + esc(t.id) + '">tend now</button>' +
      '<button class="btn ghost small" data-open="' + esc(t.root) + '">open folder</button>' +
      "</span></div></div>"
    );
  }

  function conflictNudge(conflicts) {
    var total = 0;
    conflicts.forEach(function (c) {
      total += Number(c.count) || 0;
    });
    var where = conflicts.length === 1 ? "in " + esc(conflicts[0].tree_name) : "across " + conflicts.length + " trees";
    var what = total === 1 ? "two copies of a note" : total + " copies";
    return (
      '<div class="card grow" style="padding:13px 14px">' +
      '<div class="serif" style="font-size:15px;margin-bottom:6px">' +
      what.charAt(0).toUpperCase() + what.slice(1) + " arrived from sync " + where + ".</div>" +
      '<div class="muted" style="font-size:12px;margin-bottom:10px">Want to look at them side by side? Tovik never throws either away.</div>' +
      '<button id="see-conflicts" class="btn small">look at them</button>' +
      "</div>"
    );
  }

  function emptyState() {
    return (
      '<div class="empty grow">' +
      G.art.tovik() +
      '<span class="serif">Nothing here yet.</span>' +
      "Point Tovik at a folder, and it will start to grow." +
      '<div style="margin-top:14px"><button id="adopt" class="btn primary">adopt a folder</button></div>' +
      "</div>"
    );
  }

  function onClicks(selector, handler) {
    var els = document.getElementById("body").querySelectorAll(selector);
    for (var i = 0; i < els.length; i++) els[i].addEventListener("click", handler);
  }

  function wire() {
    wireUndo();
    wireOlder();
    onClicks(".actions .more button", function () {
      ui.toggleMore(this);
      var id = this.closest("[data-proposal]").getAttribute("data-proposal");
      if (this.getAttribute("aria-expanded") === "true") unfolded[id] = true;
      else delete unfolded[id];
    });
    onClicks("[data-approve]", function () {
      invoke("apply_proposal", { proposalId: this.getAttribute("data-approve") }).catch(noop);
    });
    onClicks("[data-snooze]", function () {
      invoke("snooze_proposal", { proposalId: this.getAttribute("data-snooze"), minutes: 60 }).catch(noop);
    });
    onClicks("[data-dismiss]", function () {
      invoke("dismiss_proposal", { proposalId: this.getAttribute("data-dismiss") }).catch(noop);
    });
    onClicks("[data-tend]", function () {
      invoke("tend_now", { id: this.getAttribute("data-tend") }).catch(noop);
    });
    onClicks("[data-open]", function () {
      // Without the shell the opener throws at the call; either way nothing shows.
      try {
        openPath(this.getAttribute("data-open")).catch(noop);
      } catch (e) {}
    });
    onClicks("#adopt", adoptFolder);
    onClicks("#see-conflicts", function () {
      try {
        localStorage.setItem("tovik:section", "tovik");
      } catch (e) {}
      invoke("open_window", { label: "settings" }).catch(noop);
    });
  }

  function adoptFolder() {
    pickFolder("Adopt a folder as a tree").then(function (path) {
      if (!path) return;
      return G.addTree("adopt_tree", path)
        .catch(function (e) {
          pendingNotice = String(e);
        })
        .then(refresh);
    }, noop);
  }

  applyTheme();
  app.innerHTML =
    '<header class="head">' +
    '<span class="beacon calm"></span>' +
    '<h1 class="wordmark serif">Tovik</h1>' +
    '<span id="status" class="status"></span>' +
    '<button id="toggle-tending" class="btn ghost small"></button>' +
    "</header>" +
    // How each undo went is said once, as the daemon tells it.
    '<div id="said" class="sr-only" aria-live="polite"></div>' +
    '<main id="body" class="body"></main>' +
    '<footer class="foot">' +
    '<span id="tally"></span>' +
    '<span class="right">nothing is ever lost</span>' +
    '<button id="open-settings" class="btn ghost small">settings</button>' +
    "</footer>";

  var body = document.getElementById("body");
  body.addEventListener("click", function (e) {
    var seg = e.target.closest ? e.target.closest("[data-mode-set][data-mode-val]") : null;
    if (!seg || !body.contains(seg)) return;
    invoke("set_tree_mode", { id: seg.getAttribute("data-mode-set"), mode: seg.getAttribute("data-mode-val") }).then(refresh, noop);
  });
  document.getElementById("toggle-tending").addEventListener("click", function () {
    invoke("set_tending", { on: !tending }).then(refresh, noop);
  });
  document.getElementById("open-settings").addEventListener("click", function () {
    invoke("open_window", { label: "settings" }).catch(noop);
  });

  Promise.resolve(onEvent(EVT.changed, refresh)).catch(noop);
  Promise.resolve(onEvent(EVT.proposal, refresh)).catch(noop);
  Promise.resolve(onEvent(EVT.tended, refresh)).catch(noop);
  Promise.resolve(
    onEvent(EVT.undone, function (e) {
      var told = e && e.payload;
      if (told && typeof told.text === "string") document.getElementById("said").textContent = "undo: " + told.text;
      refresh();
    })
  ).catch(noop);
  // Hidden, the panel asks nothing; shown again, its times are fresh.
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible") refresh();
  });
  refresh();
})();
