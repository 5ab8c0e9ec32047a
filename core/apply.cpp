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
#include "core/storage.hpp"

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

// How many changes one durable write of the journal covers: the first
// batch is small, so the first moves come soon, and each is twice the one
// before up to the largest; a pass of 100,000 moves waits for the disk a
// dozen times, and a crash leaves at most one batch to be judged from it.
constexpr std::size_t kFirstBatch = 256;
constexpr std::size_t kLargestBatch = 16384;

// What carrying ACTION out will record, checked before anything changes:
// none for an action not carried out here, or a folder already there.
Result<std::optional<AppliedAction>> intent_of(const files::Tree& tree, const PlannedAction& action,
                                               const Locks& locks) {
  if (const auto* dir = std::get_if<PlannedAction::CreateDir>(&action.value)) {
    TOVIK_TRY_VOID(check_unlocked(locks, dir->path));
    TOVIK_TRY_VOID(paths::check_inside(dir->path));
    if (tree.exists(dir->path)) return std::nullopt;
    return AppliedAction{AppliedAction::CreatedDir{dir->path}};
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
    return std::nullopt;  // merge and update-doc are not carried out here
  }
  TOVIK_TRY_VOID(check_unlocked(locks, *from));
  TOVIK_TRY_VOID(check_unlocked(locks, *to));
  TOVIK_TRY_VOID(paths::check_inside(*from));
  TOVIK_TRY_VOID(paths::check_inside(*to));
  return AppliedAction{AppliedAction::Moved{*from, *to}};
}

// Moves FROM to TO inside the pass's folders, making TO's folder first. An
// entry at TO, as a status call finds it, is DestinationExists; the rename
// itself refuses one that turned up after the plan.
Result<void> move(const files::Tree& tree, files::Folders& folders, const fs::path& from,
                  const fs::path& to) {
  const fs::path parent = to.parent_path();
  if (auto made = folders.create_dir_all(parent); !made) {
    if (tree.exists(to)) return std::unexpected(TovikError::destination_exists(to));
    return std::unexpected(TovikError::io_at(tree.full(parent), made.error()));
  }
  auto moved = folders.rename_no_replace(from, to);
  if (moved) return {};
  if (moved.error().code == EEXIST || tree.exists(to))
    return std::unexpected(TovikError::destination_exists(to));
  return std::unexpected(TovikError::io_at(tree.full(from), moved.error()));
}

// Carries the folder or move INTENT out; false when a folder it was to make
// turned up meanwhile.
Result<bool> carry_out(const files::Tree& tree, files::Folders& folders,
                       const AppliedAction& intent) {
  if (const auto* dir = std::get_if<AppliedAction::CreatedDir>(&intent.value)) {
    const bool made = TOVIK_TRY(files::at(tree.full(dir->path), folders.create_dir(dir->path)));
    if (made) return true;
    // Something is there: a status call finding it means nothing to do, as
    // when the plan was checked; else (a dangling link) making it fails.
    if (tree.exists(dir->path)) return false;
    TOVIK_TRY_VOID(files::at(tree.full(dir->path), folders.create_dir_all(dir->path)));
    return true;
  }
  const auto& moved = std::get<AppliedAction::Moved>(intent.value);
  TOVIK_TRY_VOID(move(tree, folders, moved.from, moved.to));
  return true;
}

// Writes BATCH ahead into JOURNAL (when there is one), then carries its
// changes out in order with ONE (given the index, answering whether it
// changed anything) and appends each that did to RECEIPT, stopping at the
// first failure; the journal notes how far the batch got.
template <typename One>
Result<void> carry_out_batch(Receipt& receipt, journal::Journal* journal,
                             std::vector<AppliedAction>& batch, One&& one) {
  if (batch.empty()) return {};
  if (journal) TOVIK_TRY_VOID(journal->write_ahead());
  std::vector<std::size_t> unchanged;
  Result<void> failed;
  std::size_t done = 0;
  for (; done < batch.size(); ++done) {
    const Result<bool> changed = one(done);
    if (!changed) {
      failed = std::unexpected(changed.error());
      break;
    }
    if (*changed)
      receipt.actions.push_back(std::move(batch[done]));
    else
      unchanged.push_back(done);
  }
  batch.clear();
  if (!journal) return failed;
  const auto noted = journal->settle(done, unchanged);
  if (!failed) return failed;
  return noted;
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

Result<void> undo_one(const files::Tree& tree, const AppliedAction& action) {
  if (const auto* dir = std::get_if<AppliedAction::CreatedDir>(&action.value)) {
    // Only an empty folder goes; one that holds anything now stays.
    (void)tree.remove_empty_dir(dir->path);
    return {};
  }
  if (const auto* moved = std::get_if<AppliedAction::Moved>(&action.value)) {
    TOVIK_TRY_VOID(create_parent(tree, moved->from));
    if (tree.exists(moved->from))
      return std::unexpected(TovikError::destination_exists(moved->from));
    return move_no_replace(tree, moved->to, moved->from);
  }
  const auto& doc = std::get<AppliedAction::WroteDoc>(action.value);
  // A document the pass created stays as it was written.
  if (!doc.previous) return {};
  return files::at(tree.full(doc.path), tree.write_whole(doc.path, *doc.previous));
}

}  // namespace

Result<void> apply_into(Receipt& receipt, const ActionRefs& actions, const Locks& locks,
                        journal::Journal* journal) {
  if (actions.empty()) return {};
  const files::Tree tree = TOVIK_TRY(open_tree(receipt.root));
  files::Folders folders(tree);
  std::vector<AppliedAction> batch;
  std::size_t batch_size = kFirstBatch;
  for (std::size_t next = 0; next < actions.size();
       batch_size = std::min(2 * batch_size, kLargestBatch)) {
    // The batch runs up to the first action that may not be carried out,
    // which stops the pass once the batch is done.
    Result<void> stop;
    for (; next < actions.size() && batch.size() < batch_size; ++next) {
      auto intent = intent_of(tree, actions[next], locks);
      if (intent && *intent && journal) {
        if (auto added = journal->add({**intent, {}}); !added)
          intent = std::unexpected(added.error());
      }
      if (!intent) {
        stop = std::unexpected(intent.error());
        break;
      }
      if (*intent) batch.push_back(std::move(**intent));
    }
    TOVIK_TRY_VOID(carry_out_batch(receipt, journal, batch, [&](std::size_t i) {
      return carry_out(tree, folders, batch[i]);
    }));
    if (!stop) return stop;
  }
  return {};
}

Result<Receipt> apply_actions(const fs::path& root, const ActionRefs& actions, const Locks& locks,
                              std::string summary, std::string at) {
  Receipt receipt = Receipt::create(root, std::move(summary), std::move(at));
  TOVIK_TRY_VOID(apply_into(receipt, actions, locks));
  return receipt;
}

Result<void> upkeep_contract(Receipt& receipt, const Locks& locks,
                             const std::vector<LinkedResource>& linked,
                             journal::Journal* journal) {
  const scan::Scan scanned = scan::scan(receipt.root);
  auto writes = contract::plan_contract(receipt.root, scanned, linked);
  std::erase_if(writes, [&](const contract::DocWrite& w) { return locks.is_locked(w.path); });
  if (writes.empty()) return {};
  const files::Tree tree = TOVIK_TRY(open_tree(receipt.root));
  std::vector<AppliedAction> batch;
  Result<void> stop;
  for (const auto& write : writes) {
    stop = paths::check_inside(write.path);
    if (!stop) break;
    AppliedAction wrote{
        AppliedAction::WroteDoc{write.path, contract::read_doc_text(tree, write.path)}};
    if (journal) stop = journal->add({wrote, digest::sha256_hex(write.content)});
    if (!stop) break;
    batch.push_back(std::move(wrote));
  }
  TOVIK_TRY_VOID(carry_out_batch(receipt, journal, batch, [&](std::size_t i) -> Result<bool> {
    const contract::DocWrite& write = writes[i];
    TOVIK_TRY_VOID(files::at(tree.full(write.path), tree.write_whole(write.path, write.content)));
    return true;
  }));
  return stop;
}

Result<void> tend_pass_into(Receipt& receipt, const ActionRefs& actions, const Locks& locks,
                            const std::vector<LinkedResource>& linked,
                            journal::Journal* journal) {
  TOVIK_TRY_VOID(apply_into(receipt, actions, locks, journal));
  return upkeep_contract(receipt, locks, linked, journal);
}

Result<Receipt> tend_pass(const fs::path& root, const ActionRefs& actions, const Locks& locks,
                          const std::vector<LinkedResource>& linked, std::string summary,
                          std::string at, std::optional<std::string> tree_id) {
  Receipt receipt = Receipt::create(root, std::move(summary), std::move(at));
  receipt.tree_id = std::move(tree_id);
  TOVIK_TRY_VOID(tend_pass_into(receipt, actions, locks, linked));
  return receipt;
}

namespace {

Pass journaled_pass(Receipt receipt, const ActionRefs& actions, const Locks& locks,
                    const std::vector<LinkedResource>* linked) {
  Pass pass{std::move(receipt), std::nullopt};
  if (auto writable = storage::check_receipts_writable(); !writable) {
    pass.error = writable.error();
    return pass;
  }
  journal::Journal journal(pass.receipt);
  const auto done = linked ? tend_pass_into(pass.receipt, actions, locks, *linked, &journal)
                           : apply_into(pass.receipt, actions, locks, &journal);
  if (!done) pass.error = done.error();
  // Nothing was changed, so there is nothing to record.
  if (pass.receipt.actions.empty()) journal.discard();
  return pass;
}

}  // namespace

Pass run_pass(Receipt receipt, const ActionRefs& actions, const Locks& locks) {
  return journaled_pass(std::move(receipt), actions, locks, nullptr);
}

Pass run_pass(Receipt receipt, const ActionRefs& actions, const Locks& locks,
              const std::vector<LinkedResource>& linked) {
  return journaled_pass(std::move(receipt), actions, locks, &linked);
}

Result<void> undo(const Receipt& receipt) {
  // A receipt is read back from disk: nothing in it may reach outside its root.
  TOVIK_TRY_VOID(check_receipt_paths(receipt));
  if (receipt.actions.empty()) return {};
  const files::Tree tree = TOVIK_TRY(open_tree(receipt.root));
  for (auto it = receipt.actions.rbegin(); it != receipt.actions.rend(); ++it)
    TOVIK_TRY_VOID(undo_one(tree, *it));
  return {};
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
