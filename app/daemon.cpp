#include "app/daemon.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "app/tending.hpp"
#include "app/views.hpp"
#include "core/apply.hpp"
#include "core/gate.hpp"
#include "core/history.hpp"
#include "core/index.hpp"
#include "core/paths.hpp"
#include "core/policy.hpp"
#include "core/storage.hpp"
#include "core/text.hpp"
#include "core/undone.hpp"

namespace tovik_app_lib::daemon {

namespace {

using tovik_core::channel::Receiver;
using tovik_core::channel::RecvError;
using tovik_core::channel::Sender;
using tovik_core::files::FolderState;
using tovik_core::gate::Change;
using tovik_core::watch::ChangeKind;
using tovik_core::watch::WatchEvent;

class SystemClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point utc_now() override {
    return std::chrono::system_clock::now();
  }
};

// The longest wait for a message while some tree's folder is away: a folder
// that appears at its root again is watched within this time.
constexpr std::chrono::seconds AWAY_WAIT{1};

// What the loop needs besides the context: how long to wait while settling,
// the hook after each turn, and the flag stop() raises.
struct LoopSettings {
  std::chrono::milliseconds settling_wait;
  std::function<void()> after_turn;
  const std::atomic<bool>* stopping;
};

void emit_changed_event(DaemonContext& context) { context.shell->emit("tovik://changed", Json()); }

bool snoozed(const DaemonContext& context, const std::string& tree_id, Instant now) {
  const auto found = context.snoozed.find(tree_id);
  return found != context.snoozed.end() && now < found->second;
}

std::string_view kind_word(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Created:
      return "new";
    case ChangeKind::Modified:
      return "edit";
    case ChangeKind::Renamed:
      return "move";
    case ChangeKind::Removed:
      return "gone";
  }
  return "edit";
}

// Removes the events at or under a path the daemon changed itself.
void drop_echo_paths(std::vector<Change>& events, const EchoPaths& remembered) {
  std::erase_if(events, [&](const Change& event) { return remembered.covers(event.path); });
}

// The tree is worth tending once it stays quiet for its settle time, which
// starts again from NOW.
void start_settling(DaemonContext& context, const tovik_core::Tree& tree, Instant now) {
  const auto state = context.settle.find(tree.id);
  if (!context.tending->load() || snoozed(context, tree.id, now) || state == context.settle.end())
    return;
  // A settle time beyond the clock's range can never pass: such a tree is
  // left resting rather than settling for ever.
  const auto deadline = later_by(now, state->second.settle_secs);
  if (!deadline) return;
  state->second.deadline = *deadline;
  state->second.since = now;
  push_activity(context, "settle", tree.name,
                "worth tending. tend in ~" + std::to_string(state->second.settle_secs) +
                    "s once it stays quiet");
}

// Starts watching the tree; a failure is reported, and a later reload tries
// again.
void start_watch(DaemonContext& context, const tovik_core::Tree& tree) {
  if (refuse_system_folder(context, tree)) return;
  // What changed while no watch ran was never reported.
  context.scans.erase(tree.id);
  auto watch = tovik_core::watch::watch_into(tree.root, tree.id, context.watch_tx);
  if (watch)
    context.watchers.insert_or_assign(tree.id, std::move(*watch));
  else
    report_failure(context, tree.name,
                   "could not watch " + tree.name + ": " + error_to_string(watch.error()));
}

// A tree whose folder went away is watched again once a folder stands at
// its root; the log tells when a link takes the place of what was missing.
void watch_returned(DaemonContext& context) {
  for (auto it = context.away.begin(); it != context.away.end();) {
    const auto tree = find_tree(context.store, it->first);
    const FolderState state =
        tree ? tovik_core::files::folder_state(tree->root) : FolderState::Missing;
    if (tree && state != FolderState::Folder && state != it->second)
      note_away(context, *tree, state, false);
    if (!tree || state == FolderState::Folder) {
      it = context.away.erase(it);
      if (!tree) continue;
      start_watch(context, *tree);
      // A folder that comes back (restored, renamed back) may bring files
      // no event will ever report.
      start_settling(context, *tree, context.clock->now());
    } else {
      ++it;
    }
  }
}

// Clears every deadline at or before NOW and gives those trees.
std::vector<std::string> take_due_deadlines(std::map<std::string, SettleState>& settle,
                                            Instant now) {
  std::vector<std::string> due;
  for (auto& [id, state] : settle) {
    if (!state.deadline || *state.deadline > now) continue;
    state.deadline.reset();
    state.since.reset();
    due.push_back(id);
  }
  return due;
}

// Adds the locks the tree's policy wants for paths that just arrived, and
// saves them onto the trees on disk so nothing another program saved is lost.
void lock_incoming_paths(DaemonContext& context, const std::string& tree_id,
                         const std::vector<fs::path>& rels) {
  auto store = context.store->lock();
  if (!store) return;
  tovik_core::Tree* held = (*store)->get_mut(tree_id);
  if (!held) return;
  tovik_core::Locks before = held->locks;
  if (!tovik_core::policy::lock_incoming(*held, rels)) return;
  std::vector<fs::path> added;
  for (const auto& rel : held->locks.relative)
    if (!before.relative.contains(rel)) added.push_back(rel);
  auto& unsaved = context.unsaved_locks[tree_id];
  const auto saved = (*store)->update(
      [&](tovik_core::Store& on_disk) -> tovik_core::Result<void> {
        if (tovik_core::Tree* tree = on_disk.get_mut(tree_id)) {
          tovik_core::policy::lock_incoming(*tree, rels);
          tree->locks.relative.insert(unsaved.begin(), unsaved.end());
        }
        return {};
      },
      tovik_core::Unreadable::UseHeld);
  if (saved) {
    context.unsaved_locks.erase(tree_id);
    return;
  }
  // Not saved: the locks hold for this run all the same, so the new paths
  // are not tended, and a later look at trees.json does not drop them.
  unsaved.insert(unsaved.end(), added.begin(), added.end());
  if (tovik_core::Tree* tree = (*store)->get_mut(tree_id))
    tree->locks.relative.insert(added.begin(), added.end());
}

void handle_file_events(DaemonContext& context, const std::string& tree_id,
                        std::vector<Change> events, const std::atomic<bool>& stopping) {
  auto tree = find_tree(context.store, tree_id);
  // Events of a tree noted away come from the watch it had before.
  if (!tree || context.away.contains(tree_id)) return;
  const FolderState folder = tovik_core::files::folder_state(tree->root);
  if (folder != FolderState::Folder) return note_away(context, *tree, folder, false);
  note_changes(context, *tree, events);
  // The root left and a folder stands there again: the old watch went with
  // the one that left.
  const auto root_left = [&](const Change& event) {
    return (event.kind == ChangeKind::Removed || event.kind == ChangeKind::Renamed) &&
           tovik_core::paths::components_equal(event.path, tree->root);
  };
  if (std::erase_if(events, root_left) > 0) {
    context.watchers.erase(tree_id);
    start_watch(context, *tree);
  }

  const Instant now = context.clock->now();
  if (auto echo = context.echo.find(tree_id); echo != context.echo.end()) {
    echo->second.forget_expired(now);
    drop_echo_paths(events, echo->second);
  }
  if (events.empty()) return;

  const auto under_root = [&](const Change& event) {
    return tovik_core::paths::has_component_prefix(event.path, tree->root);
  };
  for (const Change& event : events) {
    if (stopping.load()) return;
    if (!under_root(event)) continue;
    push_activity(context, kind_word(event.kind), tree->name,
                  tovik_core::text::lossy(
                      tovik_core::paths::strip_component_prefix(event.path, tree->root)));
  }

  if (tree->lock_policy != tovik_core::LockPolicy::AllUnlocked) {
    std::vector<fs::path> incoming;
    for (const Change& event : events)
      if ((event.kind == ChangeKind::Created || event.kind == ChangeKind::Renamed) &&
          under_root(event))
        incoming.push_back(tovik_core::paths::strip_component_prefix(event.path, tree->root));
    if (!incoming.empty()) {
      lock_incoming_paths(context, tree_id, incoming);
      if (auto fresh = find_tree(context.store, tree_id)) tree = std::move(fresh);
    }
  }

  const auto verdict = tovik_core::gate::gate(tree->root, tree->locks, events);
  if (!verdict.worth) {
    push_activity(context, "gate", tree->name, verdict.reason);
    return;
  }
  start_settling(context, *tree, now);
}

void apply_proposal(DaemonContext& context, const std::string& proposal_id) {
  std::optional<Proposal> proposal;
  {
    auto list = context.proposals->lock();
    if (!list) return;
    const auto found = std::find_if((*list)->begin(), (*list)->end(),
                                    [&](const Proposal& p) { return p.id == proposal_id; });
    if (found == (*list)->end()) return;
    proposal = std::move(*found);
    (*list)->erase(found);
  }
  // A lock another program made since the proposal holds for its moves.
  take_up_trees(context);
  const auto tree = find_tree(context.store, proposal->tree_id);
  // The proposal has left the list either way, and the pages must see that.
  if (!tree || refuse_system_folder(context, *tree) || refuse_away(context, *tree))
    return emit_changed_event(context);

  tovik_core::apply::ActionRefs actions(proposal->actions.begin(), proposal->actions.end());
  const Pass pass =
      run_pass(*tree, actions, proposal->summary, now_rfc3339(*context.clock));
  if (pass.error) report_failure(context, tree->name, "could not apply proposal: " + *pass.error);
  if (!pass.receipt.actions.empty()) {
    suppress_echo(context, tree->id, pass.receipt.actions, tree->root);
    std::string text = "you approved it: tovik " + tovik_core::history::describe(pass.receipt);
    // A pass whose receipt is not on disk cannot be undone: it is not offered.
    if (const auto unsaved = save_pass_receipt(pass.receipt)) {
      text += ", but its receipt could not be saved: " + *unsaved;
    } else {
      context.shell->emit("tovik://tended", receipt_view(pass.receipt));
    }
    push_activity(context, "approved", tree->name, std::move(text));
  }
  emit_changed_event(context);
}

void snooze_proposal(DaemonContext& context, const msg::SnoozeProposal& snooze) {
  std::optional<std::string> tree_id;
  if (auto list = context.proposals->lock()) {
    for (const Proposal& p : **list)
      if (p.id == snooze.proposal_id) {
        tree_id = p.tree_id;
        break;
      }
    std::erase_if(**list, [&](const Proposal& p) { return p.id == snooze.proposal_id; });
  }
  if (tree_id) {
    constexpr std::uint64_t kMaxSecs = 86'400;
    const std::uint64_t secs =
        snooze.minutes > kMaxSecs / 60 ? kMaxSecs : std::min(snooze.minutes * 60, kMaxSecs);
    if (const auto until = later_by(context.clock->now(), secs)) context.snoozed[*tree_id] = *until;
  }
  emit_changed_event(context);
}

void dismiss_proposal(DaemonContext& context, const std::string& proposal_id) {
  if (auto list = context.proposals->lock())
    std::erase_if(**list, [&](const Proposal& p) { return p.id == proposal_id; });
  emit_changed_event(context);
}

// The receipt an undo names: by id, or the newest of the folder.
tovik_core::Result<std::optional<tovik_core::Receipt>> receipt_to_undo(const msg::Undo& undo) {
  if (undo.receipt_id) return tovik_core::storage::load_receipt(*undo.receipt_id);
  return tovik_core::storage::latest_receipt_for(undo.folder.value_or(fs::path()));
}

// Remembers how the undo of RECEIPT_ID went, for the panel, and tells the
// pages.
void tell_undone(DaemonContext& context, const std::string& receipt_id, bool done,
                 std::string text) {
  UndoOutcome outcome{.receipt_id = receipt_id, .done = done, .text = std::move(text)};
  Json payload = undo_outcome_view(outcome);
  if (auto status = context.status->lock()) {
    auto& undos = (*status)->undos;
    std::erase_if(undos, [&](const UndoOutcome& o) { return o.receipt_id == receipt_id; });
    undos.push_back(std::move(outcome));
    if (undos.size() > ACTIVITY_LIMIT) undos.erase(undos.begin());
    ++(*status)->undos_handled;
  }
  context.shell->emit("tovik://undone", std::move(payload));
  emit_changed_event(context);
}

void undo_receipt(DaemonContext& context, const msg::Undo& undo) {
  const std::string asked = undo.receipt_id.value_or("");
  auto found = receipt_to_undo(undo);
  if (!found || !*found) {
    std::string text = found ? "there is nothing to undo in " +
                                   tovik_core::text::lossy(undo.folder.value_or(fs::path()))
                             : "could not undo " + asked + ": " + error_to_string(found.error());
    if (!found) report_failure(context, "", text);
    return tell_undone(context, asked, false, std::move(text));
  }
  const tovik_core::Receipt& receipt = **found;
  const auto tree = receipt.tree_id ? find_tree(context.store, *receipt.tree_id) : std::nullopt;
  const std::string name = tree ? tree->name : display_path(receipt.root);
  // A folder swapped for a link is left alone by undo as by tending.
  if (tovik_core::files::folder_state(receipt.root) == FolderState::Link) {
    std::string text = link_refusal(name);
    push_activity(context, "error", name, text);
    return tell_undone(context, receipt.id, false, std::move(text));
  }
  // Met before anything moves back, so the undo's own events are not news.
  if (receipt.tree_id) suppress_echo(context, *receipt.tree_id, receipt.actions, receipt.root);
  // What the user undid stays undone: no tending by mode moves it again.
  auto undone = tovik_core::undone::undo_and_remember(receipt, now_rfc3339(*context.clock));
  if (!undone) {
    std::string text = "could not undo " + receipt.id + ": " + error_to_string(undone.error());
    report_failure(context, name, text);
    return tell_undone(context, receipt.id, false, std::move(text));
  }
  if (undone->noted.set_aside)
    report_failure(context, "tovik", tovik_core::undone::set_aside_text(*undone->noted.set_aside));
  if (undone->not_remembered)
    report_failure(context, name,
                   "tovik undid " + receipt.id +
                       " but could not remember it, so tending may move "
                       "those files again: " +
                       error_to_string(*undone->not_remembered));
  push_activity(context, "undo", name,
                "undid " + tovik_core::history::describe(receipt) + ": " +
                    undone->report.outcome());
  // A proposal planned before the undo would move what it just put back.
  if (tree) propose_afresh(context, *tree);
  tell_undone(context, receipt.id, true, std::move(undone->noted.outcome));
}

void reload(DaemonContext& context);

// Starts watching trees.json once the state directory exists: what another
// program saves reaches the inbox as StoreChanged.
void watch_store(DaemonContext& context) {
  if (context.store_watch || !context.inbox) return;
  const fs::path folder = tovik_core::storage::state_dir();
  auto watcher = tovik_core::watch::watch_entry(
      folder.empty() ? fs::path(".") : folder, "trees.json",
      [inbox = *context.inbox] { (void)inbox.send(msg::StoreChanged{}); });
  if (watcher) context.store_watch.emplace(std::move(*watcher));
}

// What the watchers and settle states follow, by tree id.
std::map<std::string, std::pair<fs::path, std::uint64_t>> watched(
    const std::vector<tovik_core::Tree>& trees) {
  std::map<std::string, std::pair<fs::path, std::uint64_t>> out;
  for (const auto& tree : trees) out.emplace(tree.id, std::pair{tree.root, tree.settle_secs});
  return out;
}

void handle_control(DaemonContext& context, DaemonMsg& message) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::Reload>)
          reload(context);
        else if constexpr (std::is_same_v<M, msg::TendNow>) {
          // Asked for now, perhaps just after a write the watch has yet to
          // report: the tree is walked afresh.
          context.scans.erase(m.tree_id);
          tend_tree(context, m.tree_id);
        }
        else if constexpr (std::is_same_v<M, msg::ApplyProposal>)
          apply_proposal(context, m.proposal_id);
        else if constexpr (std::is_same_v<M, msg::SnoozeProposal>)
          snooze_proposal(context, m);
        else if constexpr (std::is_same_v<M, msg::DismissProposal>)
          dismiss_proposal(context, m.proposal_id);
        else if constexpr (std::is_same_v<M, msg::Undo>)
          undo_receipt(context, m);
        else if constexpr (std::is_same_v<M, msg::StoreChanged>)
          take_up_trees(context);
      },
      message);
}

void reload(DaemonContext& context) {
  watch_store(context);
  std::vector<tovik_core::Tree> trees;
  {
    auto store = context.store->lock();
    if (!store) return;
    trees = (*store)->trees;
  }
  std::set<std::string> listed;
  for (const auto& tree : trees) listed.insert(tree.id);

  // Every tree the daemon knew, watched or not, loses its index rows once it
  // leaves the list: search must not offer files of a tree no longer tended.
  std::set<std::string> released;
  for (const auto& [id, state] : context.settle)
    if (!listed.contains(id)) released.insert(id);
  for (const auto& [id, watcher] : context.watchers)
    if (!listed.contains(id)) released.insert(id);
  if (!released.empty()) {
    if (auto index = tovik_core::index::Index::open())
      for (const auto& id : released) (void)index->remove_tree(id);
  }
  const auto drop_released = [&](auto& map) {
    std::erase_if(map, [&](const auto& entry) { return !listed.contains(entry.first); });
  };
  drop_released(context.watchers);
  drop_released(context.settle);
  drop_released(context.echo);
  drop_released(context.snoozed);
  drop_released(context.unsaved_locks);
  drop_released(context.scans);
  drop_released(context.away);
  drop_released(context.off_limits);

  for (const auto& tree : trees) {
    auto state = context.settle.find(tree.id);
    if (state == context.settle.end()) {
      context.settle[tree.id] = SettleState{.settle_secs = tree.settle_secs};
    } else if (state->second.settle_secs != tree.settle_secs) {
      // A tree already settling keeps its tending, now due by the new time.
      SettleState& settling = state->second;
      settling.settle_secs = tree.settle_secs;
      settling.deadline =
          settling.since ? later_by(*settling.since, tree.settle_secs) : std::nullopt;
      if (!settling.deadline) settling.since.reset();
    }
    // A tree noted away is looked at again every turn.
    if (context.watchers.contains(tree.id) || context.away.contains(tree.id)) continue;
    const FolderState folder = tovik_core::files::folder_state(tree.root);
    if (folder == FolderState::Folder)
      start_watch(context, tree);
    else
      note_away(context, tree, folder, false);
  }

  std::vector<const tovik_core::Tree*> chosen;
  {
    auto index = tovik_core::index::Index::open();
    const auto with_rows = index ? index->trees_with_rows() : std::unexpected(index.error());
    for (const auto& tree : trees) {
      // Nothing to index: no folder, a link that is never followed, or the
      // system's own folders.
      if (context.away.contains(tree.id) || context.off_limits.contains(tree.id)) continue;
      if (!context.indexed_once) {
        chosen.push_back(&tree);
        continue;
      }
      if (with_rows && !with_rows->contains(tree.id)) chosen.push_back(&tree);
    }
  }
  // Each walk here is kept for the conflict counts below and for the
  // tree's next tending.
  for (const auto* tree : chosen) {
    tovik_core::scan::Scan seen = current_scan(context, *tree);
    reindex_tree(context, *tree, seen);
    keep_scan(context, *tree, std::move(seen));
  }

  context.indexed_once = true;
  refresh_conflicts(context);
}

void publish_status(DaemonContext& context) {
  const Instant now = context.clock->now();
  std::vector<tovik_core::Tree> trees;
  {
    auto store = context.store->lock();
    if (!store) return;
    trees = (*store)->trees;
  }
  std::vector<TendingView> rows;
  rows.reserve(trees.size());
  for (const auto& tree : trees) {
    TendingView row{.id = tree.id,
                    .name = tree.name,
                    .mode = tree.mode,
                    .settling = false,
                    .remaining_secs = std::nullopt,
                    .locked_count = tree.locks.relative.size(),
                    .missing = context.away.contains(tree.id)};
    const auto state = context.settle.find(tree.id);
    if (state != context.settle.end() && state->second.deadline) {
      row.settling = true;
      const Instant deadline = *state->second.deadline;
      row.remaining_secs =
          deadline <= now
              ? 0
              : static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count());
    }
    rows.push_back(std::move(row));
  }
  auto status = context.status->lock();
  if (!status) return;
  (*status)->tending = context.tending->load();
  (*status)->trees = std::move(rows);
}

// How long to wait for the next message: without a limit while every tree
// rests and every folder is in place; while some tree settles, until its
// deadline but at most the settling wait; while some folder is away, at most
// the away wait.
std::optional<std::chrono::nanoseconds> next_wait(DaemonContext& context,
                                                  std::chrono::milliseconds settling_wait) {
  std::optional<std::chrono::nanoseconds> wait;
  if (!context.away.empty()) wait = AWAY_WAIT;
  std::optional<Instant> earliest;
  for (const auto& [id, state] : context.settle)
    if (state.deadline && (!earliest || *state.deadline < *earliest)) earliest = state.deadline;
  if (!earliest) return wait;
  const Instant now = context.clock->now();
  if (*earliest <= now) return std::chrono::nanoseconds(0);
  const auto until = std::min<std::chrono::nanoseconds>(*earliest - now, settling_wait);
  return wait ? std::min(*wait, until) : until;
}

// Carries out the undos the user asked for that a stop left waiting: an
// undo the panel showed as under way is never dropped in silence.
void finish_undos(DaemonContext& context, std::vector<DaemonMsg> left,
                  Receiver<DaemonMsg>& inbox) {
  while (auto more = inbox.try_recv()) left.push_back(std::move(*more));
  for (auto& message : left)
    if (const auto* undo = std::get_if<msg::Undo>(&message)) undo_receipt(context, *undo);
}

// Runs until stopped; the messages taken but not handled by then are left
// in LEFT.
void run_loop(DaemonContext& context, Receiver<DaemonMsg>& inbox, const LoopSettings& loop,
              std::vector<DaemonMsg>& left) {
  const auto stopping = [&] { return loop.stopping->load(); };
  while (!stopping()) {
    const auto wait = next_wait(context, loop.settling_wait);
    auto first = wait ? inbox.recv_timeout(*wait) : inbox.recv();
    if (!first && first.error() == RecvError::Disconnected) return;
    if (stopping()) {
      if (first) left.push_back(std::move(*first));
      return;
    }

    std::vector<DaemonMsg> control;
    std::map<std::string, std::vector<Change>> groups;
    const auto take = [&](DaemonMsg message) {
      if (auto* event = std::get_if<msg::FsEvent>(&message))
        groups[event->event.tree_id].push_back(
            Change{std::move(event->event.path), event->event.kind});
      else
        control.push_back(std::move(message));
    };
    if (first) {
      take(std::move(*first));
      // A backlog can be long; quitting does not wait for it.
      while (!stopping()) {
        auto more = inbox.try_recv();
        if (!more) break;
        take(std::move(*more));
      }
    }

    for (std::size_t i = 0; i < control.size(); ++i) {
      if (stopping()) {
        left.assign(std::make_move_iterator(control.begin() + static_cast<std::ptrdiff_t>(i)),
                    std::make_move_iterator(control.end()));
        return;
      }
      handle_control(context, control[i]);
    }
    for (auto& [tree_id, events] : groups) {
      if (stopping()) return;
      handle_file_events(context, tree_id, std::move(events), *loop.stopping);
    }

    const Instant now = context.clock->now();
    for (const auto& tree_id : take_due_deadlines(context.settle, now)) {
      if (stopping()) return;
      if (!context.tending->load() || snoozed(context, tree_id, now)) continue;
      tend_tree(context, tree_id);
    }

    restart_echo(context);
    watch_returned(context);
    publish_status(context);
    if (loop.after_turn) loop.after_turn();
  }
}

void forward_watch_events(Receiver<WatchEvent> watch_rx, Sender<DaemonMsg> inbox) {
  while (auto event = watch_rx.recv())
    if (!inbox.send(msg::FsEvent{std::move(*event)})) return;
}

void daemon_thread_main(DaemonContext context, Receiver<DaemonMsg>& inbox,
                        const LoopSettings& loop) {
  if (!loop.stopping->load()) {
    // Whatever was saved between start-up's load and the watch is taken up.
    take_up_trees(context);
    reload(context);
    publish_status(context);
    std::vector<DaemonMsg> left;
    run_loop(context, inbox, loop, left);
    finish_undos(context, std::move(left), inbox);
  }
  // The context goes here: every watcher stops before the thread ends.
}

class RunningDaemon : public Daemon {
 public:
  RunningDaemon(std::shared_ptr<Shell> shell, SharedStore store, SharedProposals proposals,
                SharedSwitch tending, SharedStatus status, Options options) {
    auto [inbox_tx, inbox_rx] = tovik_core::channel::make_channel<DaemonMsg>();
    auto [watch_tx, watch_rx] = tovik_core::channel::make_channel<WatchEvent>();
    inbox_.emplace(std::move(inbox_tx));
    inbox_rx_.emplace(std::move(inbox_rx));
    loop_ = LoopSettings{.settling_wait = options.settling_wait,
                         .after_turn = std::move(options.after_turn),
                         .stopping = &stopping_};
    DaemonContext context{.shell = std::move(shell),
                          .clock = std::move(options.clock),
                          .watch_tx = std::move(watch_tx),
                          .store = std::move(store),
                          .proposals = std::move(proposals),
                          .tending = std::move(tending),
                          .status = std::move(status),
                          .inbox = *inbox_};
    try {
      forwarder_ = std::thread(forward_watch_events, std::move(watch_rx), *inbox_);
      daemon_ = std::thread(
          [this](DaemonContext context) { daemon_thread_main(std::move(context), *inbox_rx_, loop_); },
          std::move(context));
    } catch (const std::system_error& error) {
      std::fprintf(stderr, "could not start the tending daemon: %s\n", error.what());
      std::abort();
    }
  }
  ~RunningDaemon() override { stop(); }

  const Sender<DaemonMsg>& inbox() const override { return *inbox_; }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true);
    inbox_rx_->close();
    if (daemon_.joinable()) daemon_.join();
    // The daemon's context took the last watch sender with it, so the
    // forwarder's channel is disconnected now.
    if (forwarder_.joinable()) forwarder_.join();
  }

 private:
  std::optional<Sender<DaemonMsg>> inbox_;
  std::optional<Receiver<DaemonMsg>> inbox_rx_;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  LoopSettings loop_;
  std::thread forwarder_;
  std::thread daemon_;
};

}  // namespace

void take_up_trees(DaemonContext& context) {
  watch_store(context);
  std::vector<tovik_core::Tree> before;
  std::vector<tovik_core::Tree> after;
  {
    auto store = context.store->lock();
    if (!store) return;
    before = (*store)->trees;
    const auto refreshed = (*store)->refresh_trees();
    if (!refreshed || !*refreshed) return;
    for (const auto& [id, rels] : context.unsaved_locks)
      if (tovik_core::Tree* tree = (*store)->get_mut(id))
        tree->locks.relative.insert(rels.begin(), rels.end());
    after = (*store)->trees;
  }
  if (after == before) return;
  const auto was = watched(before);
  const auto now = watched(after);
  if (was != now) {
    // A tree whose folder moved is watched afresh where it is now.
    for (const auto& [id, place] : now)
      if (const auto old = was.find(id); old != was.end() && old->second.first != place.first)
        context.watchers.erase(id);
    reload(context);
  }
  emit_changed_event(context);
}

std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }

std::unique_ptr<Daemon> spawn(std::shared_ptr<Shell> shell, SharedStore store,
                              SharedProposals proposals, SharedSwitch tending,
                              SharedStatus status, Options options) {
  return std::make_unique<RunningDaemon>(std::move(shell), std::move(store), std::move(proposals),
                                         std::move(tending), std::move(status),
                                         std::move(options));
}

}  // namespace tovik_app_lib::daemon
