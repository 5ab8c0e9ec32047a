// The settings window: a title bar, a navigation of six sections and the
// section shown. It keeps no state of its own beyond what is on screen: it asks
// for the whole overview, draws the active section from it, and asks again on
// every "tovik://changed".
(function () {
  "use strict";

  var NAV = [
    { id: "tovik", label: "your tovik" },
    { id: "across", label: "across projects" },
    { id: "defaults", label: "defaults" },
    { id: "general", label: "general" },
    { id: "model", label: "the model" },
    { id: "account", label: "account" },
  ];
  var SECTION_KEY = "tovik:section";
  var READ_FAILED = "Tovik could not read your tovik just now. Nothing changed, and it will try again.";
  var STEP = 2000;
  var GIVE_UP = 600000;

  var app = null;
  var ui = null;
  var active = "tovik";
  var overview = null;
  var signInPoll = null;

  // Answers may arrive out of order. Each paint of the content takes the next
  // number, so a section that waits for an answer can tell whether something
  // else was painted meanwhile; each overview request and each search takes a
  // number too, so an older answer never replaces a newer one.
  var paintSeq = 0;
  var overviewAsked = 0;
  var overviewTaken = 0;
  var searchSeq = 0;

  function noop() {}

  function errText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  function page() {
    return document.getElementById("page");
  }

  function isSection(id) {
    return NAV.some(function (n) {
      return n.id === id;
    });
  }

  function escapeHtml(s) {
    return String(s)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }

  function cssEsc(s) {
    if (window.CSS && typeof window.CSS.escape === "function") return window.CSS.escape(s);
    return String(s).replace(/["\\]/g, "\\$&");
  }

  // A root of "/" must not give "//file".
  function joinPath(root, rel) {
    return /\/$/.test(root) ? root + rel : root + "/" + rel;
  }

  // The opener fails quietly: in demo mode it throws at the call, with the
  // shell it may reject; neither shows anything.
  function openQuietly(path) {
    try {
      Promise.resolve(openPath(path)).catch(noop);
    } catch (e) {
      /* nothing to show */
    }
  }

  function setShown(el, on) {
    el.style.display = on ? "" : "none";
  }

  function isShown(el) {
    return el.style.display !== "none";
  }

  function plural(n, one, many) {
    return n === 1 ? one : many;
  }

  // Takes the content for a section that paints after an answer. The check it
  // returns fails once anything else was painted or another section is shown,
  // so a late answer never paints over what the user now looks at.
  function claimPaint(section) {
    if (active !== section) {
      return function () {
        return false;
      };
    }
    var mine = ++paintSeq;
    return function () {
      return mine === paintSeq && active === section;
    };
  }

  // ---- frame ----

  function shell() {
    var nav = NAV.map(function (n) {
      return (
        '<button data-nav="' + n.id + '"' + (n.id === active ? ' class="on" aria-current="page"' : "") + ">" +
        esc(n.label) + "</button>"
      );
    }).join("");
    app.innerHTML =
      '<header class="titlebar"><span class="beacon calm"></span><h1 class="wordmark serif">Tovik</h1>' +
      '<span class="kicker">settings</span></header>' +
      '<div class="shell"><nav class="nav">' + nav + '</nav>' +
      '<main class="content"><div class="page" id="page"></div></main></div>';
    app.querySelectorAll("[data-nav]").forEach(function (b) {
      b.addEventListener("click", function () {
        showSection(b.getAttribute("data-nav"));
      });
    });
  }

  function markNav() {
    app.querySelectorAll("[data-nav]").forEach(function (b) {
      var on = b.getAttribute("data-nav") === active;
      b.classList.toggle("on", on);
      if (on) b.setAttribute("aria-current", "page");
      else b.removeAttribute("aria-current");
    });
  }

  function showSection(id) {
    active = id;
    markNav();
    renderSection();
  }

  // The panel's conflict nudge leaves the section to show under the key; take
  // it up and remove it, whether or not it names a section.
  function takeSectionRequest(draw) {
    var want;
    try {
      want = window.localStorage.getItem(SECTION_KEY);
      if (!want) return;
      window.localStorage.removeItem(SECTION_KEY);
    } catch (e) {
      return;
    }
    if (!isSection(want)) return;
    if (draw) showSection(want);
    else active = want;
  }

  async function refresh() {
    var ticket = ++overviewAsked;
    var ov;
    try {
      ov = await invoke("get_overview");
    } catch (e) {
      if (ticket < overviewTaken) return;
      overviewTaken = ticket;
      paintSeq++;
      page().innerHTML = ui.notice(READ_FAILED, "warn");
      return;
    }
    if (ticket < overviewTaken) return;
    overviewTaken = ticket;
    overview = ov;
    renderSection();
  }

  function renderSection() {
    if (overview === null) return;
    paintSeq++;
    switch (active) {
      case "tovik":
        renderTovik(overview);
        break;
      case "across":
        renderAcross(overview);
        break;
      case "defaults":
        renderDefaults(overview);
        break;
      case "general":
        renderGeneral(overview);
        break;
      case "model":
        renderModel();
        break;
      case "account":
        renderAccount();
        break;
    }
  }

  // One handler on the root, which is never replaced, serves every dial.
  function onDialClick(ev) {
    var target = ev.target;
    var btn = target && target.closest ? target.closest("[data-mode-set]") : null;
    if (!btn || !app.contains(btn)) return;
    var id = btn.getAttribute("data-mode-set");
    var mode = btn.getAttribute("data-mode-val");
    var dial = btn.closest(".dial") || btn.parentNode;
    dial.querySelectorAll("[data-mode-set]").forEach(function (b) {
      b.classList.toggle("on", b === btn);
      b.setAttribute("aria-pressed", String(b === btn));
    });
    if (id === "defaults") {
      if (overview) saveDefaults(overview, { default_mode: mode });
      return;
    }
    invoke("set_tree_mode", { id: id, mode: mode }).catch(noop);
  }

  // ---- your tovik: tree cards ----

  function treeConflictCount(id) {
    var list = (overview && overview.conflicts) || [];
    for (var i = 0; i < list.length; i++) {
      if (list[i].tree_id === id) return list[i].count;
    }
    return 0;
  }

  var COLUMN = "display:flex;flex-direction:column;";
  var ROW = "display:flex;flex-wrap:wrap;align-items:center;";
  var SMALL_MUTED = '<div class="muted" style="font-size:12px">';

  function renderTovik(ov) {
    var trees = ov.trees || [];
    var cards = trees.length
      ? trees.map(treeCard).join("")
      : '<div class="empty"><span class="serif">No trees yet.</span>Adopt a folder, and Tovik will begin to tend it.</div>';
    page().innerHTML =
      '<section class="grow">' +
      sectionHead("Your tovik", "The folders Tovik tends. Adopt an existing one, or start a new tree.") +
      '<div style="' + COLUMN + 'gap:14px;margin-bottom:16px">' + cards + "</div>" +
      '<div class="row" style="' + ROW + 'gap:8px">' +
      '<button class="btn primary" data-add="adopt_tree" data-title="Adopt a folder as a tree">adopt a folder</button>' +
      '<button class="btn" data-add="create_tree" data-title="Create a new tree folder">create a new tree</button>' +
      "</div>" +
      '<div id="tovik-notice" style="margin-top:12px"></div>' +
      "</section>";
    trees.forEach(wireTree);
    wireTovikAdds();
  }

  function label(text) {
    return '<div class="section-label">' + text + "</div>";
  }

  function treeCard(t, i) {
    var id = esc(t.id);
    var count = treeConflictCount(t.id);
    var h =
      '<div class="card grow d' + Math.min(i + 1, 6) + '" data-tree="' + id + '" style="padding:18px 20px;' +
      COLUMN + 'gap:13px">';
    h +=
      '<div><div class="serif" style="font-size:18px">' + esc(t.name) + '</div><div class="path">' + esc(t.root) +
      "</div></div>";
    if (count) {
      h +=
        '<div class="card" style="background:transparent;border-color:var(--gold);padding:12px 14px;' + COLUMN +
        'gap:9px">' +
        '<div style="display:flex;flex-wrap:wrap;align-items:baseline;gap:2px 10px">' +
        '<span class="serif" style="font-size:14px">Two copies arrived from sync.</span>' +
        '<span class="muted" style="font-size:12px">' + esc(count) + " " + plural(count, "pair", "pairs") +
        " to look at. Tovik never throws either away.</span></div>" +
        '<div><button class="btn small" data-conflicts="' + id + '">look at them</button></div>' +
        '<div class="conflicts-panel" style="display:none"></div>' +
        "</div>";
    }
    var policy = Object.prototype.hasOwnProperty.call(POLICY_LABEL, t.lock_policy)
      ? POLICY_LABEL[t.lock_policy]
      : t.lock_policy;
    h +=
      '<div class="row" style="' + ROW + 'gap:8px 10px">' +
      '<span class="section-label">tends</span>' + ui.modeDial(t.id, t.mode) +
      '<span class="muted" style="font-size:12px">after quiet for</span>' + ui.settleSelect(t.id, t.settle_secs, "after quiet for") +
      '<span class="pill lock">' + esc(policy) + "</span></div>";
    h +=
      '<div style="' + COLUMN + 'gap:6px">' + label("locked") +
      '<div class="locks"></div><div class="lock-note"></div></div>';
    var linked = t.linked || [];
    var chips = linked.length
      ? linked.map(function (r) {
          return (
            '<span class="chip">' + esc(r.label) + '<span class="k">' + esc(r.kind) + "</span>" +
            '<button class="x" title="detach" aria-label="detach" data-detach="' + esc(r.id) + '">\u00d7</button></span>'
          );
        }).join("")
      : '<span class="muted" style="font-size:12px">none yet</span>';
    h +=
      '<div style="' + COLUMN + 'gap:7px">' + label("linked") +
      '<div class="chips" style="' + ROW + 'gap:6px">' + chips + "</div>" +
      '<div class="row" style="' + ROW + 'gap:8px">' +
      '<input class="link-input" type="text" aria-label="linked" ' +
      'placeholder="a url, or a path to a repo, folder, or file" ' +
      'style="flex:1;min-width:12rem">' +
      '<button class="btn small" data-link="' + id + '">link</button></div>' +
      '<div class="link-note"></div></div>';
    h +=
      '<div style="' + COLUMN + 'gap:7px">' + label("preferences") +
      '<textarea class="prefs" rows="3" aria-label="preferences" ' +
      'placeholder="plain words, one per line, that shape how this tree is tended">' +
      esc((t.preferences || []).join("\n")) + "</textarea></div>";
    h += meetingSection(t);
    h +=
      '<div class="row" style="' + ROW + 'gap:8px">' +
      '<button class="btn small" data-tend="' + id + '">tend now</button>' +
      '<button class="btn ghost small" data-catchup="' + id + '">catch me up</button>' +
      '<button class="btn ghost small" data-open="' + esc(t.root) + '">open folder</button>' +
      '<button class="btn ghost small" data-release="' + id + '" style="margin-left:auto">stop tending</button>' +
      "</div>";
    h += '<div class="catchup-panel" style="display:none"></div>';
    return h + "</div>";
  }

  var TINT = "background:color-mix(in srgb, var(--text) 5%, transparent);";

  function conflictSide(t, title, rel, text, note, exists) {
    var h = '<div style="min-width:0;' + COLUMN + 'gap:5px">';
    h += '<div style="display:flex;align-items:center;gap:8px;min-height:26px"><span class="section-label">' + title +
      "</span>";
    if (exists) {
      h += '<button class="btn ghost small" data-open-file="' + esc(joinPath(t.root, rel)) + '">open</button>';
    }
    h += '</div><div class="path" style="font-size:11px">' + esc(rel) + "</div>";
    var hasNote = note !== null && note !== undefined;
    if (hasNote) h += SMALL_MUTED + esc(note) + "</div>";
    if (!hasNote || text) {
      h +=
        '<pre style="margin:0;font-family:var(--mono);font-size:11px;white-space:pre-wrap;overflow-wrap:anywhere;' +
        "max-height:180px;overflow:auto;padding:8px 10px;border-radius:6px;" + TINT + '">' + esc(text) + "</pre>";
    }
    return h + "</div>";
  }

  function conflictPair(t, p) {
    return (
      '<div class="card" style="background:transparent;padding:12px 14px;' + COLUMN + 'gap:10px">' +
      SMALL_MUTED + esc(p.kind) + "</div>" +
      '<div style="display:grid;grid-template-columns:minmax(0,1fr) minmax(0,1fr);gap:12px;align-items:start">' +
      conflictSide(t, "the original", p.base, p.base_text, p.base_note, p.base_exists) +
      conflictSide(t, "the copy", p.copy, p.copy_text, p.copy_note, true) +
      "</div>" +
      SMALL_MUTED +
      "Open each and keep what you want. Tovik never deletes, so tidy the extra copy yourself once you have decided." +
      "</div></div>"
    );
  }

  // A panel under a toggle button: a second click hides it, every opening asks
  // anew. The answer fills the panel it was asked for, even when hidden since.
  function wirePanel(btn, panel, closedText, waitText, load) {
    if (!btn || !panel) return;
    btn.addEventListener("click", async function () {
      if (isShown(panel)) {
        setShown(panel, false);
        btn.textContent = closedText;
        return;
      }
      setShown(panel, true);
      btn.textContent = "hide";
      panel.innerHTML = SMALL_MUTED + waitText + "</div>";
      try {
        await load(panel);
      } catch (e) {
        panel.innerHTML = ui.notice(errText(e), "warn");
      }
    });
  }

  function wireTree(t) {
    var card = page().querySelector('[data-tree="' + cssEsc(t.id) + '"]');
    if (!card) return;
    var id = t.id;

    wirePanel(card.querySelector("[data-conflicts]"), card.querySelector(".conflicts-panel"), "look at them",
      "looking\u2026", async function (panel) {
        var pairs = (await invoke("list_conflicts", { id: id })) || [];
        panel.innerHTML = pairs.length
          ? '<div style="' + COLUMN + 'gap:10px">' + pairs.map(function (p) {
              return conflictPair(t, p);
            }).join("") + "</div>"
          : SMALL_MUTED + "nothing to reconcile now.</div>";
        panel.querySelectorAll("[data-open-file]").forEach(function (b) {
          b.addEventListener("click", function () {
            openQuietly(b.getAttribute("data-open-file"));
          });
        });
      });

    var settle = card.querySelector("[data-settle]");
    if (settle) {
      settle.addEventListener("change", function () {
        invoke("set_tree_settle", { id: id, secs: Number(settle.value) }).catch(noop);
      });
    }

    var prefs = card.querySelector(".prefs");
    if (prefs) {
      prefs.addEventListener("change", function () {
        var lines = prefs.value.split(/\r\n|\r|\n/).map(function (l) {
          return l.trim();
        }).filter(function (l) {
          return l !== "";
        });
        invoke("set_tree_preferences", { id: id, preferences: lines }).catch(noop);
      });
    }

    var tend = card.querySelector("[data-tend]");
    if (tend) {
      tend.addEventListener("click", function () {
        invoke("tend_now", { id: id }).catch(noop);
      });
    }

    wirePanel(card.querySelector("[data-catchup]"), card.querySelector(".catchup-panel"), "catch me up",
      "reading the project\u2026", async function (panel) {
        var brief = await invoke("catch_up", { id: id });
        panel.innerHTML =
          '<pre style="margin:0;font-family:var(--mono);font-size:12px;white-space:pre-wrap;overflow-wrap:anywhere;' +
          "max-height:320px;overflow:auto;padding:12px 14px;border-radius:8px;" + TINT + '">' +
          esc(brief && brief.text) + "</pre>";
      });

    var open = card.querySelector("[data-open]");
    if (open) {
      open.addEventListener("click", function () {
        openQuietly(t.root);
      });
    }

    var release = card.querySelector("[data-release]");
    if (release) {
      release.addEventListener("click", function () {
        invoke("release_tree", { id: id }).then(refresh, noop);
      });
    }

    card.querySelectorAll("[data-detach]").forEach(function (x) {
      x.addEventListener("click", function () {
        invoke("detach_link", { id: id, resourceId: x.getAttribute("data-detach") }).then(refresh, noop);
      });
    });

    var linkInput = card.querySelector(".link-input");
    var linkBtn = card.querySelector("[data-link]");
    var linkNote = card.querySelector(".link-note");
    function addLink() {
      var target = linkInput ? linkInput.value.trim() : "";
      if (!target) return;
      invoke("attach_link", { id: id, target: target }).then(function () {
        linkInput.value = "";
        if (linkNote) linkNote.innerHTML = "";
        refresh();
      }, function (e) {
        if (linkNote) linkNote.innerHTML = ui.notice(errText(e), "warn");
      });
    }
    if (linkBtn) linkBtn.addEventListener("click", addLink);
    if (linkInput) {
      linkInput.addEventListener("keydown", function (e) {
        if (e.key === "Enter") {
          e.preventDefault();
          addLink();
        }
      });
    }

    wireMeetingSource(t, card);
    renderLocks(t, card);
  }

  // The folder picker only yields folders that exist, and a new tree needs one
  // that does not: creating asks for a new name through the save dialog.
  function askNewFolder(title) {
    return invoke("plugin:dialog|save", { options: { title: title } }).then(function (chosen) {
      return chosen ? chosen : null;
    });
  }

  function wireTovikAdds() {
    var note = page().querySelector("#tovik-notice");
    page().querySelectorAll("[data-add]").forEach(function (b) {
      b.addEventListener("click", async function () {
        var cmd = b.getAttribute("data-add");
        var title = b.getAttribute("data-title");
        var path;
        try {
          path = await (cmd === "create_tree" ? askNewFolder(title) : pickFolder(title));
        } catch (e) {
          return;
        }
        if (!path) return;
        try {
          await G.addTree(cmd, path);
        } catch (e) {
          if (note) note.innerHTML = ui.notice(errText(e), "warn");
          return;
        }
        if (note) note.innerHTML = "";
        refresh();
      });
    });
  }

  // ---- your tovik: lock browser ----

  function lockRow(n) {
    var cls = "locknode";
    if (n.locked) cls += " is-locked";
    if (n.locked && !n.locked_here) cls += " inherited";
    var h =
      '<div class="' + cls + '" data-node="' + esc(n.rel) + '" style="margin-left:' +
      Math.max(0, (n.depth - 1) * 16) + 'px"><span class="ico">/</span><span class="name">' + esc(n.name) + "</span>";
    if (!(n.locked && !n.locked_here)) {
      h += '<button class="btn ghost small toggle">' + (n.locked_here ? "unlock" : "lock") + "</button>";
    }
    return h + "</div>";
  }

  async function renderLocks(t, card) {
    var area = card.querySelector(".locks");
    var note = card.querySelector(".lock-note");
    if (!area) return;
    if (note) note.innerHTML = "";
    var nodes;
    try {
      nodes = await invoke("list_tree_nodes", { id: t.id });
    } catch (e) {
      area.innerHTML = ui.notice(errText(e), "warn");
      return;
    }
    nodes = Array.isArray(nodes) ? nodes : [];
    // Only the lock of the empty path locks the whole tree; the policy only
    // chose the first locks, so it must not keep the row on "unlock".
    var whole = (t.locked_paths || []).indexOf("") >= 0;
    var act = whole ? "unlock" : "lock";
    area.innerHTML =
      '<div class="locknode" style="font-family:var(--sans)"><span class="name muted">the whole tree</span>' +
      '<button class="btn ghost small toggle" data-whole="' + act + '">' +
      (whole ? "unlock everything" : "lock everything") + "</button></div>" +
      (nodes.length ? nodes.map(lockRow).join("") : SMALL_MUTED + "no folders yet</div>");
    area.querySelector("[data-whole]").addEventListener("click", function () {
      doToggle(t, "", act, card);
    });
    nodes.forEach(function (n) {
      var row = area.querySelector('[data-node="' + cssEsc(n.rel) + '"]');
      var btn = row && row.querySelector(".toggle");
      if (!btn) return;
      btn.addEventListener("click", function () {
        doToggle(t, n.rel, n.locked_here ? "unlock" : "lock", card);
      });
    });
  }

  async function doToggle(t, subpath, act, card) {
    var args = subpath ? { id: t.id, subpath: subpath } : { id: t.id };
    async function unlock() {
      try {
        await invoke("unlock_path", args);
      } catch (e) {
        return;
      }
      refresh();
    }
    if (act === "lock") {
      try {
        await invoke("lock_path", args);
      } catch (e) {
        return;
      }
      refresh();
      return;
    }
    var check = null;
    try {
      check = await invoke("code_check_path", args);
    } catch (e) {
      check = null;
    }
    var note = card.querySelector(".lock-note");
    if (!check || !note) {
      await unlock();
      return;
    }
    var repos = (check.repos || []).join(", ");
    note.innerHTML =
      ui.notice("unlocking " + (subpath || t.name) + " would free a folder holding code (" + repos +
        "). Tovik is for context, not codebases.", "warn") +
      '<div class="row" style="' + ROW + 'gap:8px;margin-top:8px">' +
      '<button class="btn small" data-unlock-anyway="' + esc(t.id) + '">unlock anyway</button>' +
      '<button class="btn ghost small" data-cancel-unlock="' + esc(t.id) + '">not now</button></div>';
    note.querySelector("[data-unlock-anyway]").addEventListener("click", unlock);
    note.querySelector("[data-cancel-unlock]").addEventListener("click", function () {
      note.innerHTML = "";
    });
  }

  // ---- your tovik: meeting notes source ----

  function meetingSection(t) {
    var ms = t.meeting_source;
    var id = esc(t.id);
    var h = '<div style="' + COLUMN + 'gap:7px">' + label("meeting notes");
    if (ms) {
      h +=
        '<div class="card" style="background:transparent;padding:11px 13px;' + COLUMN + 'gap:9px">' +
        '<div class="row" style="' + ROW + 'gap:8px">' +
        '<span class="chip">' + esc(ms.kind_label) + '<span class="k">' + (ms.enabled ? "on" : "off") + "</span></span>" +
        '<span class="path" style="flex:1;min-width:10rem">' + esc(ms.location) + "</span></div>" +
        '<div class="row" style="' + ROW + 'gap:8px">' +
        '<button class="btn small" data-ms-fetch="' + id + '">fetch new meetings</button>' +
        '<button class="btn ghost small" data-ms-toggle="' + id + '">' + (ms.enabled ? "pause" : "resume") + "</button>" +
        '<button class="btn ghost small" data-ms-remove="' + id + '" style="margin-left:auto">remove</button></div>' +
        '<div class="ms-note"></div></div>';
    } else {
      h +=
        SMALL_MUTED +
        "tovik can file new meeting notes into this tree's archive. point it at a folder of notes, or an obsidian " +
        "vault. nothing is fetched until you do, and tovik never records.</div>" +
        '<div class="row" style="' + ROW + 'gap:8px">' +
        '<select class="ms-kind" aria-label="meeting notes"><option value="folder">a folder of notes</option>' +
        '<option value="obsidian">an obsidian vault</option></select>' +
        '<input class="ms-subdir" type="text" aria-label="vault subfolder" placeholder="vault subfolder, optional" ' +
        'style="flex:1;min-width:8rem;display:none">' +
        '<button class="btn small" data-ms-choose="' + id + '">choose folder</button></div>' +
        '<div class="ms-note"></div>';
    }
    return h + "</div>";
  }

  function wireMeetingSource(t, card) {
    var id = t.id;
    var noteLine = card.querySelector(".ms-note");
    function say(text, kind) {
      if (noteLine) noteLine.innerHTML = ui.notice(text, kind || "calm");
    }
    function thenRefresh(p) {
      p.then(refresh, function (e) {
        say(errText(e), "warn");
      });
    }

    var kindSel = card.querySelector(".ms-kind");
    var subdir = card.querySelector(".ms-subdir");
    if (kindSel && subdir) {
      kindSel.addEventListener("change", function () {
        setShown(subdir, kindSel.value === "obsidian");
      });
    }

    var choose = card.querySelector("[data-ms-choose]");
    if (choose) {
      choose.addEventListener("click", async function () {
        var kind = kindSel ? kindSel.value : "folder";
        var path;
        try {
          path = await pickFolder(kind === "obsidian" ? "Choose your obsidian vault" : "Choose a folder of notes");
        } catch (e) {
          return;
        }
        if (!path) return;
        var sub = null;
        if (kind === "obsidian" && subdir) sub = subdir.value.trim() || null;
        thenRefresh(invoke("set_meeting_source", { id: id, kind: kind, path: path, subdir: sub }));
      });
    }

    var fetchBtn = card.querySelector("[data-ms-fetch]");
    if (fetchBtn) {
      fetchBtn.addEventListener("click", function () {
        say("looking for new meetings\u2026");
        invoke("fetch_meetings", { id: id }).then(function (n) {
          if (n > 0) say("filed " + n + " new " + plural(n, "note", "notes") + " into archive. nothing was thrown away.");
          else say("nothing new. the archive is already current.");
        }, function (e) {
          say(errText(e), "warn");
        });
      });
    }

    var toggle = card.querySelector("[data-ms-toggle]");
    if (toggle) {
      toggle.addEventListener("click", function () {
        var enabled = !(t.meeting_source && t.meeting_source.enabled);
        thenRefresh(invoke("set_meeting_source_enabled", { id: id, enabled: enabled }));
      });
    }

    var remove = card.querySelector("[data-ms-remove]");
    if (remove) {
      remove.addEventListener("click", function () {
        thenRefresh(invoke("clear_meeting_source", { id: id }));
      });
    }
  }

  // ---- across projects, defaults, general, the model ----

  function sectionHead(title, lede) {
    return '<h2>' + title + '</h2><p class="lede">' + lede + "</p>";
  }

  function renderAcross(ov) {
    var trees = ov.trees || [];
    var n = trees.length;
    var summary = n === 0
      ? "No trees yet. Adopt a folder, and it will show up here."
      : "Search across all " + n + " " + plural(n, "tree", "trees") +
        " at once. Keyword only, and it stays on your machine.";
    page().innerHTML =
      '<section class="grow">' + sectionHead("Across projects", "One place to look through everything Tovik tends.") +
      '<div class="card" style="padding:18px;' + COLUMN + 'gap:12px">' +
      '<p class="muted" style="margin:0">' + summary + "</p>" +
      '<div class="row" style="' + ROW + 'gap:8px">' +
      '<input id="q" type="text" aria-label="search" placeholder="a word, or a file name" ' +
      'style="flex:1;min-width:14rem">' +
      '<button id="go" class="btn small">search</button></div></div>' +
      '<div id="results" style="margin-top:14px"></div></section>';

    var roots = {};
    trees.forEach(function (t) {
      roots[t.id] = t.root;
    });
    var q = page().querySelector("#q");
    var results = page().querySelector("#results");

    async function search() {
      var query = q.value.trim();
      var mine = ++searchSeq;
      if (!query) {
        results.innerHTML = "";
        return;
      }
      results.innerHTML = '<p class="muted">looking...</p>';
      var hits;
      try {
        hits = await invoke("search_all", { query: query, limit: 30 });
      } catch (e) {
        if (mine === searchSeq) results.innerHTML = '<p class="muted">that search did not work just now. try again in a moment.</p>';
        return;
      }
      if (mine !== searchSeq) return;
      hits = Array.isArray(hits) ? hits : [];
      if (!hits.length) {
        results.innerHTML = '<p class="muted">nothing matched "' + escapeHtml(query) + '" yet.</p>';
        return;
      }
      results.innerHTML = hits.map(function (hit) {
        // A hit of a tree that is gone from the overview has no place to open.
        var known = Object.prototype.hasOwnProperty.call(roots, hit.tree_id);
        // A hit that opens is a link for the keyboard too.
        var path = known
          ? ' data-path="' + escapeHtml(joinPath(roots[hit.tree_id], hit.rel_path)) + '" role="link" tabindex="0"'
          : "";
        return (
          '<div class="card hit"' + path + ' style="padding:12px 14px;margin-bottom:8px;cursor:' +
          (known ? "pointer" : "default") + '">' +
          '<div style="display:flex;justify-content:space-between;align-items:baseline;gap:10px">' +
          "<b>" + escapeHtml(hit.tree_name) + '</b><span class="mono muted" style="font-size:12px;min-width:0;overflow-wrap:anywhere;text-align:right">' +
          escapeHtml(hit.rel_path) + "</span></div>" +
          '<div class="muted" style="margin-top:4px">' + escapeHtml(hit.snippet) + "</div></div>"
        );
      }).join("");
      results.querySelectorAll(".hit").forEach(function (card) {
        card.addEventListener("click", function () {
          if (card.hasAttribute("data-path")) openQuietly(card.getAttribute("data-path"));
        });
        card.addEventListener("keydown", function (e) {
          if (e.key === "Enter") card.click();
        });
      });
    }

    page().querySelector("#go").addEventListener("click", search);
    q.addEventListener("keydown", function (e) {
      if (e.key === "Enter") {
        e.preventDefault();
        search();
      }
    });
  }

  // Wide enough for "settle window" in any monospaced face (13 letters and
  // their spacing), so the three controls line up.
  var LABEL_WIDTH = "flex:none;min-width:max(96px, calc(13ch + 13 * 0.16em))";

  // With `forId` the name is the label of that control.
  function selectRow(name, control, forId) {
    var look = ' class="section-label" style="' + LABEL_WIDTH + '">' + name;
    var label = forId ? '<label for="' + forId + '"' + look + "</label>" : "<span" + look + "</span>";
    return '<div style="display:flex;align-items:center;gap:12px">' + label + control + "</div>";
  }

  function renderDefaults(ov) {
    var s = ov.settings || {};
    var policies = ui.POLICIES.map(function (p) {
      var text = Object.prototype.hasOwnProperty.call(POLICY_LABEL, p) ? POLICY_LABEL[p] : p;
      return '<option value="' + esc(p) + '"' + (p === s.default_lock_policy ? " selected" : "") + ">" + esc(text) +
        "</option>";
    }).join("");
    var choices = ui.SETTLES.slice();
    var secs = s.default_settle_secs;
    if (!choices.some(function (c) {
      return c[0] === secs;
    })) {
      choices.unshift([secs, settleLabel(secs)]);
    }
    var settles = choices.map(function (c) {
      return '<option value="' + esc(c[0]) + '"' + (c[0] === secs ? " selected" : "") + ">" + esc(c[1]) + "</option>";
    }).join("");
    page().innerHTML =
      '<section class="grow">' +
      sectionHead("Defaults", "What a freshly adopted tree starts with. You can change any tree on its own.") +
      '<div class="card" style="padding:18px;' + COLUMN + 'gap:14px">' +
      selectRow("tends", ui.modeDial("defaults", s.default_mode)) +
      selectRow("new trees", '<select id="d-policy">' + policies + "</select>", "d-policy") +
      selectRow("settle window", '<select id="d-settle">' + settles + "</select>", "d-settle") +
      "</div></section>";
    var policySel = page().querySelector("#d-policy");
    var settleSel = page().querySelector("#d-settle");
    policySel.addEventListener("change", function () {
      saveDefaults(ov, { default_lock_policy: policySel.value });
    });
    settleSel.addEventListener("change", function () {
      saveDefaults(ov, { default_settle_secs: Number(settleSel.value) });
    });
  }

  async function saveDefaults(ov, patch) {
    var s = Object.assign({}, ov.settings || {}, patch);
    try {
      await invoke("set_settings", {
        defaultMode: s.default_mode,
        defaultLockPolicy: s.default_lock_policy,
        defaultSettleSecs: Number(s.default_settle_secs),
        notify: Boolean(s.notify),
      });
    } catch (e) {
      return;
    }
    refresh();
  }

  async function renderGeneral(ov) {
    var mine = claimPaint("general");
    var atLogin;
    try {
      atLogin = Boolean(await invoke("launch_at_login_get"));
    } catch (e) {
      atLogin = false;
    }
    if (mine()) paintGeneral(ov, atLogin);
  }

  function paintGeneral(ov, atLogin) {
    var notify = Boolean(ov.settings && ov.settings.notify);
    page().innerHTML =
      '<section class="grow">' + sectionHead("General", "How Tovik sits on your machine.") +
      '<div class="card" style="padding:18px;' + COLUMN + 'gap:14px">' +
      '<label class="toggle-row"><input type="checkbox" id="g-login"' + (atLogin ? " checked" : "") +
      "> open Tovik at login</label>" +
      '<label class="toggle-row"><input type="checkbox" id="g-notify"' + (notify ? " checked" : "") +
      "> let Tovik tell you, quietly, when something is waiting</label>" +
      "</div></section>";
    var login = page().querySelector("#g-login");
    var notifyBox = page().querySelector("#g-notify");
    login.addEventListener("change", function () {
      invoke("launch_at_login_set", { on: login.checked }).catch(function () {
        renderGeneral(overview || ov);
      });
    });
    notifyBox.addEventListener("change", function () {
      saveDefaults(ov, { notify: notifyBox.checked });
    });
  }

  function renderModel() {
    page().innerHTML =
      '<section class="grow">' +
      sectionHead("The model", "Tovik tends with one small, careful model. You will not have to choose or tune it.") +
      '<div class="card" style="padding:18px;' + COLUMN + 'gap:12px">' +
      "<p>Its judgment is chosen for restraint, the way a careful gardener errs on the side of leaving things be. " +
      "It is set for you, and it can grow more capable over time, quietly.</p>" +
      '<div><span class="pill gold">settling in soon</span></div>' +
      "</div></section>";
  }

  // ---- account ----

  async function renderAccount() {
    var mine = claimPaint("account");
    var view;
    try {
      view = await invoke("account_status");
    } catch (e) {
      view = { state: "unreachable", account: null };
    }
    if (mine()) paintAccount(view);
  }

  function paintAccount(view) {
    var state = (view && view.state) || "signed-out";
    var card;
    if (state === "active") card = signedInCard(view.account);
    else if (state === "unreachable") card = unreachableCard();
    else card = signInCard();
    page().innerHTML =
      '<section class="grow">' +
      sectionHead("Account",
        "Your files never leave your machine. Only your account and the tending judgment live with us.") +
      '<div class="card" style="padding:18px;' + COLUMN + 'gap:14px">' + card + "</div></section>";
    if (state === "active") wireSignedIn();
    else if (state === "unreachable") wireUnreachable();
    else wireSignIn();
  }

  function signedInCard(account) {
    var email = account && account.email !== undefined && account.email !== null ? account.email : "";
    return (
      "<p>Signed in as <b>" + escapeHtml(email) + "</b>.</p>" +
      '<div class="row" style="' + ROW + 'gap:8px"><button id="signout" class="btn small ghost">sign out</button></div>'
    );
  }

  function unreachableCard() {
    return (
      "<p>You are signed in, but Tovik could not reach the worker just now. Your trees keep being tended</p>" +
      '<div><button id="retry-account" class="btn small">try again</button></div>'
    );
  }

  function signInCard() {
    return (
      "<p>Sign in with your email. Tovik sends a link</p>" +
      '<div class="row" style="' + ROW + 'gap:8px">' +
      '<input id="email" type="email" aria-label="email" placeholder="you@example.com" style="flex:1;min-width:14rem">' +
      '<button id="sendlink" class="btn small">send me a link</button></div>' +
      '<p id="signin-note" class="muted" style="margin:0"></p>'
    );
  }

  function wireSignedIn() {
    var out = document.getElementById("signout");
    if (!out) return;
    out.addEventListener("click", function () {
      invoke("sign_out").then(renderAccount, noop);
    });
  }

  function wireUnreachable() {
    var retry = document.getElementById("retry-account");
    if (retry) retry.addEventListener("click", renderAccount);
  }

  function wireSignIn() {
    var field = document.getElementById("email");
    var btn = document.getElementById("sendlink");
    var note = document.getElementById("signin-note");
    function say(text) {
      if (note) note.textContent = text;
    }
    if (btn) {
      btn.addEventListener("click", async function () {
        var email = field ? field.value.trim() : "";
        if (email.indexOf("@") < 0) {
          say("a real email, please.");
          return;
        }
        btn.disabled = true;
        say("sending a link...");
        var answer;
        try {
          answer = await invoke("sign_in_start", { email: email });
        } catch (e) {
          btn.disabled = false;
          say("that did not go through. try again in a moment.");
          return;
        }
        var link = answer && answer.link;
        say(typeof link === "string" && link !== ""
          ? "opening your sign-in link. once you confirm, this page will catch up."
          : "check your email for a sign-in link, then come back here.");
        waitForSignIn(answer ? answer.nonce : undefined);
      });
    }
    if (field && btn) {
      field.addEventListener("keydown", function (e) {
        if (e.key === "Enter") {
          e.preventDefault();
          btn.click();
        }
      });
    }
  }

  function stopPolling() {
    if (signInPoll !== null) clearInterval(signInPoll);
    signInPoll = null;
  }

  // The wait belongs to the page, not to the painted card: repainting the
  // section or showing another one leaves it running.
  function waitForSignIn(nonce) {
    stopPolling();
    var elapsed = 0;
    var handle = setInterval(function () {
      elapsed += STEP;
      if (elapsed >= GIVE_UP) {
        stopPolling();
        var note = document.getElementById("signin-note");
        var btn = document.getElementById("sendlink");
        if (note) note.textContent = "the link was not confirmed in time. send a new one when you are ready.";
        if (btn) btn.disabled = false;
        return;
      }
      invoke("sign_in_poll", { nonce: nonce }).then(function (ok) {
        if (ok !== true || signInPoll !== handle) return;
        stopPolling();
        renderAccount();
      }, noop);
    }, STEP);
    signInPoll = handle;
  }

  // ---- boot ----

  applyTheme();
  app = document.getElementById("app");
  ui = G.ui;
  app.addEventListener("click", onDialClick);
  takeSectionRequest(false);
  shell();
  // The panel writes the key from its own window: the storage event brings it
  // here while the page is loaded, and a look when the window shows again
  // covers a web view that does not send the event.
  window.addEventListener("storage", function (e) {
    if (e.key === null || e.key === SECTION_KEY) takeSectionRequest(true);
  });
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible") takeSectionRequest(true);
  });
  window.addEventListener("focus", function () {
    takeSectionRequest(true);
  });
  onEvent(EVT.changed, refresh);
  refresh();
})();
