/*
 * Registers the tending command handlers and the check for undos still waiting on the daemon. Each
 * handler reads its named arguments with TOVIK_TRY, which returns an argument error as the
 * command's answer. The handler then does one of four things: queues a message for the daemon,
 * plans a folder without changing it, runs a one-off pass with a receipt, or reads and writes
 * settings. Undo also bumps undos_asked and marks its receipt in undoing, and undos_pending
 * compares that count with the daemon's undos_handled.
 */
#include "app/tending_commands.hpp"

#include <array>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "app/views.hpp"
#include "app/project_commands.hpp"
#include "core/apply.hpp"
#include "core/contract.hpp"
#include "core/scan.hpp"
#include "core/storage.hpp"
#include "llm/planning.hpp"

namespace tovik_app_lib {

namespace {

namespace fs = std::filesystem;

// Queues the tend without checking the id; the test's "no-such-tree" is still answered null.
CommandResult tend_now(CommandContext& context, const Args& args) {
  std::string id = TOVIK_TRY(args.string("id"));
  send_to_daemon(context.state, msg::TendNow{std::move(id)});
  return Json(nullptr);
}

CommandResult dismiss_proposal(CommandContext& context, const Args& args) {
  std::string id = TOVIK_TRY(args.string("proposalId"));
  send_to_daemon(context.state, msg::DismissProposal{std::move(id)});
  return Json(nullptr);
}

CommandResult tend_preview(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  // Plans against the tree's own preferences and locks, and lists the paths the contract pass
  // would write; nothing is written, and the test finds every file where it was.
  const auto tree = TOVIK_TRY(tree_copy_by_id(context.state, id));
  auto plan = tovik_core::plan_folder_auto(tree.root, tree.preferences, tree.locks, std::nullopt);
  if (!plan) return core_failure(plan.error());
  const auto scan = tovik_core::scan::scan(tree.root);
  std::vector<fs::path> doc_writes;
  for (auto& write : tovik_core::contract::plan_contract(tree.root, scan, tree.linked))
    doc_writes.push_back(std::move(write.path));
  return preview_view(id, *plan, doc_writes);
}

// Any folder, not a tree: no preferences or locks, an empty tree id and no document writes.
CommandResult organize_preview(CommandContext&, const Args& args) {
  const std::string path = TOVIK_TRY(args.string("path"));
  auto plan = tovik_core::plan_folder_auto(path, {}, {}, std::nullopt);
  if (!plan) return core_failure(plan.error());
  return preview_view("", *plan, {});
}

CommandResult organize_apply(CommandContext&, const Args& args) {
  const std::string path = TOVIK_TRY(args.string("path"));
  const auto mode = TOVIK_TRY(args.mode("mode"));
  auto plan = tovik_core::plan_folder_auto(path, {}, {}, std::nullopt);
  if (!plan) return core_failure(plan.error());
  // Keeps the share of the plan the mode allows; with ask-first the test sees 0 moves, yet a
  // receipt is still returned.
  const auto picked = tovik_core::apply::select_for_mode(*plan, mode);
  // No move without a receipt that can undo it: a pass that stops part-way
  // records what it did.
  auto pass = tovik_core::apply::run_pass(
      tovik_core::Receipt::create(path, plan->summary, now_rfc3339()), picked, {});
  const auto& receipt = pass.receipt;
  // A failed pass saves its receipt only if it recorded actions, and that save's result is ignored
  // so the pass's own error is the answer.
  if (pass.error) {
    if (!receipt.actions.empty()) (void)tovik_core::storage::save_receipt(receipt);
    return core_failure(*pass.error);
  }
  if (auto saved = tovik_core::storage::save_receipt(receipt); !saved) return core_failure(saved.error());
  return receipt_view(receipt);
}

// Every undo is the daemon's: it may take as long as the receipt is large,
// and the command thread must answer at once.
CommandResult undo(CommandContext& context, const Args& args) {
  std::optional<std::string> folder = TOVIK_TRY(args.optional_string("folder"));
  std::optional<std::string> receipt_id = TOVIK_TRY(args.optional_string("receiptId"));
  // With neither argument nothing is sent and no counter moves.
  if (!receipt_id && !folder)
    return std::unexpected(std::string("tell me which folder to undo, or pass a receipt id"));
  std::optional<fs::path> where;
  // The folder is used only without a receipt id, so when both are given the receipt id wins.
  if (!receipt_id) where = fs::path(std::move(*folder));
  // Copied before receipt_id is moved into the message, to mark it as undoing afterwards.
  const std::optional<std::string> shown = receipt_id;
  // A refused send leaves undos_asked and undoing unchanged, so undos_pending does not wait for an
  // undo that was never queued.
  if (!context.state.daemon.send(msg::Undo{std::move(receipt_id), std::move(where)}))
    return std::unexpected(
        std::string("tovik's tending daemon is not running, so nothing was undone"));
  // Counted only after the send succeeded; undos_pending compares it with the daemon's
  // undos_handled.
  ++*context.state.undos_asked;
  // Only undos by receipt id are marked; a folder undo has no id to mark.
  if (shown) context.state.undoing->insert(*shown);
  emit_changed(context.shell);
  return Json(nullptr);
}

CommandResult set_tending(CommandContext& context, const Args& args) {
  const bool on = TOVIK_TRY(args.boolean("on"));
  context.state.tending->store(on);
  emit_changed(context.shell);
  return Json(nullptr);
}

CommandResult apply_proposal(CommandContext& context, const Args& args) {
  std::string id = TOVIK_TRY(args.string("proposalId"));
  send_to_daemon(context.state, msg::ApplyProposal{std::move(id)});
  return Json(nullptr);
}

CommandResult snooze_proposal(CommandContext& context, const Args& args) {
  std::string id = TOVIK_TRY(args.string("proposalId"));
  const std::uint64_t minutes = TOVIK_TRY(args.unsigned_integer("minutes"));
  send_to_daemon(context.state, msg::SnoozeProposal{std::move(id), minutes});
  return Json(nullptr);
}

CommandResult get_settings(CommandContext& context, const Args&) {
  tovik_core::Settings settings;
  {
    auto store = TOVIK_TRY(lock_state(context.state));
    settings = store->settings;
  }
  return settings_view(settings);
}

CommandResult set_settings(CommandContext& context, const Args& args) {
  const auto mode = TOVIK_TRY(args.mode("defaultMode"));
  const auto policy = TOVIK_TRY(args.lock_policy("defaultLockPolicy"));
  const std::uint64_t settle = TOVIK_TRY(args.unsigned_integer("defaultSettleSecs"));
  const bool notify = TOVIK_TRY(args.boolean("notify"));
  {
    auto store = TOVIK_TRY(lock_state(context.state));
    // A settings.json that cannot be read is not written over.
    if (auto current = tovik_core::Settings::load(); !current) return core_failure(current.error());
    tovik_core::Settings settings;
    settings.default_mode = mode;
    settings.default_lock_policy = policy;
    // A settle of 0 is stored as 1; the test sends 0 and reads back 1.
    settings.default_settle_secs = settle == 0 ? 1 : settle;
    settings.notify = notify;
    if (auto saved = settings.save(); !saved) return core_failure(saved.error());
    // Memory changes only after the save succeeded.
    store->settings = settings;
  }
  emit_changed(context.shell);
  return Json(nullptr);
}

constexpr std::array kCommands = {
    Command{"tend_now", tend_now},
    Command{"dismiss_proposal", dismiss_proposal},
    Command{"tend_preview", tend_preview},
    Command{"organize_preview", organize_preview},
    Command{"organize_apply", organize_apply},
    Command{"undo", undo},
    Command{"set_tending", set_tending},
    Command{"apply_proposal", apply_proposal},
    Command{"snooze_proposal", snooze_proposal},
    Command{"get_settings", get_settings},
    Command{"set_settings", set_settings},
};

}  // namespace

// A status lock that cannot be taken reports nothing pending; otherwise pending means handled <
// asked, e.g. 1 asked and 0 handled.
bool undos_pending(const AppState& state) {
  auto status = state.status->lock();
  return status && (*status)->undos_handled < *state.undos_asked;
}

std::span<const Command> tending_commands() { return kCommands; }

}  // namespace tovik_app_lib
