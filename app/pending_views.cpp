/*
 * Turns engine plans, planned actions, receipts and settings into JSON objects for the pages.
 * action_summary gives each planned action a short readable phrase. action_view pairs that phrase
 * with the op name, reason and confidence. preview_view wraps every action of a plan together with
 * the pending document writes, and receipt_view counts applied actions by kind instead of listing
 * them.
 */
#include "app/pending_views.hpp"

#include <variant>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tovik_app_lib::pending_views {

namespace engine = tovik_core::engine;

std::string display_path(const std::filesystem::path& path) { return tovik_core::text::lossy(path); }

std::string now_rfc3339() { return tovik_core::clock::now_rfc3339(); }

namespace {

// The phrase is chosen by the action's alternative at compile time. The final branch covers every
// alternative not named above, so each of those must have a path member.
std::string action_summary(const engine::PlannedAction& action) {
  using A = engine::PlannedAction;
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::CreateDir>) {
          return "new folder " + display_path(a.path);
        } else if constexpr (std::is_same_v<T, A::Move>) {
          // Example: a move from inbox/a.md to notes/a.md reads "a.md into notes/". A destination
          // with no parent, such as a bare a.md, reads "a.md into the root".
          const auto parent = a.to.parent_path();
          const std::string into = parent.empty() ? "the root" : display_path(parent) + "/";
          return tovik_core::paths::file_name_text(a.from) + " into " + into;
        } else if constexpr (std::is_same_v<T, A::Rename>) {
          return tovik_core::paths::file_name_text(a.from) + " to " +
                 tovik_core::paths::file_name_text(a.to);
        } else if constexpr (std::is_same_v<T, A::Merge>) {
          // Only the number of source files is shown, not their names.
          return "gather " + std::to_string(a.from.size()) + " files into " + display_path(a.to);
        } else {
          return "update " + display_path(a.path);
        }
      },
      action.value);
}

}  // namespace

Json action_view(const engine::PlannedAction& action) {
  const auto [reason, confidence] = std::visit(
      [](const auto& a) -> std::pair<std::string, std::string> {
        // The requires-expression checks at compile time whether this alternative has a confidence
        // member. Alternatives without one are reported as "high".
        if constexpr (requires { a.confidence; })
          return {a.reason, std::string(engine::to_string(a.confidence))};
        else
          return {a.reason, "high"};
      },
      action.value);
  return Json{{"op", action.op()},
              {"summary", action_summary(action)},
              {"reason", reason},
              {"confidence", confidence}};
}

Json receipt_view(const tovik_core::Receipt& receipt) {
  // Only three kinds of applied action are counted; any other kind adds to no counter.
  std::uint64_t moved = 0, dirs = 0, docs = 0;
  for (const auto& action : receipt.actions) {
    if (std::holds_alternative<tovik_core::AppliedAction::Moved>(action.value)) ++moved;
    if (std::holds_alternative<tovik_core::AppliedAction::CreatedDir>(action.value)) ++dirs;
    if (std::holds_alternative<tovik_core::AppliedAction::WroteDoc>(action.value)) ++docs;
  }
  // A receipt without a tree id is sent as JSON null, so the key is always present.
  return Json{{"id", receipt.id},
              {"tree_id", receipt.tree_id ? Json(*receipt.tree_id) : Json(nullptr)},
              {"summary", receipt.summary},
              {"moved", moved},
              {"dirs_created", dirs},
              {"docs_written", docs},
              {"at", receipt.at}};
}

Json preview_view(std::string_view tree_id, const engine::Plan& plan,
                  const std::vector<std::string>& doc_writes) {
  Json actions = Json::array();
  for (const auto& action : plan.actions) actions.push_back(action_view(action));
  // is_empty is true only when the plan has no actions and there are no document writes; either
  // one alone makes the preview non-empty.
  return Json{{"tree_id", tree_id},
              {"summary", plan.summary},
              {"actions", std::move(actions)},
              {"doc_writes", doc_writes},
              {"is_empty", plan.actions.empty() && doc_writes.empty()}};
}

}  // namespace tovik_app_lib::pending_views

namespace tovik_app_lib::pending_views {
// Mode and lock policy are sent as their text names; settle seconds and notify pass through
// unchanged.
Json settings_view(const tovik_core::Settings& settings) {
  return Json{{"default_mode", tovik_core::types::to_string(settings.default_mode)},
              {"default_lock_policy", tovik_core::types::to_string(settings.default_lock_policy)},
              {"default_settle_secs", settings.default_settle_secs},
              {"notify", settings.notify}};
}
}  // namespace tovik_app_lib::pending_views
