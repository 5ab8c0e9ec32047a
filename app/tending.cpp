/*
 * Carries out the daemon's tending of one tree and the bookkeeping around it. tend_tree takes up
 * trees.json, refuses roots that are system folders or no longer folders, and gets a scan: the
 * kept scan refreshed with the paths note_changes gathered, or a fresh walk. It then plans,
 * re-reads the locks, splits the plan by mode against the held undo record, runs a pass, announces
 * its receipt and proposes what is left. Last it refreshes the conflict counts and the index from
 * the same scan and keeps it. The maps in DaemonContext belong to the daemon thread alone, while
 * the store, the proposals and the status are taken under their guards and shared with the command
 * thread.
 */
#include "app/tending.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <utility>
#include <variant>

#include "app/views.hpp"
#include "core/apply.hpp"
#include "core/clock.hpp"
#include "core/conflicts.hpp"
#include "core/index.hpp"
#include "core/paths.hpp"
#include "core/storage.hpp"
#include "core/text.hpp"
#include "core/undone.hpp"
#include "llm/planning.hpp"

namespace tovik_app_lib::daemon {

namespace {

using tovik_core::AppliedAction;
using tovik_core::engine::PlannedAction;
using tovik_core::files::FolderState;

// Pages get only a signal with a null payload and read the state themselves.
void emit_null(Shell& shell, std::string_view event) { shell.emit(event, Json()); }

// Only moves count, so a receipt of two created folders and three moves reports "moved 3".
std::size_t count_moved(const tovik_core::Receipt& receipt) {
  std::size_t moved = 0;
  for (const auto& action : receipt.actions)
    if (std::holds_alternative<AppliedAction::Moved>(action.value)) ++moved;
  return moved;
}

// The actions MODE carries out now (referring into PLAN) and the ones it
// leaves for the user, both in plan order. A move the user undid is only
// offered again, never carried out by mode.
struct Split {
  tovik_core::apply::ActionRefs now;
  std::vector<PlannedAction> proposed;
};

Split split_by_mode(const tovik_core::engine::Plan& plan, const tovik_core::Tree& tree,
                    const tovik_core::undone::Record& undone) {
  auto kept = tovik_core::undone::hold_back(
      tree.root, tovik_core::apply::select_for_mode(plan, tree.mode), undone);
  // Actions are matched by address, not by value, so two equal actions in the plan are still told
  // apart; this relies on kept.now referring into plan.actions itself.
  std::set<const PlannedAction*> now;
  for (const auto& action : kept.now) now.insert(&action.get());
  Split split{std::move(kept.now), {}};
  for (const PlannedAction& action : plan.actions)
    if (!now.contains(&action)) split.proposed.push_back(action);
  return split;
}

// What the user undid, held for one tending; a record set aside is the
// user's to hear of once.
std::optional<tovik_core::undone::Held> hold_undone(DaemonContext& context) {
  // On failure the caller gets none and falls back to the unheld current record, so tending still
  // goes on.
  auto held = context.undone.hold();
  if (!held) {
    report_failure(context, "tovik",
                   "could not wait for undos in progress before tending: " +
                       error_to_string(held.error()));
    return std::nullopt;
  }
  // A record that was set aside is reported, but the hold is still used.
  if (held->set_aside())
    report_failure(context, "tovik", tovik_core::undone::set_aside_text(*held->set_aside()));
  return std::move(*held);
}

void propose(DaemonContext& context, const tovik_core::Tree& tree,
             std::vector<PlannedAction> actions, const std::string& summary,
             bool notify_user = true) {
  Proposal proposal{
      .id = next_proposal_id(*context.clock),
      .tree_id = tree.id,
      .tree_name = tree.name,
      .root = tree.root,
      .actions = std::move(actions),
      .summary = summary,
      .created_at = now_rfc3339(*context.clock),
  };
  // Dropping the tree's earlier proposal keeps at most one per tree. If the guard cannot be taken,
  // the proposal is lost, but it is still logged and the event still sent.
  if (auto list = context.proposals->lock()) {
    std::erase_if(**list, [&](const Proposal& p) { return p.tree_id == tree.id; });
    (*list)->push_back(std::move(proposal));
  }
  push_activity(context, "proposal", tree.name, summary);

  bool notify = false;
  // The setting is read under the store guard, and the notification is sent after the guard is
  // released; a store that cannot be locked means no notification.
  if (auto store = context.store->lock()) notify = notify_user && (*store)->settings.notify;
  if (notify)
    (void)context.shell->notify(
        "Tovik", summary + " in " + tree.name + ". Open Tovik when you have a moment.");
  emit_null(*context.shell, "tovik://proposal");
}

}  // namespace

std::optional<Instant> later_by(Instant from, std::uint64_t secs) {
  using Rep = Instant::rep;
  // The sum is taken in 128 bits, so neither the multiply nor the add can overflow Rep; anything
  // past Instant::max() gives none, and callers use max() instead.
  const __int128 sum = static_cast<__int128>(from.time_since_epoch().count()) +
                       static_cast<__int128>(secs) * 1'000'000'000;
  if (sum > static_cast<__int128>(Instant::max().time_since_epoch().count())) return std::nullopt;
  return Instant(Instant::duration(static_cast<Rep>(sum)));
}

std::optional<tovik_core::Tree> find_tree(const SharedStore& store, std::string_view id) {
  // A copy is returned, so the store guard is released before the caller uses the tree.
  auto guard = store->lock();
  if (!guard) return std::nullopt;
  const tovik_core::Tree* tree = (*guard)->get(id);
  if (!tree) return std::nullopt;
  return *tree;
}

void suppress_echo(DaemonContext& context, const std::string& tree_id,
                   const std::vector<AppliedAction>& actions, const fs::path& root) {
  // operator[] makes an empty entry the first time a tree's paths are remembered.
  EchoPaths& paths = context.echo[tree_id];
  // If the expiry cannot be represented, the paths never expire by time.
  const Instant expiry = later_by(context.clock->now(), ECHO_SECS).value_or(Instant::max());
  const auto remember = [&](const fs::path& rel) { paths.remember(root / rel, expiry); };
  for (const auto& action : actions) {
    if (const auto* dir = std::get_if<AppliedAction::CreatedDir>(&action.value)) {
      remember(dir->path);
    } else if (const auto* moved = std::get_if<AppliedAction::Moved>(&action.value)) {
      // Both ends of a move are the daemon's own change, so events at either one are not taken for
      // the user's.
      remember(moved->from);
      remember(moved->to);
    } else if (const auto* doc = std::get_if<AppliedAction::WroteDoc>(&action.value)) {
      remember(doc->path);
    }
  }
}

void restart_echo(DaemonContext& context) {
  // Every tree's paths get the same fresh expiry, counted from the end of this turn.
  const Instant expiry = later_by(context.clock->now(), ECHO_SECS).value_or(Instant::max());
  for (auto& [tree_id, paths] : context.echo) paths.restart_turn(expiry);
}

void note_changes(DaemonContext& context, const tovik_core::Tree& tree,
                  const std::vector<tovik_core::gate::Change>& events) {
  const auto kept = context.scans.find(tree.id);
  // Without a kept scan the next tending walks the tree anyway, so there is nothing to note.
  if (kept == context.scans.end()) return;
  auto& changed = kept->second.changed;
  for (const auto& event : events) {
    fs::path rel;
    // When the path is not under the root, rel stays empty and is treated like the root itself.
    if (tovik_core::paths::has_component_prefix(event.path, tree.root))
      rel = tovik_core::paths::strip_component_prefix(event.path, tree.root);
    // The root itself, a path the scan cannot place, or more changes than
    // the tree has entries: a walk will do, and nothing need be kept.
    if (rel.empty() || changed.size() >= kept->second.scan.entries.size()) {
      context.scans.erase(kept);
      return;
    }
    // A file written again and again is one change.
    if (changed.empty() || changed.back() != rel) changed.push_back(std::move(rel));
  }
}

tovik_core::scan::Scan current_scan(DaemonContext& context, const tovik_core::Tree& tree) {
  const auto kept = context.scans.find(tree.id);
  // A different root means the tree was moved, so the kept scan is of the wrong folder; keep_scan
  // later replaces it.
  if (kept == context.scans.end() || kept->second.scan.root != tree.root)
    return tovik_core::scan::scan(tree.root);
  // The entry is erased after the move, so the map never holds a moved-from scan.
  tovik_core::scan::Scan seen = std::move(kept->second.scan);
  tovik_core::scan::refresh(seen, kept->second.changed);
  context.scans.erase(kept);
  return seen;
}

void keep_scan(DaemonContext& context, const tovik_core::Tree& tree, tovik_core::scan::Scan seen) {
  // An unwatched tree gets no change notes, so its scan would go stale; it is not kept.
  if (context.watchers.contains(tree.id)) context.scans[tree.id] = KeptScan{std::move(seen), {}};
}

void tend_tree(DaemonContext& context, const std::string& tree_id) {
  // Taken up first, so the tree read next is as trees.json holds it now.
  take_up_trees(context);
  auto tree = find_tree(context.store, tree_id);
  if (!tree || refuse_system_folder(context, *tree) || refuse_away(context, *tree)) return;
  // One picture of the tree serves the plan, the documents, the conflict
  // count and the index: the pass brings it up to date with what it changed,
  // and the watch with what changed since.
  tovik_core::scan::Scan seen = current_scan(context, *tree);
  const auto plan = tovik_core::plan_scan_auto(seen, tree->preferences, tree->locks, std::nullopt);
  // A judgement may take seconds: a lock made meanwhile holds for the moves.
  take_up_trees(context);
  // If the tree has vanished meanwhile, the locks read before planning stay in force.
  if (auto fresh = find_tree(context.store, tree_id)) tree->locks = std::move(fresh->locks);

  // Held until the pass ends, so no undo puts a file back under its hands.
  const auto undone = hold_undone(context);
  Split split = split_by_mode(plan, *tree, undone ? undone->record() : context.undone.current());
  // The pass updates seen, so the conflict count, the index and the kept scan below describe the
  // tree after the moves.
  const Pass pass = run_pass(*tree, split.now, plan.summary, now_rfc3339(*context.clock), seen);
  // A pass that stopped part-way is still announced with what it did.
  if (pass.error)
    report_failure(context, tree->name, "tend failed for " + tree->name + ": " + *pass.error);
  if (!pass.receipt.actions.empty()) announce_tending(context, *tree, pass.receipt);

  if (!split.proposed.empty()) propose(context, *tree, std::move(split.proposed), plan.summary);

  refresh_conflicts(context, *tree, seen);
  reindex_tree(context, *tree, seen);
  // This comes last because it moves seen away.
  keep_scan(context, *tree, std::move(seen));
}

void propose_afresh(DaemonContext& context, const tovik_core::Tree& tree) {
  // The old proposal goes first, so a folder that is gone or off limits is left with none.
  if (auto list = context.proposals->lock())
    std::erase_if(**list, [&](const Proposal& p) { return p.tree_id == tree.id; });
  // Only the pages are told here; the tree is not noted away, which is left to tend_tree.
  if (tovik_core::files::folder_state(tree.root) != FolderState::Folder ||
      !tovik_core::scan::check_not_system_folder(tree.root))
    return emit_null(*context.shell, "tovik://changed");
  // Walked afresh: the watch has yet to report what the undo moved.
  tovik_core::scan::Scan seen = tovik_core::scan::scan(tree.root);
  const auto plan = tovik_core::plan_scan_auto(seen, tree.preferences, tree.locks, std::nullopt);
  // Nothing is carried out here, so the record is read without holding it.
  Split split = split_by_mode(plan, tree, context.undone.current());
  keep_scan(context, tree, std::move(seen));
  // The user is looking at the panel already: no notification.
  if (!split.proposed.empty())
    return propose(context, tree, std::move(split.proposed), plan.summary, false);
  emit_null(*context.shell, "tovik://changed");
}

namespace {

// The tree's watch stops and its pending tending is dropped.
void stop_tending(DaemonContext& context, const std::string& tree_id) {
  context.watchers.erase(tree_id);
  // The entry itself stays, keeping settle_secs; only the pending wait is cleared.
  if (const auto settle = context.settle.find(tree_id); settle != context.settle.end()) {
    settle->second.deadline.reset();
    settle->second.since.reset();
  }
}

}  // namespace

bool refuse_system_folder(DaemonContext& context, const tovik_core::Tree& tree) {
  const auto allowed = tovik_core::scan::check_not_system_folder(tree.root);
  if (allowed) {
    // Clearing this means a later move back into a system folder is reported again.
    context.off_limits.erase(tree.id);
    return false;
  }
  // A watch there would take one watch per folder of the whole machine and
  // report every other program's files.
  stop_tending(context, tree.id);
  // The kept scan is dropped so a later allowed root starts from a fresh walk.
  context.scans.erase(tree.id);
  const auto known = context.off_limits.find(tree.id);
  // The same root refused again stays quiet; a new root under the same id is logged anew.
  if (known != context.off_limits.end() && known->second == tree.root) return true;
  context.off_limits.insert_or_assign(tree.id, tree.root);
  report_failure(context, tree.name, error_to_string(allowed.error()));
  return true;
}

void note_away(DaemonContext& context, const tovik_core::Tree& tree, FolderState state, bool tell) {
  // A watch of what stands there now would follow a link, or watch nothing.
  stop_tending(context, tree.id);
  const auto known = context.away.find(tree.id);
  // A change of state is news, for example from missing to a link.
  const bool news = known == context.away.end() || known->second != state;
  context.away[tree.id] = state;
  if (!news && !tell) return;
  if (state == FolderState::Link)
    push_activity(context, "error", tree.name, link_refusal(tree.name));
  else
    push_activity(context, "gone", tree.name,
                  "the folder of " + tree.name + " is missing; tovik tends it again once " +
                      tovik_core::text::lossy(tree.root) + " is back");
}

bool refuse_away(DaemonContext& context, const tovik_core::Tree& tree) {
  const FolderState state = tovik_core::files::folder_state(tree.root);
  if (state == FolderState::Folder) return false;
  note_away(context, tree, state, true);
  return true;
}

void report_failure(DaemonContext& context, std::string_view tree, std::string text) {
  spdlog::warn("{}", text);
  push_activity(context, "error", tree, std::move(text));
}

namespace {

Pass carry_out_pass(const tovik_core::Tree& tree, const tovik_core::apply::ActionRefs& actions,
                    std::string summary, std::string at, tovik_core::scan::Scan* seen) {
  // The tree id is set on the receipt so it can be tied back to its tree.
  auto receipt = tovik_core::Receipt::create(tree.root, std::move(summary), std::move(at));
  receipt.tree_id = tree.id;
  // The overload with a scan is used when the caller passed one; it brings that scan up to date
  // with the pass.
  auto done = seen ? tovik_core::apply::run_pass(std::move(receipt), actions, tree.locks,
                                                 tree.linked, *seen)
                   : tovik_core::apply::run_pass(std::move(receipt), actions, tree.locks,
                                                 tree.linked);
  Pass pass{std::move(done.receipt), std::nullopt};
  if (done.error) pass.error = error_to_string(*done.error);
  return pass;
}

}  // namespace

Pass run_pass(const tovik_core::Tree& tree, const tovik_core::apply::ActionRefs& actions,
              std::string summary, std::string at) {
  return carry_out_pass(tree, actions, std::move(summary), std::move(at), nullptr);
}

Pass run_pass(const tovik_core::Tree& tree, const tovik_core::apply::ActionRefs& actions,
              std::string summary, std::string at, tovik_core::scan::Scan& seen) {
  return carry_out_pass(tree, actions, std::move(summary), std::move(at), &seen);
}

void announce_tending(DaemonContext& context, const tovik_core::Tree& tree,
                      const tovik_core::Receipt& receipt) {
  // The paths are shielded even when the receipt cannot be saved, because the files have already
  // moved.
  suppress_echo(context, tree.id, receipt.actions, tree.root);
  const auto unsaved = save_pass_receipt(receipt);
  if (unsaved) spdlog::warn("could not save receipt: {}", *unsaved);
  std::string text =
      receipt.summary + ". moved " + std::to_string(count_moved(receipt)) + ", kept everything";
  // Without its receipt the pass cannot be undone, so it is not offered as such.
  if (unsaved) text += ", but its receipt could not be saved: " + *unsaved;
  push_activity(context, "tended", tree.name, std::move(text));
  // Pages are offered the pass for undo only when its receipt is on disk.
  if (!unsaved) context.shell->emit("tovik://tended", receipt_view(receipt));
  emit_null(*context.shell, "tovik://changed");
}

void push_activity(DaemonContext& context, std::string_view kind, std::string_view tree,
                   std::string text) {
  {
    auto status = context.status->lock();
    // A status that cannot be locked means no entry and no event.
    if (!status) return;
    auto& log = (*status)->activity;
    log.push_back(ActivityEntry{.at = time_of_day(context.clock->utc_now()),
                                .tree = std::string(tree),
                                .kind = std::string(kind),
                                .text = std::move(text)});
    // For example, 81 entries with a limit of 80 erase the single oldest.
    if (log.size() > ACTIVITY_LIMIT)
      log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - ACTIVITY_LIMIT));
  }
  // The event is emitted after the status guard is released.
  emit_null(*context.shell, "tovik://activity");
}

void refresh_conflicts(DaemonContext& context) {
  std::vector<tovik_core::Tree> trees;
  {
    auto store = context.store->lock();
    if (!store) return;
    // The trees are copied, so the store guard is not held while the trees are walked.
    trees = (*store)->trees;
  }
  std::vector<ConflictCount> rows;
  for (const auto& tree : trees) {
    // A link at the root is never followed, a missing folder has none, and
    // the system's own folders are not walked.
    if (context.away.contains(tree.id) || context.off_limits.contains(tree.id)) continue;
    // Taking the kept scan out and putting it back refreshed keeps it for the next look; an
    // unwatched tree is walked each time.
    tovik_core::scan::Scan seen = current_scan(context, tree);
    const std::size_t count = tovik_core::conflicts::find_conflicts(seen).size();
    keep_scan(context, tree, std::move(seen));
    if (count > 0)
      rows.push_back(ConflictCount{.tree_id = tree.id, .tree_name = tree.name, .count = count});
  }
  if (auto status = context.status->lock()) (*status)->conflicts = std::move(rows);
}

void refresh_conflicts(DaemonContext& context, const tovik_core::Tree& tree,
                       const tovik_core::scan::Scan& seen) {
  // The count is taken before any guard, so the scan work runs unlocked.
  const std::size_t count = tovik_core::conflicts::find_conflicts(seen).size();
  std::vector<tovik_core::Tree> trees;
  {
    auto store = context.store->lock();
    if (!store) return;
    trees = (*store)->trees;
  }
  // The store guard is released before this one is taken, so the two are never held together.
  auto status = context.status->lock();
  if (!status) return;
  // The rows stay in store order and carry the trees' names as they are now.
  std::vector<ConflictCount> rows;
  for (const auto& listed : trees) {
    std::size_t listed_count = 0;
    if (listed.id == tree.id) {
      listed_count = count;
    } else {
      // If a tree has more than one row, the last matching row wins.
      for (const auto& row : (*status)->conflicts)
        if (row.tree_id == listed.id) listed_count = row.count;
    }
    // Trees with no conflicts get no row, and a tree removed from the store loses its row.
    if (listed_count > 0)
      rows.push_back(
          ConflictCount{.tree_id = listed.id, .tree_name = listed.name, .count = listed_count});
  }
  (*status)->conflicts = std::move(rows);
}

void reindex_tree(DaemonContext& context, const tovik_core::Tree& tree,
                  const tovik_core::scan::Scan& seen) {
  // The index is opened afresh on each call.
  auto index = tovik_core::index::Index::open();
  if (!index)
    return report_failure(context, tree.name,
                          "could not open the index: " + error_to_string(index.error()));
  if (const auto done = index->reindex_tree(tree.id, seen, tree.locks); !done)
    report_failure(context, tree.name,
                   "index update for " + tree.id + " skipped: " + error_to_string(done.error()));
}

std::string now_rfc3339(Clock& clock) { return tovik_core::clock::format_rfc3339(clock.utc_now()); }

std::string time_of_day(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // The time since the last day boundary of system_clock is the time of day in UTC; for example
  // 13:05:09.4 becomes "13:05:09", with the seconds truncated.
  const auto since_midnight = at - floor<days>(at);
  const hh_mm_ss<system_clock::duration> hms{since_midnight};
  // Sixteen bytes hold the eight characters and the terminator.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buffer;
}

std::string next_proposal_id(Clock& clock) {
  // The counter is shared by every caller and is atomic, so two ids made in the same nanosecond
  // still differ in their last part.
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t value = counter.fetch_add(1);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         clock.utc_now().time_since_epoch())
                         .count();
  return "p-" + std::to_string(nanos) + "-" + std::to_string(value);
}

std::optional<std::string> save_pass_receipt(const tovik_core::Receipt& receipt) {
  // The error's text is returned, and logging is left to the caller.
  const auto saved = tovik_core::storage::save_receipt(receipt);
  if (saved) return std::nullopt;
  return error_to_string(saved.error());
}

}  // namespace tovik_app_lib::daemon
