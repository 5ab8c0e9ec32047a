#include "core/apply.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/contract.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/scan.hpp"
#include "core/storage.hpp"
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

// Far beyond any document a pass writes: a larger one is not its text.
constexpr std::size_t kMaxWrittenDocBytes = std::size_t{64} << 20;

using Reason = UndoSkip::Reason;

// A document's entry left as it was.
UndoSkip document_skip(const fs::path& path, Reason reason, IoError error = {}) {
  return {path, reason, {}, std::move(error), true};
}

void undo_move(const files::Tree& tree, const AppliedAction::Moved& moved, UndoReport& report) {
  auto& skipped = report.skipped;
  const bool there = tree.entry_exists(moved.to);
  const bool taken = tree.entry_exists(moved.from);
  // Gone from where the pass put it and back at its old place: undone before.
  if (!there && taken) {
    ++report.already_back;
    return;
  }
  if (!there) return skipped.push_back({moved.to, Reason::Gone});
  if (taken) return skipped.push_back({moved.to, Reason::Taken, moved.from});
  if (auto made = tree.create_dir_all(moved.from.parent_path()); !made)
    return skipped.push_back({moved.to, Reason::Failed, {}, made.error()});
  auto back = tree.rename_no_replace(moved.to, moved.from);
  if (back) return report.put_back.push_back(moved);
  // Something came or went between the look and the move.
  if (back.error().code == EEXIST) return skipped.push_back({moved.to, Reason::Taken, moved.from});
  if (back.error().not_found()) return skipped.push_back({moved.to, Reason::Gone});
  skipped.push_back({moved.to, Reason::Failed, {}, back.error()});
}

void undo_write(const files::Tree& tree, const AppliedAction::WroteDoc& doc, UndoReport& report) {
  // A document the pass created stays as it was written.
  if (!doc.previous) {
    if (tree.entry_exists(doc.path)) report.kept.push_back(doc.path);
    return;
  }
  // A link put in its place is not followed.
  auto now = tree.read_prefix(doc.path, kMaxWrittenDocBytes + 1, false);
  if (now && *now == *doc.previous) {  // undone before
    ++report.already_back;
    return;
  }
  if (doc.written_sha256) {
    // Only the pass's own text is given back its predecessor.
    if (!now)
      return report.skipped.push_back(
          document_skip(doc.path, now.error().not_found() ? Reason::Gone : Reason::Edited));
    if (now->size() > kMaxWrittenDocBytes || digest::sha256_hex(*now) != *doc.written_sha256)
      return report.skipped.push_back(document_skip(doc.path, Reason::Edited));
  }
  if (auto written = tree.write_whole(doc.path, *doc.previous); !written)
    return report.skipped.push_back(document_skip(doc.path, Reason::Failed, written.error()));
  report.restored.push_back(doc.path);
}

void undo_one(const files::Tree& tree, const AppliedAction& action, UndoReport& report) {
  if (const auto* dir = std::get_if<AppliedAction::CreatedDir>(&action.value)) {
    // Only an empty folder goes; one that holds anything now stays.
    (void)tree.remove_empty_dir(dir->path);
  } else if (const auto* moved = std::get_if<AppliedAction::Moved>(&action.value)) {
    undo_move(tree, *moved, report);
  } else {
    undo_write(tree, std::get<AppliedAction::WroteDoc>(action.value), report);
  }
}

// PATH without trailing separators, which would have the system follow a
// link at its end.
fs::path without_trailing_separators(const fs::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return fs::path(text);
}

// "a", "a and b", "a, b and c".
std::string and_list(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const auto& path : paths) names.push_back(text::lossy(path));
  return text::and_list(names);
}

}  // namespace

Result<void> apply_into(Receipt& receipt, const ActionRefs& actions, const Locks& locks,
                        journal::Journal* journal) {
  if (actions.empty()) return {};
  const files::Tree tree = TOVIK_TRY(open_tree(receipt.root));
  files::Folders folders(tree);
  // An entry at most per action, then the documents a pass writes: a
  // receipt of many moves is not copied as it grows. Room never used is
  // never touched.
  receipt.actions.reserve(receipt.actions.size() + actions.size() + contract::MAX_DOC_WRITES);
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

namespace {

// Writes the agent documents SCAN calls for, except locked ones, appending
// each write to RECEIPT.
Result<void> write_contract(Receipt& receipt, const Locks& locks,
                            const std::vector<LinkedResource>& linked, const scan::Scan& scan,
                            journal::Journal* journal) {
  auto writes = contract::plan_contract(receipt.root, scan, linked);
  std::erase_if(writes, [&](const contract::DocWrite& w) { return locks.is_locked(w.path); });
  if (writes.empty()) return {};
  const files::Tree tree = TOVIK_TRY(open_tree(receipt.root));
  std::vector<AppliedAction> batch;
  Result<void> stop;
  for (const auto& write : writes) {
    stop = paths::check_inside(write.path);
    if (!stop) break;
    std::string written_sha256 = digest::sha256_hex(write.content);
    AppliedAction wrote{AppliedAction::WroteDoc{
        write.path, contract::read_doc_text(tree, write.path), written_sha256}};
    if (journal) stop = journal->add({wrote, std::move(written_sha256)});
    if (!stop) break;
    batch.push_back(std::move(wrote));
  }
  auto done = carry_out_batch(receipt, journal, batch, [&](std::size_t i) -> Result<bool> {
    const contract::DocWrite& write = writes[i];
    TOVIK_TRY_VOID(files::at(tree.full(write.path), tree.write_whole(write.path, write.content)));
    return true;
  });
  if (done) done = stop;
  return done;
}

}  // namespace

Result<void> upkeep_contract(Receipt& receipt, const Locks& locks,
                             const std::vector<LinkedResource>& linked, scan::Scan& scan,
                             journal::Journal* journal) {
  const std::size_t before = receipt.actions.size();
  const auto done = write_contract(receipt, locks, linked, scan, journal);
  // The scan follows the documents written, also those before a failure.
  std::vector<fs::path> written;
  for (std::size_t i = before; i < receipt.actions.size(); ++i)
    written.push_back(std::get<AppliedAction::WroteDoc>(receipt.actions[i].value).path);
  if (done)
    scan::refresh(scan, written);
  else
    scan = scan::scan(receipt.root);
  return done;
}

Result<void> upkeep_contract(Receipt& receipt, const Locks& locks,
                             const std::vector<LinkedResource>& linked,
                             journal::Journal* journal) {
  // The documents describe the tree's top level alone: nothing below it
  // needs a look.
  return write_contract(receipt, locks, linked, scan::scan_top_level(receipt.root), journal);
}

Result<void> tend_pass_into(Receipt& receipt, const ActionRefs& actions, const Locks& locks,
                            const std::vector<LinkedResource>& linked, scan::Scan& scan,
                            journal::Journal* journal) {
  const std::size_t before = receipt.actions.size();
  if (auto applied = apply_into(receipt, actions, locks, journal); !applied) {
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
  return upkeep_contract(receipt, locks, linked, scan, journal);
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
                    const std::vector<LinkedResource>* linked, scan::Scan* scan) {
  Pass pass{std::move(receipt), std::nullopt};
  // Not even the agent documents go into the file-system root.
  if (auto allowed = scan::check_not_system_folder(pass.receipt.root); !allowed) {
    pass.error = allowed.error();
    return pass;
  }
  if (auto writable = storage::check_receipts_writable(); !writable) {
    pass.error = writable.error();
    return pass;
  }
  journal::Journal journal(pass.receipt);
  const auto done =
      !linked ? apply_into(pass.receipt, actions, locks, &journal)
      : scan  ? tend_pass_into(pass.receipt, actions, locks, *linked, *scan, &journal)
              : tend_pass_into(pass.receipt, actions, locks, *linked, &journal);
  if (!done) pass.error = done.error();
  // Nothing was changed, so there is nothing to record.
  if (pass.receipt.actions.empty()) journal.discard();
  return pass;
}

}  // namespace

Pass run_pass(Receipt receipt, const ActionRefs& actions, const Locks& locks) {
  return journaled_pass(std::move(receipt), actions, locks, nullptr, nullptr);
}

Pass run_pass(Receipt receipt, const ActionRefs& actions, const Locks& locks,
              const std::vector<LinkedResource>& linked) {
  return journaled_pass(std::move(receipt), actions, locks, &linked, nullptr);
}

Pass run_pass(Receipt receipt, const ActionRefs& actions, const Locks& locks,
              const std::vector<LinkedResource>& linked, scan::Scan& scan) {
  return journaled_pass(std::move(receipt), actions, locks, &linked, &scan);
}

std::string UndoSkip::to_string() const {
  std::string why;
  switch (reason) {
    case Reason::Gone:
      why = document ? "you removed it since" : "you moved it since";
      break;
    case Reason::Taken:
      why = "something else is at " + text::lossy(taken) + " now";
      break;
    case Reason::Edited:
      why = "you edited it since";
      break;
    case Reason::Failed:
      why = "could not put it back: " + error.to_string();
      break;
  }
  return text::lossy(path) + " (" + why + ")";
}

std::string UndoReport::outcome() const {
  const bool nothing_back = put_back.empty() && restored.empty() && skipped.empty();
  // A second undo: the documents that stay were named by the first.
  if (nothing_back && (already_back > 0 || kept.empty())) return "everything was back already";
  std::vector<std::string> parts;
  // A change that only created documents has nothing to put back: they stay.
  if (nothing_back) parts.push_back("nothing to put back");
  if (!put_back.empty())
    parts.push_back(put_back.size() == 1
                        ? "put back one file"
                        : "put back " + std::to_string(put_back.size()) + " files");
  if (!restored.empty()) parts.push_back("restored " + and_list(restored));
  if (!skipped.empty()) {
    std::vector<std::string> left;
    for (const auto& skip : skipped) left.push_back(skip.to_string());
    parts.push_back("left " + text::join(left, ", "));
  }
  if (!kept.empty()) parts.push_back(and_list(kept) + (kept.size() == 1 ? " stays" : " stay"));
  return text::join(parts, "; ");
}

Result<UndoReport> undo(const Receipt& receipt) {
  // A receipt is read back from disk: nothing in it may reach outside its root.
  TOVIK_TRY_VOID(check_receipt_paths(receipt));
  UndoReport report;
  if (receipt.actions.empty()) return report;
  // A root swapped for a link since the pass would have its files moved
  // about in wherever the link leads, which is no tree of the receipt's.
  if (files::folder_state(without_trailing_separators(receipt.root)) == files::FolderState::Link)
    return std::unexpected(TovikError::io_at(receipt.root, IoError::from_errno(ELOOP)));
  const files::Tree tree = TOVIK_TRY(open_tree(receipt.root));
  for (auto it = receipt.actions.rbegin(); it != receipt.actions.rend(); ++it)
    undo_one(tree, *it, report);
  // Met last first; told in the receipt's order.
  std::reverse(report.skipped.begin(), report.skipped.end());
  std::reverse(report.put_back.begin(), report.put_back.end());
  std::reverse(report.restored.begin(), report.restored.end());
  std::reverse(report.kept.begin(), report.kept.end());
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

std::optional<std::pair<const fs::path*, const fs::path*>> move_of(
    const engine::PlannedAction& action) {
  if (const auto* m = std::get_if<PlannedAction::Move>(&action.value))
    return std::pair{&m->from, &m->to};
  if (const auto* r = std::get_if<PlannedAction::Rename>(&action.value))
    return std::pair{&r->from, &r->to};
  return std::nullopt;
}

namespace {

// KEY's folder: the text before its last '/', empty at the top.
std::string_view parent_key(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

// The create-dirs of ACTIONS by their folder's key, the first of each.
std::unordered_map<std::string, std::size_t> created_folders(const ActionRefs& actions) {
  std::unordered_map<std::string, std::size_t> created;
  for (std::size_t i = 0; i < actions.size(); ++i)
    if (const auto* dir = std::get_if<PlannedAction::CreateDir>(&actions[i].get().value))
      created.try_emplace(paths::key_of(dir->path), i);
  return created;
}

}  // namespace

std::vector<std::size_t> groups_of(const ActionRefs& actions) {
  std::vector<std::size_t> group(actions.size());
  const auto created = created_folders(actions);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    group[i] = i;
    const auto move = move_of(actions[i]);
    const fs::path* to = move ? move->second : nullptr;
    if (!to || created.empty()) continue;
    const std::string key = paths::key_of(*to);
    for (std::string_view folder = parent_key(key); !folder.empty(); folder = parent_key(folder))
      if (const auto found = created.find(std::string(folder)); found != created.end()) {
        group[i] = found->second;
        break;
      }
  }
  return group;
}

std::vector<bool> with_filled_folders(const ActionRefs& actions, std::vector<bool> keep) {
  const auto created = created_folders(actions);
  if (created.empty()) return keep;
  std::unordered_set<std::size_t> filled;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto move = move_of(actions[i]);
    const fs::path* to = move ? move->second : nullptr;
    if (!to || !keep[i]) continue;
    const std::string key = paths::key_of(*to);
    for (std::string_view folder = parent_key(key); !folder.empty(); folder = parent_key(folder))
      if (const auto found = created.find(std::string(folder)); found != created.end())
        filled.insert(found->second);
  }
  for (std::size_t i = 0; i < actions.size(); ++i)
    if (std::holds_alternative<PlannedAction::CreateDir>(actions[i].get().value))
      keep[i] = filled.contains(i);
  return keep;
}

ActionRefs select_for_mode(const engine::Plan& plan, Mode mode) {
  switch (mode) {
    case Mode::AskFirst:
      return {};
    case Mode::AutoTidy:
      break;
    case Mode::FreeRein:
      return ActionRefs(plan.actions.begin(), plan.actions.end());
  }
  const ActionRefs all(plan.actions.begin(), plan.actions.end());
  const std::vector<std::size_t> group = groups_of(all);
  // A group is as sure as its least sure member.
  std::vector<bool> sure_group(all.size(), true);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (!is_sure_action(all[i])) sure_group[group[i]] = false;
  std::vector<bool> keep(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) keep[i] = sure_group[group[i]];
  keep = with_filled_folders(all, std::move(keep));
  ActionRefs chosen;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (keep[i]) chosen.push_back(all[i]);
  return chosen;
}

}  // namespace tovik_core::apply
