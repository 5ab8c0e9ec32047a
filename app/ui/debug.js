// The activity window: what the daemon is doing with each tree right now,
// and its log, newest first. Read-only; asks for the status every second
// while it is shown, and not at all while it is hidden.
(function () {
  "use strict";

  var app = document.getElementById("app");
  // Answers may arrive out of order; an older status never paints over a newer one.
  var asked = 0;
  var painted = 0;

  function noop() {}

  function refresh() {
    // A hidden window asks nothing: it asks at once when it is shown again.
    if (document.visibilityState === "hidden") return;
    var mine = ++asked;
    return invoke("daemon_status").then(function (status) {
      if (mine < painted) return;
      painted = mine;
      renderTrees(status);
      renderLog(status);
    }, noop);
  }

  function modeLabel(mode) {
    return Object.prototype.hasOwnProperty.call(MODE_LABEL, mode) ? MODE_LABEL[mode] : mode;
  }

  function renderTrees(status) {
    var trees = status.trees || [];
    var html;
    if (trees.length === 0) {
      html = '<div class="muted" style="font-size:13px">no trees yet.</div>';
    } else {
      html = trees
        .map(function (t) {
          var state;
          if (t.missing) state = '<span class="missing">missing</span>';
          else if (t.settling) state = '<span class="settling">settling, tend in ~' + esc(t.remaining_secs) + "s</span>";
          else state = '<span class="muted">' + (status.tending ? "resting" : "paused") + "</span>";
          return (
            '<div class="card tstat">' +
            '<span class="name">' + esc(t.name) + "</span>" +
            '<span class="pill">' + esc(modeLabel(t.mode)) + "</span>" +
            state +
            '<span class="count">' + (t.locked_count ? esc(t.locked_count) + " locked" : "") + "</span>" +
            "</div>"
          );
        })
        .join("");
    }
    document.getElementById("trees").innerHTML = html;
  }

  function renderLog(status) {
    var entries = (status.activity || []).slice().reverse();
    var html;
    if (entries.length === 0) {
      html = '<div class="muted">nothing yet. tovik is watching, quietly.</div>';
    } else {
      html = entries
        .map(function (a) {
          return (
            '<div class="line">' +
            '<span class="at">' + esc(a.at) + "</span>" +
            '<span class="tag ' + esc(a.kind) + '">' + esc(a.kind) + "</span>" +
            '<span class="tree">' + esc(a.tree) + "</span>" +
            '<span class="text">' + esc(a.text) + "</span>" +
            "</div>"
          );
        })
        .join("");
    }
    document.getElementById("log").innerHTML = html;
  }

  applyTheme();
  app.innerHTML =
    '<header class="titlebar">' +
    '<span class="beacon calm"></span>' +
    '<h1 class="wordmark serif">Tovik</h1>' +
    '<span class="kicker">activity</span>' +
    "</header>" +
    '<main class="panes">' +
    "<div>" +
    '<div class="section-label" style="margin-bottom:8px">the tovik, right now</div>' +
    '<div id="trees" class="trees"></div>' +
    "</div>" +
    "<div>" +
    '<div class="section-label" style="margin-bottom:8px">what has happened</div>' +
    '<div id="log" class="log card" style="padding:12px 14px"></div>' +
    "</div>" +
    "</main>";

  var ticking = null;
  function follow() {
    if (document.visibilityState === "hidden") {
      clearInterval(ticking);
      ticking = null;
    } else if (ticking === null) {
      ticking = setInterval(refresh, 1000);
      refresh();
    }
  }

  Promise.resolve(onEvent(EVT.activity, refresh)).catch(noop);
  Promise.resolve(onEvent(EVT.changed, refresh)).catch(noop);
  document.addEventListener("visibilitychange", follow);
  follow();
})();
