#include "core/apply.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/contract.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/scan.hpp"
#include "core/text.hpp"

namespace tovik_core::apply {

namespace {

using engine::PlannedAction;

Result<void> check_unlocked(const Locks& locks, const fs::path& rel) {
  if (locks.is_locked(rel)) return std::unexpected(TovikError::locked_subtree(rel));
  return {};
}

Result<files::Tree> open_tree(const fs::path& root) {
  return files::at(root, files::Tree::open(root));
}

Result<void> create_parent(const files::Tree& tree, const fs::path& rel) {
  const fs::path parent = rel.parent_path();
  return files::at(tree.full(parent), tree.create_dir_all(parent));
}

// Renames FROM to TO, refusing (as DestinationExists with TO) an entry that
// appeared at TO after the caller looked.
Result<void> move_no_replace(const files::Tree& tree, const fs::path& from, const fs::path& to) {
  auto moved = tree.rename_no_replace(from, to);
  if (moved) return {};
  if (moved.error().code == EEXIST) return std::unexpected(TovikError::destination_exists(to));
  return std::unexpected(TovikError::io_at(tree.full(from), moved.error()));
}

// Appends to RECEIPT what carrying ACTION out inside TREE changed.
Result<void> apply_one(const files::Tree& tree, const PlannedAction& action, const Locks& locks,
                       Receipt& receipt) {
  if (const auto* dir = std::get_if<PlannedAction::CreateDir>(&action.value)) {
    TOVIK_TRY_VOID(check_unlocked(locks, dir->path));
    TOVIK_TRY_VOID(paths::check_inside(dir->path));
    if (tree.exists(dir->path)) return {};
    TOVIK_TRY_VOID(files::at(tree.full(dir->path), tree.create_dir_all(dir->path)));
    receipt.actions.push_back({AppliedAction::CreatedDir{dir->path}});
    return {};
  }

  const fs::path* from = nullptr;
  const fs::path* to = nullptr;
  if (const auto* move = std::get_if<PlannedAction::Move>(&action.value)) {
    from = &move->from;
    to = &move->to;
  } else if (const auto* rename = std::get_if<PlannedAction::Rename>(&action.value)) {
    from = &rename->from;
    to = &rename->to;
  } else {
    return {};  // merge and update-doc are not carried out here
  }
  TOVIK_TRY_VOID(check_unlocked(locks, *from));
  TOVIK_TRY_VOID(check_unlocked(locks, *to));
  TOVIK_TRY_VOID(paths::check_inside(*from));
  TOVIK_TRY_VOID(paths::check_inside(*to));
  if (tree.exists(*to)) return std::unexpected(TovikError::destination_exists(*to));
  TOVIK_TRY_VOID(create_parent(tree, *to));
  TOVIK_TRY_VOID(move_no_replace(tree, *from, *to));
  receipt.actions.push_back({AppliedAction::Moved{*from, *to}});
  return {};
}

Result<void> check_receipt_paths(const Receipt& receipt) {
  for (const auto& action : receipt.actions) {
    Result<void> inside = std::visit(
        [](const auto& a) -> Result<void> {
          if constexpr (std::is_same_v<std::decay_t<decltype(a)>, AppliedAction::Moved>) {
            TOVIK_TRY_VOID(paths::check_inside(a.from));
            return paths::check_inside(a.to);
          } else {
            return paths::check_inside(a.path);
          }
        },
        action.value);
    TOVIK_TRY_VOID(inside);
  }
  return {};
}

// Far beyond any document a pass writes: a larger one is not its text.
constexpr std::size_t kMaxWrittenDocBytes = std::size_t{64} << 20;

using Reason = UndoSkip::Reason;

void undo_move(const files::Tree& tree, const AppliedAction::Moved& moved,
               std::vector<UndoSkip>& skipped) {
  const bool there = tree.entry_exists(moved.to);
  const bool taken = tree.entry_exists(moved.from);
  // Gone from where the pass put it and back at its old place: undone before.
  if (!there && taken) return;
  if (!there) return skipped.push_back({moved.to, Reason::Gone});
  if (taken) return skipped.push_back({moved.to, Reason::Taken, moved.from});
  if (auto made = tree.create_dir_all(moved.from.parent_path()); !made)
    return skipped.push_back({moved.to, Reason::Failed, {}, made.error()});
  auto back = tree.rename_no_replace(moved.to, moved.from);
  if (back) return;
  // Something came or went between the look and the move.
  if (back.error().code == EEXIST) return skipped.push_back({moved.to, Reason::Taken, moved.from});
  if (back.error().not_found()) return skipped.push_back({moved.to, Reason::Gone});
  skipped.push_back({moved.to, Reason::Failed, {}, back.error()});
}

void undo_write(const files::Tree& tree, const AppliedAction::WroteDoc& doc,
                std::vector<UndoSkip>& skipped) {
  // A document the pass created stays as it was written.
  if (!doc.previous) return;
  if (doc.written_sha256) {
    // Only the pass's own text is given back its predecessor; a link put in
    // its place is not followed.
    auto now = tree.read_prefix(doc.path, kMaxWrittenDocBytes + 1, false);
    if (!now)
      return skipped.push_back({doc.path, now.error().not_found() ? Reason::Gone : Reason::Edited});
    if (*now == *doc.previous) return;  // undone before
    if (now->size() > kMaxWrittenDocBytes || digest::sha256_hex(*now) != *doc.written_sha256)
      return skipped.push_back({doc.path, Reason::Edited});
  }
  if (auto written = tree.write_whole(doc.path, *doc.previous); !written)
    skipped.push_back({doc.path, Reason::Failed, {}, written.error()});
}

void undo_one(const files::Tree& tree, const AppliedAction& action,
              std::vector<UndoSkip>& skipped) {
  if (const auto* dir = std::get_if<AppliedAction::CreatedDir>(&action.value)) {
    // Only an empty folder goes; one that holds anything now stays.
    (void)tree.remove_empty_dir(dir->path);
  } else if (const auto* moved = std::get_if<AppliedAction::Moved>(&action.value)) {
    undo_move(tree, *moved, skipped);
  } else {
    undo_write(tree, std::get<AppliedAction::WroteDoc>(action.value), skipped);
  }
}

}  // namespace

Result<void> apply_into(Receipt& receipt, const ActionRefs& actions, const Locks& locks) {
  if (actions.empty()) return {};
  const files::Tree tree = TOVIK_TRY(open_tree(receipt.root));
  for (const PlannedAction& action : actions)
    TOVIK_TRY_VOID(apply_one(tree, action, locks, receipt));
  return {};
}

Result<Receipt> apply_actions(const fs::path& root, const ActionRefs& actions, const Locks& locks,
                              std::string summary, std::string at) {
  Receipt receipt = Receipt::create(root, std::move(summary), std::move(at));
  TOVIK_TRY_VOID(apply_into(receipt, actions, locks));
  return receipt;
}

Result<void> upkeep_contract(Receipt& receipt, const Locks& locks,
                             const std::vector<LinkedResource>& linked, scan::Scan& scan) {
  auto writes = contract::plan_contract(receipt.root, scan, linked);
  std::erase_if(writes, [&](const contract::DocWrite& w) { return locks.is_locked(w.path); });
  if (writes.empty()) return {};
  const files::Tree tree = TOVIK_TRY(open_tree(receipt.root));
  std::vector<fs::path> written;
  // The scan follows the documents written, also those before a failure.
  Result<void> done;
  for (auto& write : writes) {
    done = paths::check_inside(write.path);
    if (!done) break;
    std::optional<std::string> previous = contract::read_doc_text(tree, write.path);
    done = files::at(tree.full(write.path), tree.write_whole(write.path, write.content));
    if (!done) break;
    written.push_back(write.path);
    receipt.actions.push_back({AppliedAction::WroteDoc{
        std::move(write.path), std::move(previous), digest::sha256_hex(write.content)}});
  }
  if (done)
    scan::refresh(scan, written);
  else
    scan = scan::scan(receipt.root);
  return done;
}

Result<void> upkeep_contract(Receipt& receipt, const Locks& locks,
                             const std::vector<LinkedResource>& linked) {
  scan::Scan scanned = scan::scan(receipt.root);
  return upkeep_contract(receipt, locks, linked, scanned);
}

Result<void> tend_pass_into(Receipt& receipt, const ActionRefs& actions, const Locks& locks,
                            const std::vector<LinkedResource>& linked, scan::Scan& scan) {
  const std::size_t before = receipt.actions.size();
  if (auto applied = apply_into(receipt, actions, locks); !applied) {
    // A failed action may have made folders no receipt entry names.
    scan = scan::scan(receipt.root);
    return applied;
  }
  std::vector<fs::path> changed;
  for (std::size_t i = before; i < receipt.actions.size(); ++i) {
    const auto& action = receipt.actions[i].value;
    if (const auto* moved = std::get_if<AppliedAction::Moved>(&action)) {
      changed.push_back(moved->from);
      changed.push_back(moved->to);
    } else if (const auto* dir = std::get_if<AppliedAction::CreatedDir>(&action)) {
      changed.push_back(dir->path);
    }
  }
  scan::refresh(scan, changed);
  return upkeep_contract(receipt, locks, linked, scan);
}

Result<void> tend_pass_into(Receipt& receipt, const ActionRefs& actions, const Locks& locks,
                            const std::vector<LinkedResource>& linked) {
  TOVIK_TRY_VOID(apply_into(receipt, actions, locks));
  return upkeep_contract(receipt, locks, linked);
}

Result<Receipt> tend_pass(const fs::path& root, const ActionRefs& actions, const Locks& locks,
                          const std::vector<LinkedResource>& linked, std::string summary,
                          std::string at, std::optional<std::string> tree_id) {
  Receipt receipt = Receipt::create(root, std::move(summary), std::move(at));
  receipt.tree_id = std::move(tree_id);
  TOVIK_TRY_VOID(tend_pass_into(receipt, actions, locks, linked));
  return receipt;
}

std::string UndoSkip::to_string() const {
  std::string why;
  switch (reason) {
    case Reason::Gone:
      why = "not there any more";
      break;
    case Reason::Taken:
      why = "something else is at " + text::lossy(taken) + " now";
      break;
    case Reason::Edited:
      why = "edited since";
      break;
    case Reason::Failed:
      why = "could not put it back: " + error.to_string();
      break;
  }
  return text::lossy(path) + " (" + why + ")";
}

std::string UndoReport::to_string() const {
  std::string text = "tovik put back everything but: ";
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    if (i > 0) text += ", ";
    text += skipped[i].to_string();
  }
  return text;
}

Result<UndoReport> undo(const Receipt& receipt) {
  // A receipt is read back from disk: nothing in it may reach outside its root.
  TOVIK_TRY_VOID(check_receipt_paths(receipt));
  UndoReport report;
  if (receipt.actions.empty()) return report;
  const files::Tree tree = TOVIK_TRY(open_tree(receipt.root));
  for (auto it = receipt.actions.rbegin(); it != receipt.actions.rend(); ++it)
    undo_one(tree, *it, report.skipped);
  // Met last first; told in the receipt's order.
  std::reverse(report.skipped.begin(), report.skipped.end());
  return report;
}

bool is_sure_action(const engine::PlannedAction& action) {
  return std::visit(
      [](const auto& a) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, PlannedAction::CreateDir>)
          return true;
        else
          return a.confidence == engine::Confidence::High;
      },
      action.value);
}

ActionRefs is_sure_action(const std::vector<engine::PlannedAction>& actions) {
  ActionRefs sure;
  for (const auto& action : actions)
    if (is_sure_action(action)) sure.push_back(action);
  return sure;
}

ActionRefs select_for_mode(const engine::Plan& plan, Mode mode) {
  switch (mode) {
    case Mode::AskFirst:
      return {};
    case Mode::AutoTidy:
      return is_sure_action(plan.actions);
    case Mode::FreeRein:
      break;
  }
  return ActionRefs(plan.actions.begin(), plan.actions.end());
}

}  // namespace tovik_core::apply
