// Where plans become changes on disk: carrying out planned actions with a
// receipt, keeping the agent documents current, the tending pass that does
// both, undoing a receipt, and choosing which actions a mode carries out.
// Nothing here deletes a file: files move, folders are created, documents
// are rewritten with their old text kept in the receipt.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine.hpp"
#include "core/error.hpp"
#include "core/journal.hpp"
#include "core/receipt.hpp"
#include "core/scan.hpp"
#include "core/types.hpp"

namespace tovik_core::apply {

namespace fs = std::filesystem;

// Actions chosen from a plan, in the order they are to be carried out; they
// refer into the plan, which must outlive them.
using ActionRefs = std::vector<std::reference_wrapper<const engine::PlannedAction>>;

// Carries ACTIONS out inside ROOT, stopping at the first that fails; what was
// done before stays done and is not recorded anywhere. Returns the receipt
// of what was done (no tree id). Merge and update-doc actions are passed
// over. A move never replaces an existing entry.
Result<Receipt> apply_actions(const fs::path& root, const ActionRefs& actions, const Locks& locks,
                              std::string summary, std::string at);

// Carries ACTIONS out inside RECEIPT's root as apply_actions does, appending
// each change to RECEIPT as it is made: on failure RECEIPT holds what was
// done, so the caller can still record it. With JOURNAL, every change is
// written ahead into it, a batch at a time.
Result<void> apply_into(Receipt& receipt, const ActionRefs& actions, const Locks& locks,
                        journal::Journal* journal = nullptr);

// Brings AGENTS.md and CLAUDE.md under the receipt's root up to date, leaving
// locked ones alone, and appends each write with the document's old text.
// On failure the writes before it stay recorded in RECEIPT. With JOURNAL,
// each write is written ahead into it.
Result<void> upkeep_contract(Receipt& receipt, const Locks& locks,
                             const std::vector<LinkedResource>& linked,
                             journal::Journal* journal = nullptr);
// The same from SCAN, a scan of the receipt's root as it is now, which is
// then brought up to date with the documents written.
Result<void> upkeep_contract(Receipt& receipt, const Locks& locks,
                             const std::vector<LinkedResource>& linked, scan::Scan& scan,
                             journal::Journal* journal = nullptr);

// One tending pass into RECEIPT: the actions, then the agent documents; on
// failure RECEIPT holds what was done. With JOURNAL, every change is
// written ahead into it.
Result<void> tend_pass_into(Receipt& receipt, const ActionRefs& actions, const Locks& locks,
                            const std::vector<LinkedResource>& linked,
                            journal::Journal* journal = nullptr);
// The same with SCAN, the scan of the root the actions were planned from:
// brought up to date with what the pass changed, it serves the documents
// in place of a second walk, and afterwards it describes the tree as the
// pass left it (scanned afresh when the pass stopped part-way).
Result<void> tend_pass_into(Receipt& receipt, const ActionRefs& actions, const Locks& locks,
                            const std::vector<LinkedResource>& linked, scan::Scan& scan,
                            journal::Journal* journal = nullptr);

// A pass as both programs carry one out: nothing changes unless the receipts
// folder can take its receipt and the root is not "/" or a system folder
// (scan::check_not_system_folder), and the receipt is kept as a journal while
// the pass runs, so a crash leaves every change recorded. A pass that stops
// part-way returns what it did beside the error. The caller saves the
// receipt when it holds actions, which ends its journal.
struct Pass {
  Receipt receipt;
  std::optional<TovikError> error;
};
// A one-off tidy of a folder: the actions alone.
Pass run_pass(Receipt receipt, const ActionRefs& actions, const Locks& locks);
// A tree's tending pass: the actions, then the agent documents.
Pass run_pass(Receipt receipt, const ActionRefs& actions, const Locks& locks,
              const std::vector<LinkedResource>& linked);
// The same from and into SCAN, as tend_pass_into does, for a caller that
// keeps the scan for more than the pass.
Pass run_pass(Receipt receipt, const ActionRefs& actions, const Locks& locks,
              const std::vector<LinkedResource>& linked, scan::Scan& scan);

// One tending pass: the actions (possibly none), then the agent documents.
// The receipt has no actions when nothing changed.
Result<Receipt> tend_pass(const fs::path& root, const ActionRefs& actions, const Locks& locks,
                          const std::vector<LinkedResource>& linked, std::string summary,
                          std::string at, std::optional<std::string> tree_id);

// One change of a receipt that undo left as it found it, and why.
struct UndoSkip {
  enum class Reason {
    Gone,    // the moved entry or the written document is not there any more
    Taken,   // something else is at the place a file came from
    Edited,  // the document was changed after the pass wrote it
    Failed,  // putting it back failed
  };
  fs::path path;  // where it is now, relative to the root: a move's `to`, a document's path
  Reason reason = Reason::Gone;
  fs::path taken;         // Taken: the move's `from`
  IoError error;          // Failed: the system's failure
  bool document = false;  // a written document, not a moved entry: "removed" for Gone

  // The path and why, as the user reads it: "launch brief.md (you moved it
  // since)", "notes.md (you removed it since)", "AGENTS.md (you edited it
  // since)", "a.pdf (something else is at a.pdf now)", "x (could not put it
  // back: ...)".
  std::string to_string() const;

  friend bool operator==(const UndoSkip&, const UndoSkip&) = default;
};

// What an undo did and what it left, each in the receipt's order.
struct UndoReport {
  std::vector<UndoSkip> skipped;
  std::vector<AppliedAction::Moved> put_back;  // the moves it reversed just now
  std::vector<fs::path> restored;              // documents given their old text again
  // Documents the change created that are still there: they stay, since
  // Tovik deletes nothing.
  std::vector<fs::path> kept;
  // Moves and documents found back already, as after an earlier undo.
  std::size_t already_back = 0;

  bool complete() const { return skipped.empty(); }
  // The outcome in the panel's words: "put back 24 files", "put back 23
  // files; left launch brief.md (you moved it since), AGENTS.md (you edited
  // it since)", "put back 3 files; AGENTS.md and CLAUDE.md stay",
  // "everything was back already" when nothing was put back, restored or
  // left (the documents that stay are not named then).
  std::string outcome() const;
};

// Reverses RECEIPT, last action first: moves files back, restores documents
// that had an old text, and removes created folders that are empty again.
// Whatever the user changed since is left alone and named in the report: a
// moved file that is gone, a place a file came from that is taken now, a
// document edited since its write. What is back already (a second undo) is
// passed over quietly: neither put back, restored nor skipped. The receipt
// itself is left as it is. A receipt naming a path outside its root, a root
// that is a symbolic link now (ELOOP: undo never works in wherever a link
// leads), or a root that cannot be opened, is refused before anything is
// changed.
Result<UndoReport> undo(const Receipt& receipt);

// The sure part of a plan, which "auto-tidy" carries out without asking:
// every create-dir, and every action of high confidence.
bool is_sure_action(const engine::PlannedAction& action);
ActionRefs is_sure_action(const std::vector<engine::PlannedAction>& actions);
ActionRefs is_sure_action(std::vector<engine::PlannedAction>&&) = delete;

// The `from` and `to` of a move or rename; none for any other action.
std::optional<std::pair<const fs::path*, const fs::path*>> move_of(
    const engine::PlannedAction& action);

// The group of each of ACTIONS, as the index of its first member: a
// create-dir and the moves and renames into the folder it makes (the
// deepest such folder above their target) are one group, carried out or
// left whole; any other action is a group of its own.
std::vector<std::size_t> groups_of(const ActionRefs& actions);

// Which create-dirs of ACTIONS a carried-out action fills: KEEP[i] for each
// action, and a create-dir is true when some kept move or rename lands at
// or under its folder. Other actions are as KEEP has them.
std::vector<bool> with_filled_folders(const ActionRefs& actions, std::vector<bool> keep);

// The actions of PLAN that MODE carries out, in plan order: none for
// "ask-first", all for "free-rein". "auto-tidy" carries out each group
// whose every move is sure, with the folders those moves fill: a folder is
// never made empty, nor a group split between done and proposed.
ActionRefs select_for_mode(const engine::Plan& plan, Mode mode);
ActionRefs select_for_mode(engine::Plan&&, Mode) = delete;

}  // namespace tovik_core::apply
