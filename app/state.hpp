// The state the commands and the tending daemon share: the store, the
// pending proposals, the tending switch and the daemon's published status,
// and the messages that reach the daemon's inbox.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/change_feed.hpp"
#include "app/guarded.hpp"
#include "core/apply.hpp"
#include "core/channel.hpp"
#include "core/engine.hpp"
#include "core/receipt.hpp"
#include "core/store.hpp"
#include "core/types.hpp"
#include "core/undone.hpp"
#include "core/watch.hpp"

namespace tovik_app_lib {

// The daemon's inbox.
namespace msg {
struct Reload {};
struct TendNow {
  std::string tree_id;
};
struct ApplyProposal {
  std::string proposal_id;
};
struct SnoozeProposal {
  std::string proposal_id;
  std::uint64_t minutes = 0;
};
struct DismissProposal {
  std::string proposal_id;
};
struct FsEvent {
  tovik_core::watch::WatchEvent event;
};
// Undoes the receipt with the id, or else the newest receipt of the folder;
// the outcome reaches the pages as "tovik://undone".
struct Undo {
  std::optional<std::string> receipt_id;
  std::optional<std::filesystem::path> folder;
};
// trees.json was replaced or written, by another program or by this one.
struct StoreChanged {};
}  // namespace msg

using DaemonMsg = std::variant<msg::Reload, msg::TendNow, msg::ApplyProposal,
                               msg::SnoozeProposal, msg::DismissProposal, msg::FsEvent,
                               msg::Undo, msg::StoreChanged>;

// One pending proposal; at most one per tree, in memory only.
struct Proposal {
  std::string id;  // "p-{unix nanos}-{counter}"
  std::string tree_id;
  std::string tree_name;
  std::filesystem::path root;
  std::vector<tovik_core::engine::PlannedAction> actions;  // not carried out
  std::string summary;                                     // of the whole plan
  std::string created_at;                                  // RFC 3339
};

// One line of the activity log.
struct ActivityEntry {
  std::string at;  // "HH:MM:SS", UTC
  std::string tree;
  // "new", "edit", "move", "gone", "gate", "settle", "tended", "proposal",
  // "approved", "undo", "error"
  std::string kind;
  std::string text;
};

// One tree's tending state as the daemon last published it.
struct TendingView {
  std::string id;
  std::string name;
  tovik_core::types::Mode mode = tovik_core::types::Mode::AutoTidy;
  bool settling = false;
  std::optional<std::uint64_t> remaining_secs;  // present exactly while settling
  std::uint64_t locked_count = 0;
  bool missing = false;  // no folder at its root: gone, or a link now
};

struct ConflictCount {
  std::string tree_id;
  std::string tree_name;
  std::uint64_t count = 0;
};

// How the undo of one receipt went, in the panel's words.
struct UndoOutcome {
  std::string receipt_id;
  bool done = false;  // it ran; TEXT may still name what it left
  std::string text;
};

// Written only by the daemon.
struct DaemonStatus {
  std::vector<TendingView> trees;
  std::vector<ActivityEntry> activity;  // oldest first, at most 80
  // The undos of this run, newest last, so the panel can say how each went
  // even when it could not run at all (nothing is remembered of those).
  std::vector<UndoOutcome> undos;
  std::vector<ConflictCount> conflicts;
  bool tending = false;
  // How many undos the daemon has handled, done or not, this run.
  std::size_t undos_handled = 0;
};

// What was undone, as the state folder holds it.
struct PanelMemory {
  tovik_core::undone::Reader undone;
};

using SharedStore = std::shared_ptr<Guarded<tovik_core::Store>>;
using SharedProposals = std::shared_ptr<Guarded<std::vector<Proposal>>>;
using SharedSwitch = std::shared_ptr<std::atomic<bool>>;
using SharedStatus = std::shared_ptr<Guarded<DaemonStatus>>;

struct AppState {
  tovik_core::channel::Sender<DaemonMsg> daemon;
  SharedStore store;
  SharedProposals proposals;
  SharedSwitch tending;
  SharedStatus status;
  // What the pages' views read from the state folder, kept by the command
  // thread alone so a refresh reads only what changed.
  std::shared_ptr<PanelMemory> memory = std::make_shared<PanelMemory>();
  // The changes on disk, read off the command thread once start-up starts it.
  std::shared_ptr<ChangeFeed> changes = std::make_shared<ChangeFeed>();
  // The receipts whose undo the daemon has yet to report, so the panel can
  // say it is under way.
  std::shared_ptr<std::set<std::string>> undoing = std::make_shared<std::set<std::string>>();
  // How many undos the command thread has sent the daemon this run.
  std::shared_ptr<std::size_t> undos_asked = std::make_shared<std::size_t>(0);
};

}  // namespace tovik_app_lib
