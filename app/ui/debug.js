// The activity window: what the daemon is doing with each tree right now,
// and its log, newest first. Read-only; asks for the status every second.
(function () {
  "use strict";

  var app = document.getElementById("app");
  // Answers may arrive out of order; an older status never paints over a newer one.
  var asked = 0;
  var painted = 0;

  function noop() {}

  function refresh() {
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
    '<div class="titlebar">' +
    '<span class="beacon calm"></span>' +
    '<span class="wordmark serif">Tovik</span>' +
    '<span class="kicker">activity</span>' +
    "</div>" +
    '<div class="panes">' +
    "<div>" +
    '<div class="section-label" style="margin-bottom:8px">the tovik, right now</div>' +
    '<div id="trees" class="trees"></div>' +
    "</div>" +
    "<div>" +
    '<div class="section-label" style="margin-bottom:8px">what has happened</div>' +
    '<div id="log" class="log card" style="padding:12px 14px"></div>' +
    "</div>" +
    "</div>";

  Promise.resolve(onEvent(EVT.activity, refresh)).catch(noop);
  Promise.resolve(onEvent(EVT.changed, refresh)).catch(noop);
  setInterval(refresh, 1000);
  refresh();
})();
