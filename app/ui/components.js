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
        '" title="' + esc(MODE_BLURB[m]) + '">' + esc(MODE_LABEL[m]) + "</button>"
      );
    });
    return '<span class="dial">' + buttons.join("") + "</span>";
  }

  function settleSelect(id, secs) {
    var choices = SETTLES.slice();
    var offered = choices.some(function (c) {
      return c[0] === secs;
    });
    // A settle time set elsewhere still shows as itself, chosen, in front.
    if (!offered) choices.unshift([secs, settleLabel(secs)]);
    var options = choices.map(function (c) {
      return '<option value="' + esc(c[0]) + '"' + (c[0] === secs ? " selected" : "") + ">" + esc(c[1]) + "</option>";
    });
    return '<select data-settle="' + esc(id) + '">' + options.join("") + "</select>";
  }

  function opTag(op) {
    return Object.prototype.hasOwnProperty.call(OP_TAG, op) ? OP_TAG[op] : op;
  }

  function actionRows(actions, limit) {
    var shown = limit ? actions.slice(0, limit) : actions;
    var rows = shown.map(function (a) {
      return '<li><span class="optag">' + esc(opTag(a.op)) + "</span><span>" + esc(a.summary) + "</span></li>";
    });
    if (limit && actions.length > limit) {
      rows.push('<li class="more">and ' + (actions.length - limit) + " more</li>");
    }
    return '<ul class="actions">' + rows.join("") + "</ul>";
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
    notice: notice,
  };
})();
