// The one place where the pages touch the desktop shell. Opened without the
// shell (straight from disk, in a browser), the pages run on sample data.
(function () {
  "use strict";

  var shell = window.tovikShell || {};
  var request = typeof shell.invoke === "function" ? shell.invoke : null;
  var listen = typeof shell.listen === "function" ? shell.listen : null;
  var demo = request === null;

  var EVT = {
    changed: "tovik://changed",
    proposal: "tovik://proposal",
    tended: "tovik://tended",
    undone: "tovik://undone",
    activity: "tovik://activity",
  };

  var MODE_LABEL = {
    "ask-first": "ask first",
    "auto-tidy": "auto-tidy",
    "free-rein": "free rein",
  };

  var POLICY_LABEL = {
    "all-locked": "all locked",
    "all-unlocked": "all unlocked",
    "auto-configure": "auto-configure",
  };

  function own(table, key) {
    return Object.prototype.hasOwnProperty.call(table, key);
  }

  // Without a request facility this throws at the call, so pickFolder and
  // openPath fail in demo mode rather than pretend to have opened something.
  function shellRequest(cmd, args) {
    return request.call(shell, cmd, args);
  }

  function invoke(cmd, args) {
    if (demo) return Promise.resolve(demoInvoke(cmd, args));
    return shellRequest(cmd, args);
  }

  function onEvent(name, handler) {
    if (listen === null) {
      return Promise.resolve(function () {});
    }
    return listen.call(shell, name, handler);
  }

  function pickFolder(title) {
    return Promise.resolve()
      .then(function () {
        return shellRequest("plugin:dialog|open", {
          options: { directory: true, multiple: false, title: title || "Choose a folder" },
        });
      })
      .then(function (chosen) {
        return chosen ? chosen : null;
      });
  }

  // Adopts (CMD "adopt_tree") or creates ("create_tree") the tree at PATH
  // with the lock policy new trees start with. The settings are read as the
  // command goes out, so a default saved a moment ago counts.
  function addTree(cmd, path) {
    return invoke("get_settings").then(function (settings) {
      return invoke(cmd, { path: path, policy: settings.default_lock_policy });
    });
  }

  function openPath(path) {
    return shellRequest("plugin:opener|open_path", { path: path });
  }

  var darkQuery = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;

  function applyTheme() {
    var dark = darkQuery !== null && darkQuery.matches;
    document.body.classList.toggle("theme-dark", dark);
  }

  if (darkQuery !== null) {
    if (typeof darkQuery.addEventListener === "function") darkQuery.addEventListener("change", applyTheme);
    else if (typeof darkQuery.addListener === "function") darkQuery.addListener(applyTheme);
  }

  function settleLabel(secs) {
    if (secs >= 3600 && secs % 3600 === 0) return String(secs / 3600) + " hr";
    if (secs % 60 === 0) return String(secs / 60) + " min";
    return String(secs) + " s";
  }

  var ENTITIES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

  function esc(s) {
    if (s === null || s === undefined) return "";
    return String(s).replace(/[&<>"']/g, function (c) {
      return ENTITIES[c];
    });
  }

  // ---- demo mode: fixed sample data in the shapes of the program's views ----

  function meetingMove(note) {
    return { op: "move", summary: note + " into meetings/", reason: "a meeting file", confidence: "high" };
  }

  var SAMPLE_OVERVIEW = {
    trees: [
      {
        id: "t1",
        name: "notebook",
        root: "~/Documents/notebook",
        mode: "ask-first",
        lock_policy: "all-unlocked",
        settle_secs: 600,
        locked_count: 0,
        locked_paths: [],
        preferences: ["keep meeting notes in meetings"],
        linked: [],
        meeting_source: {
          enabled: true,
          kind: "folder",
          kind_label: "folder",
          location: "~/Documents/meeting-exports",
          dir: "~/Documents/meeting-exports",
          vault: null,
          subdir: null,
        },
      },
      {
        id: "t2",
        name: "K-12 AI Class",
        root: "~/Teaching/k12-ai-class",
        mode: "auto-tidy",
        lock_policy: "auto-configure",
        settle_secs: 1800,
        locked_count: 1,
        locked_paths: ["code"],
        preferences: ["organize by deliverable"],
        linked: [
          { id: "r1", label: "syllabus", kind: "url", location: "https://example.com/k12-ai/syllabus" },
          { id: "r2", label: "lesson-repo", kind: "repo", location: "https://example.com/k12-ai/lesson-repo.git" },
        ],
      },
      {
        id: "t3",
        name: "podcast",
        root: "~/Media/podcast",
        mode: "free-rein",
        lock_policy: "all-unlocked",
        settle_secs: 600,
        locked_count: 0,
        locked_paths: [],
        preferences: [],
        linked: [],
      },
    ],
    settings: {
      default_mode: "auto-tidy",
      default_lock_policy: "all-unlocked",
      default_settle_secs: 600,
      notify: true,
    },
    proposals: [
      {
        id: "demo-1",
        tree_id: "t1",
        tree_name: "notebook",
        summary: "gathering 3 files into 1 folder",
        actions: [
          { op: "create-dir", summary: "new folder meetings", reason: "3 meeting files piled up", confidence: "high" },
          meetingMove("2026-06-02_kickoff.md"),
          meetingMove("2026-06-09_standup.md"),
          meetingMove("2026-06-16_review.md"),
        ],
        created_at: "",
      },
    ],
    conflicts: [{ tree_id: "t1", tree_name: "notebook", count: 1 }],
    tending: true,
    recent: [
      {
        id: "demo-r2",
        tree_id: "t3",
        tree_name: "podcast",
        // Ages as a user opening the sample sees them.
        at: new Date(Date.now() - 19 * 60000).toISOString(),
        text: "moved 2 files into episodes",
        undo: "",
        outcome: "",
      },
      {
        id: "demo-r1",
        tree_id: "t1",
        tree_name: "notebook",
        at: new Date(Date.now() - (2 * 60 + 20) * 60000).toISOString(),
        text: "moved 3 files into meetings and brought AGENTS.md current",
        undo: "undone",
        outcome: "put back 3 files; AGENTS.md stays",
      },
    ],
    older: true,
    nothing_deleted: true,
  };

  // The changes before the recent ones, newest first, a day apart: more than
  // one page of them.
  var SAMPLE_OLDER = (function () {
    var places = [
      ["t1", "notebook", "moved 2 files into meetings"],
      ["t2", "K-12 AI Class", "brought AGENTS.md current"],
      ["t3", "podcast", "moved 4 files into episodes and made one folder"],
      ["t1", "notebook", "filed archive/2026-05-12 standup.md"],
    ];
    var out = [];
    for (var i = 0; i < 26; i++) {
      var place = places[i % places.length];
      out.push({
        id: "demo-o" + (i + 1),
        tree_id: place[0],
        tree_name: place[1],
        at: new Date(Date.now() - (i + 1) * 86400000).toISOString(),
        text: place[2],
        undo: i === 4 ? "undone" : "",
        outcome: i === 4 ? "put back 2 files" : "",
      });
    }
    return out;
  })();

  function node(rel, depth, locked, lockedHere) {
    return { rel: rel, name: rel.split("/").pop(), depth: depth, locked: locked, locked_here: lockedHere };
  }

  var SAMPLE_NODES = {
    t1: [node("drafts", 1, false, false), node("media", 1, false, false)],
    t2: [
      node("code", 1, true, true),
      node("code/src", 2, true, false),
      node("lessons", 1, false, false),
      node("reference", 1, false, false),
    ],
    t3: [node("episodes", 1, false, false)],
  };

  var SAMPLE_STATUS = {
    tending: true,
    trees: [
      { id: "t1", name: "notebook", mode: "ask-first", settling: true, remaining_secs: 312, locked_count: 0 },
      { id: "t2", name: "K-12 AI Class", mode: "auto-tidy", settling: false, remaining_secs: null, locked_count: 1 },
      { id: "t3", name: "podcast", mode: "free-rein", settling: false, remaining_secs: null, locked_count: 0 },
    ],
    activity: [
      { at: "13:54:40", tree: "podcast", kind: "gate", text: "only ignored or locked changes" },
      { at: "13:55:02", tree: "notebook", kind: "tended", text: "gathered 3 files into meetings. moved 3, kept everything" },
      { at: "13:58:17", tree: "notebook", kind: "new", text: "2026-06-23_planning.md" },
      { at: "13:58:18", tree: "notebook", kind: "settle", text: "worth tending. tend in ~600s once it stays quiet" },
    ],
  };

  var SAMPLE_BRIEF = [
    "notebook",
    "A shared notebook for the team's weekly meetings and the plans that come out of them.",
    "Recent briefs:\n  - spring plan (2026-06-12)\n  - budget review (2026-06-05)",
    "Recent meetings:\n  - review (2026-06-16)\n  - standup (2026-06-09)\n  - kickoff (2026-06-02)",
    "Linked:\n  - team wiki (url): https://example.com/team/wiki",
  ].join("\n\n");

  var SAMPLE_CONFLICT = {
    copy: "meetings/standup 2.md",
    base: "meetings/standup.md",
    base_exists: true,
    kind: "a numbered duplicate",
    copy_text: "# standup\n\n- ship the spring plan\n- book the room for friday\n",
    base_text: "# standup\n\n- ship the spring plan\n",
    copy_note: null,
    base_note: null,
  };

  // A fresh copy per answer, so a page that changes what it got cannot
  // change what the next call answers.
  function copy(value) {
    return JSON.parse(JSON.stringify(value));
  }

  function argOf(args, key) {
    return args !== null && typeof args === "object" ? args[key] : undefined;
  }

  function demoInvoke(cmd, args) {
    var id = argOf(args, "id");
    switch (cmd) {
      case "get_overview":
        return copy(SAMPLE_OVERVIEW);
      case "get_changes": {
        // The sample's older changes stand after the three recent places.
        var from = Math.max(0, (Number(argOf(args, "offset")) || 0) - 3);
        var limit = Number(argOf(args, "limit")) || 20;
        return { changes: copy(SAMPLE_OLDER.slice(from, from + limit)), more: from + limit < SAMPLE_OLDER.length };
      }
      case "get_settings":
        return copy(SAMPLE_OVERVIEW.settings);
      case "list_tree_nodes":
        return typeof id === "string" && own(SAMPLE_NODES, id) ? copy(SAMPLE_NODES[id]) : [];
      case "code_check_path":
        return null;
      case "daemon_status":
        return copy(SAMPLE_STATUS);
      case "session_status":
        return false;
      case "account_status":
        return { state: "signed-out", account: null };
      case "catch_up":
        return { tree_name: "notebook", text: SAMPLE_BRIEF };
      case "sign_in_start":
        return { nonce: "demo-nonce", link: null };
      case "sign_in_poll":
        return false;
      case "search_all": {
        var query = argOf(args, "query");
        if (typeof query !== "string" || query === "") return [];
        return [
          {
            tree_id: "demo-1",
            tree_name: "K-12 AI class",
            rel_path: "briefs/spring-plan.md",
            snippet: "we set the [budget] and the timeline",
          },
        ];
      }
      case "launch_at_login_get":
        return false;
      case "tend_preview":
        return {
          tree_id: id === undefined ? null : id,
          summary: "the tree looks settled",
          actions: [],
          doc_writes: [],
          is_empty: true,
        };
      case "fetch_meetings":
        return 0;
      case "list_conflicts":
        return id === "t1" ? [copy(SAMPLE_CONFLICT)] : [];
      default:
        return null;
    }
  }

  window.invoke = invoke;
  window.onEvent = onEvent;
  window.pickFolder = pickFolder;
  window.openPath = openPath;
  window.EVT = EVT;
  window.MODE_LABEL = MODE_LABEL;
  window.POLICY_LABEL = POLICY_LABEL;
  window.applyTheme = applyTheme;
  window.settleLabel = settleLabel;
  window.esc = esc;
  (window.G || (window.G = {})).addTree = addTree;
})();
