/*
 * Gathers the commands of seven per-area tables into one list ordered by the fixed command index,
 * and routes a call by name to the matching command's body. all_commands builds that list once, on
 * first use, and every later call and every lookup in invoke_handler reads the same list.
 */
#include "app/dispatch.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "app/account_commands.hpp"
#include "app/lock_commands.hpp"
#include "app/project_commands.hpp"
#include "app/tending_commands.hpp"
#include "app/tree_commands.hpp"
#include "app/views.hpp"
#include "app/window_commands.hpp"

namespace tovik_app_lib {

namespace {

// The command index, in its order.
constexpr std::array<std::string_view, 41> kIndex = {
    "get_overview",     "daemon_status",        "tend_now",
    "dismiss_proposal", "adopt_tree",           "create_tree",
    "release_tree",     "set_tree_mode",        "set_tree_settle",
    "set_tree_preferences", "lock_path",        "unlock_path",
    "code_check_path",  "list_tree_nodes",      "attach_link",
    "detach_link",      "search_all",           "fetch_meetings",
    "set_meeting_source", "clear_meeting_source", "set_meeting_source_enabled",
    "list_conflicts",   "catch_up",             "tend_preview",
    "organize_preview", "organize_apply",       "undo",
    "set_tending",      "apply_proposal",       "snooze_proposal",
    "get_settings",     "set_settings",         "sign_in_start",
    "sign_in_poll",     "account_status",       "session_status",
    "sign_out",         "open_window",          "hide_window",
    "launch_at_login_get", "launch_at_login_set",
};

std::vector<Command> collect() {
  std::vector<Command> out;
  for (auto table : {view_commands(), tree_commands(), lock_commands(), project_commands(),
                     tending_commands(), account_commands(), window_commands()})
    out.insert(out.end(), table.begin(), table.end());
  // A command's rank is its name's position in kIndex, so "tend_now" ranks 2; a name missing from
  // the index ranks 41, after every indexed name.
  const auto rank = [](const Command& c) {
    return std::find(kIndex.begin(), kIndex.end(), c.name) - kIndex.begin();
  };
  // The sort is stable, so commands of equal rank keep their collection order. This applies to
  // unindexed names and to any name that two tables both give, and the earlier one is the one
  // invoke_handler reaches.
  std::stable_sort(out.begin(), out.end(),
                   [&](const Command& a, const Command& b) { return rank(a) < rank(b); });
  return out;
}

}  // namespace

std::span<const Command> all_commands() {
  // A function-local static is initialized once, even under concurrent first calls, and the
  // returned span points into it for the rest of the program.
  static const std::vector<Command> commands = collect();
  return commands;
}

std::optional<CommandResult> invoke_handler(CommandContext& context, std::string_view name,
                                            const tovik_core::json::Value& args) {
  // A linear scan with exact, case-sensitive comparison, where the first match wins.
  for (const Command& command : all_commands()) {
    if (command.name != name) continue;
    // Arguments are decoded only after a name matches.
    const Args decoded(command.name, args);
    return command.body(context, decoded);
  }
  return std::nullopt;
}

}  // namespace tovik_app_lib
