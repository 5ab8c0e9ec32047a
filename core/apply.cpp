#include "core/apply.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/contract.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/scan.hpp"

namespace tovik_core::apply {

namespace {

using engine::PlannedAction;

// A status call succeeds: something is there, symbolic links followed.
bool status_ok(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Result<void> check_unlocked(const Locks& locks, const fs::path& rel) {
  if (locks.is_locked(rel)) return std::unexpected(TovikError::locked_subtree(rel));
  return {};
}

Result<void> create_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (auto made = files::create_dir_all(parent); !made)
    return std::unexpected(TovikError::io_at(parent, made.error()));
  return {};
}

// Renames FROM to TO, refusing (as DestinationExists with REL_TO) an entry
// that appeared at TO after the caller looked.
Result<void> move_no_replace(const fs::path& from, const fs::path& to, const fs::path& rel_to,
                             const fs::path& failed_path) {
  auto moved = files::rename_no_replace(from, to);
  if (moved) return {};
  if (moved.error().code == EEXIST) return std::unexpected(TovikError::destination_exists(rel_to));
  return std::unexpected(TovikError::io_at(failed_path, moved.error()));
}

// Appends to RECEIPT what carrying ACTION out inside ROOT changed.
Result<void> apply_one(const fs::path& root, const PlannedAction& action, const Locks& locks,
                       Receipt& receipt) {
  if (const auto* dir = std::get_if<PlannedAction::CreateDir>(&action.value)) {
    TOVIK_TRY_VOID(check_unlocked(locks, dir->path));
    TOVIK_TRY_VOID(paths::check_inside(dir->path));
    const fs::path full = root / dir->path;
    if (status_ok(full)) return {};
    if (auto made = files::create_dir_all(full); !made)
      return std::unexpected(TovikError::io_at(full, made.error()));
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
  const fs::path full_from = root / *from;
  const fs::path full_to = root / *to;
  if (status_ok(full_to)) return std::unexpected(TovikError::destination_exists(*to));
  TOVIK_TRY_VOID(create_parent(full_to));
  TOVIK_TRY_VOID(move_no_replace(full_from, full_to, *to, full_from));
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

Result<void> undo_one(const fs::path& root, const AppliedAction& action) {
  if (const auto* dir = std::get_if<AppliedAction::CreatedDir>(&action.value)) {
    // Only an empty folder goes; one that holds anything now stays.
    ::rmdir((root / dir->path).c_str());
    return {};
  }
  if (const auto* moved = std::get_if<AppliedAction::Moved>(&action.value)) {
    const fs::path full_from = root / moved->from;
    const fs::path full_to = root / moved->to;
    TOVIK_TRY_VOID(create_parent(full_from));
    if (status_ok(full_from)) return std::unexpected(TovikError::destination_exists(moved->from));
    return move_no_replace(full_to, full_from, moved->from, full_to);
  }
  const auto& doc = std::get<AppliedAction::WroteDoc>(action.value);
  // A document the pass created stays as it was written.
  if (!doc.previous) return {};
  const fs::path full = root / doc.path;
  if (auto written = files::write_file_atomic(full, *doc.previous); !written)
    return std::unexpected(TovikError::io_at(full, written.error()));
  return {};
}

}  // namespace

Result<Receipt> apply_actions(const fs::path& root, const ActionRefs& actions, const Locks& locks,
                              std::string summary, std::string at) {
  Receipt receipt = Receipt::create(root, std::move(summary), std::move(at));
  for (const PlannedAction& action : actions)
    TOVIK_TRY_VOID(apply_one(root, action, locks, receipt));
  return receipt;
}

Result<void> upkeep_contract(Receipt& receipt, const Locks& locks,
                             const std::vector<LinkedResource>& linked) {
  const scan::Scan tree = scan::scan(receipt.root);
  for (auto& write : contract::plan_contract(receipt.root, tree, linked)) {
    if (locks.is_locked(write.path)) continue;
    TOVIK_TRY_VOID(paths::check_inside(write.path));
    const fs::path full = receipt.root / write.path;
    std::optional<std::string> previous;
    if (auto old = files::read_text_file(full)) previous = std::move(*old);
    if (auto written = files::write_file_atomic(full, write.content); !written)
      return std::unexpected(TovikError::io_at(full, written.error()));
    receipt.actions.push_back(
        {AppliedAction::WroteDoc{std::move(write.path), std::move(previous)}});
  }
  return {};
}

Result<Receipt> tend_pass(const fs::path& root, const ActionRefs& actions, const Locks& locks,
                          const std::vector<LinkedResource>& linked, std::string summary,
                          std::string at, std::optional<std::string> tree_id) {
  Receipt receipt =
      TOVIK_TRY(apply_actions(root, actions, locks, std::move(summary), std::move(at)));
  receipt.tree_id = std::move(tree_id);
  TOVIK_TRY_VOID(upkeep_contract(receipt, locks, linked));
  return receipt;
}

Result<void> undo(const Receipt& receipt) {
  // A receipt is read back from disk: nothing in it may reach outside its root.
  TOVIK_TRY_VOID(check_receipt_paths(receipt));
  for (auto it = receipt.actions.rbegin(); it != receipt.actions.rend(); ++it)
    TOVIK_TRY_VOID(undo_one(receipt.root, *it));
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
