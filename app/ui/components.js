// Shared markup builders of the pages. Each returns markup as text and
// escapes the texts it places, so callers hand it raw texts.
(function () {
  "use strict";

  var G = window.G || (window.G = {});

  var MODES = ["ask-first", "auto-tidy", "free-rein"];
  var POLICIES = ["all-unlocked", "all-locked", "auto-configure"];
  var SETTLES = [
    [60, "1 min"],
    [300, "5 min"],
    [600, "10 min"],
    [1800, "30 min"],
    [3600, "1 hr"],
  ];

  var MODE_BLURB = {
    "ask-first": "proposes everything, acts on nothing without you",
    "auto-tidy": "makes the safe, reversible moves, asks about the rest",
    "free-rein": "tends freely on unlocked files, and you can undo any move",
  };

  var OP_TAG = {
    move: "move",
    rename: "rename",
    "create-dir": "new folder",
    merge: "gather",
    "update-doc": "update",
  };

  function modeDial(id, mode) {
    var buttons = MODES.map(function (m) {
      return (
        '<button data-mode-set="' + esc(id) + '" data-mode-val="' + m + '" class="' + (m === mode ? "on" : "") +
        '" aria-pressed="' + (m === mode) + '" title="' + esc(MODE_BLURB[m]) + '">' + esc(MODE_LABEL[m]) + "</button>"
      );
    });
    return '<span class="dial">' + buttons.join("") + "</span>";
  }

  // `label` names the select for assistive technology: the words shown beside it.
  function settleSelect(id, secs, label) {
    var choices = SETTLES.slice();
    var offered = choices.some(function (c) {
      return c[0] === secs;
    });
    // A settle time set elsewhere still shows as itself, chosen, in front.
    if (!offered) choices.unshift([secs, settleLabel(secs)]);
    var options = choices.map(function (c) {
      return '<option value="' + esc(c[0]) + '"' + (c[0] === secs ? " selected" : "") + ">" + esc(c[1]) + "</option>";
    });
    var name = label ? ' aria-label="' + esc(label) + '"' : "";
    return '<select data-settle="' + esc(id) + '"' + name + ">" + options.join("") + "</select>";
  }

  function opTag(op) {
    return Object.prototype.hasOwnProperty.call(OP_TAG, op) ? OP_TAG[op] : op;
  }

  // Past the limit the rows are there but hidden, behind a button that shows
  // them in place; the page wires it (`toggleMore`).
  function actionRows(actions, limit) {
    var folded = limit && actions.length > limit;
    var rows = actions.map(function (a, i) {
      var extra = folded && i >= limit ? " data-extra hidden" : "";
      return "<li" + extra + '><span class="optag">' + esc(opTag(a.op)) + "</span><span>" + esc(a.summary) + "</span></li>";
    });
    if (folded) rows.push('<li class="more"><button aria-expanded="false">' + moreText(actions.length - limit) + "</button></li>");
    return '<ul class="actions">' + rows.join("") + "</ul>";
  }

  function moreText(n) {
    return "and " + n + " more";
  }

  // Shows or folds the hidden rows of the list that holds `button`, a "more"
  // button of `actionRows`; `open` says which, else it turns over.
  function toggleMore(button, open) {
    var list = button.closest(".actions");
    var extra = list.querySelectorAll("[data-extra]");
    if (open === undefined) open = button.getAttribute("aria-expanded") !== "true";
    for (var i = 0; i < extra.length; i++) extra[i].hidden = !open;
    button.setAttribute("aria-expanded", String(open));
    button.textContent = open ? "hide" : moreText(extra.length);
  }

  function notice(text, kind) {
    return '<div class="notice' + (kind ? " " + esc(kind) : "") + '">' + esc(text) + "</div>";
  }

  G.ui = {
    MODES: MODES,
    POLICIES: POLICIES,
    SETTLES: SETTLES,
    MODE_BLURB: MODE_BLURB,
    modeDial: modeDial,
    settleSelect: settleSelect,
    opTag: opTag,
    actionRows: actionRows,
    toggleMore: toggleMore,
    notice: notice,
  };
})();
