// What the daemon does once it has decided to tend a tree, and the state of
// the daemon thread that it works on: planning and acting by mode, receipts,
// proposals, the activity log, desktop notifications, and keeping the
// conflict counts and the search index current.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command.hpp"
#include "app/daemon.hpp"
#include "app/echo.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/apply.hpp"
#include "core/channel.hpp"
#include "core/files.hpp"
#include "core/gate.hpp"
#include "core/receipt.hpp"
#include "core/scan.hpp"
#include "core/types.hpp"
#include "core/undone.hpp"
#include "core/watch.hpp"

namespace tovik_app_lib::daemon {

namespace fs = std::filesystem;

using Instant = std::chrono::steady_clock::time_point;

// How long a path the daemon changed itself is not taken for a user's change.
inline constexpr std::uint64_t ECHO_SECS = 12;
// The activity log keeps this many entries, the newest.
inline constexpr std::size_t ACTIVITY_LIMIT = 80;

// One tree's wait for its changes to stay quiet.
struct SettleState {
  std::optional<Instant> deadline;  // present while the tree settles
  std::optional<Instant> since;     // when its settling began, while it settles
  std::uint64_t settle_secs = 0;    // the tree's settle time at the last reload
};

// The last scan of a watched tree, kept between its tendings, and the
// tree-relative paths its watch has reported since: the next tending looks
// at those again instead of walking the whole tree.
struct KeptScan {
  tovik_core::scan::Scan scan;
  std::vector<fs::path> changed;
};

// Everything the daemon thread owns; nothing else touches it.
struct DaemonContext {
  std::shared_ptr<Shell> shell;
  std::shared_ptr<Clock> clock;
  tovik_core::channel::Sender<tovik_core::watch::WatchEvent> watch_tx;
  SharedStore store;
  SharedProposals proposals;
  SharedSwitch tending;
  SharedStatus status;
  std::map<std::string, tovik_core::watch::Watch> watchers;
  std::map<std::string, SettleState> settle;
  std::map<std::string, EchoPaths> echo;  // paths the daemon changed, by tree
  std::map<std::string, Instant> snoozed;
  std::map<std::string, KeptScan> scans;  // only of trees whose watch runs
  // The trees whose folder is gone or is a link now, with what stands at
  // their root: unwatched, and looked at again every turn.
  std::map<std::string, tovik_core::files::FolderState> away;
  // The trees at "/" or a system folder, with that root: never watched,
  // indexed or tended, and their refusal logged once.
  std::map<std::string, fs::path> off_limits;
  bool indexed_once = false;
  // What the user undid, so tending by mode leaves it undone.
  tovik_core::undone::Reader undone;
  // The inbox, for the watch of trees.json to send StoreChanged into; the
  // watch starts once the state directory exists.
  std::optional<tovik_core::channel::Sender<DaemonMsg>> inbox;
  std::optional<tovik_core::watch::Watch> store_watch;
  // Locks the lock policy added that could not be saved, by tree: they hold
  // for this run whatever trees.json says, and go with the next save that
  // works.
  std::map<std::string, std::vector<fs::path>> unsaved_locks;
};

// FROM plus SECS seconds; none when the clock cannot hold it.
std::optional<Instant> later_by(Instant from, std::uint64_t secs);

// A copy of the stored tree with ID; none when absent or the store is poisoned.
std::optional<tovik_core::Tree> find_tree(const SharedStore& store, std::string_view id);

// Remembers every path the receipt's actions touched, joined to ROOT, as the
// daemon's own for the next 12 seconds.
void suppress_echo(DaemonContext& context, const std::string& tree_id,
                   const std::vector<tovik_core::AppliedAction>& actions, const fs::path& root);

// Starts the 12 seconds of the paths changed during this turn afresh as it
// ends: their events wait in the inbox until the next turn, and a long turn
// (a slow judgement, a large rescan) must not use the time up before they
// are read.
void restart_echo(DaemonContext& context);

// Makes the running store hold the trees trees.json holds now, so what
// another program saved (an agent's lock) counts from here on; a file that
// is missing or cannot be read leaves the store as it is. When trees came,
// went, moved or got another settle time the daemon reloads, and when
// anything changed the pages are told.
void take_up_trees(DaemonContext& context);

// Notes the paths of the tree's file events for its kept scan, if it has
// one; the daemon's own changes count too, since its echo is not news to
// the gate but is to the scan.
void note_changes(DaemonContext& context, const tovik_core::Tree& tree,
                  const std::vector<tovik_core::gate::Change>& events);

// The tree as it is now: its kept scan brought up to date with the paths
// reported since (taken out of the context), or a fresh walk.
tovik_core::scan::Scan current_scan(DaemonContext& context, const tovik_core::Tree& tree);
// Keeps SEEN, a scan of the tree as it is now, for the next look at it,
// while the tree's watch reports its changes.
void keep_scan(DaemonContext& context, const tovik_core::Tree& tree, tovik_core::scan::Scan seen);

// Plans the tree and acts on the plan by its mode; every failure is
// reported.
void tend_tree(DaemonContext& context, const std::string& tree_id);

// Plans the tree as it is now and makes what its mode leaves to the user
// its proposal, in place of one planned before (none when nothing is left);
// nothing is carried out. After an undo, so that approving never moves
// what the undo just put back.
void propose_afresh(DaemonContext& context, const tovik_core::Tree& tree);

// Notes that the tree's folder is not there (STATE is not a folder): its
// watcher stops, its deadline goes, and the activity log says so when this
// is news or TELL is set.
void note_away(DaemonContext& context, const tovik_core::Tree& tree,
               tovik_core::files::FolderState state, bool tell);

// Whether the tree's root is "/" or a system folder; if so the tree is not
// watched or tended, and the first refusal at that root is logged.
bool refuse_system_folder(DaemonContext& context, const tovik_core::Tree& tree);

// Whether the tree's folder is gone or is a link now; if so the tree is
// noted away and the log tells why nothing is done.
bool refuse_away(DaemonContext& context, const tovik_core::Tree& tree);

// A failure the user must hear of: logged, and written to the activity log
// as an "error" entry of TREE with the same text.
void report_failure(DaemonContext& context, std::string_view tree, std::string text);

// One pass over TREE: ACTIONS, then its agent documents, each change entered
// in the receipt as it happens. Nothing moves unless the receipts folder can
// take the receipt, and a pass that stops part-way keeps what it did, so
// every change can be undone. The error, if any, comes back beside it.
struct Pass {
  tovik_core::Receipt receipt;
  std::optional<std::string> error;
};
Pass run_pass(const tovik_core::Tree& tree, const tovik_core::apply::ActionRefs& actions,
              std::string summary, std::string at);
// The same from SEEN, the scan the actions were planned from, which serves
// the documents and afterwards describes the tree as the pass left it.
Pass run_pass(const tovik_core::Tree& tree, const tovik_core::apply::ActionRefs& actions,
              std::string summary, std::string at, tovik_core::scan::Scan& seen);

// Tells of a tending pass that changed the tree: saves its receipt, shields
// its paths from the daemon's own events, logs it, and offers it for undo
// only when its receipt was saved.
void announce_tending(DaemonContext& context, const tovik_core::Tree& tree,
                      const tovik_core::Receipt& receipt);

// Appends one entry to the activity log (keeping the newest 80) and tells the
// windows.
void push_activity(DaemonContext& context, std::string_view kind, std::string_view tree,
                   std::string text);

// Recounts the sync-conflict copies of every tree.
void refresh_conflicts(DaemonContext& context);
// Recounts those of TREE alone, from SEEN, a scan of it as it is now; the
// other trees' counts stay as they were.
void refresh_conflicts(DaemonContext& context, const tovik_core::Tree& tree,
                       const tovik_core::scan::Scan& seen);

// Brings the tree's rows of the search index up to date from SEEN, a scan
// of the tree's root as it is now; failures are reported.
void reindex_tree(DaemonContext& context, const tovik_core::Tree& tree,
                  const tovik_core::scan::Scan& seen);

// The clock's UTC time as RFC 3339 text, or "unknown".
std::string now_rfc3339(Clock& clock);

// "HH:MM:SS" of AT in UTC.
std::string time_of_day(std::chrono::system_clock::time_point at);

// "p-{unix nanos}-{counter}", unique within the process.
std::string next_proposal_id(Clock& clock);

// Saves a pass's receipt; on failure gives the error's text (each caller
// decides whether that is worth a log line).
std::optional<std::string> save_pass_receipt(const tovik_core::Receipt& receipt);

}  // namespace tovik_app_lib::daemon
