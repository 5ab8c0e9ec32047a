// The flat records the pages get instead of the shared records, written as
// JSON with their keys in a fixed order, and the two commands that build the
// pages' main views: get_overview and daemon_status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.hpp"
#include "app/state.hpp"
#include "core/catchup.hpp"
#include "core/conflicts.hpp"
#include "core/engine.hpp"
#include "core/index.hpp"
#include "core/meeting_config.hpp"
#include "core/policy.hpp"
#include "core/receipt.hpp"
#include "core/settings.hpp"
#include "core/types.hpp"
#include "llm/account.hpp"

namespace tovik_app_lib {

std::span<const Command> view_commands();

// The name of PATH as the pages show it: its last component when that is an
// ordinary name, else the whole path (U+FFFD for bytes that are not UTF-8).
std::string display_path(const std::filesystem::path& path);

// The real-time clock as RFC 3339 UTC text; "unknown" outside four-digit years.
std::string now_rfc3339();

// The kind word of a linked resource: "url", "repo", "path" or "tree".
std::string_view identity_kind_word(const tovik_core::ResourceIdentity& identity);

Json action_view(const tovik_core::engine::PlannedAction& action);
Json receipt_view(const tovik_core::Receipt& receipt);
// TreeView of one tree.
Json overview_trees(const tovik_core::Tree& tree);
Json linked_view(const tovik_core::LinkedResource& link);
Json meeting_source_view(const tovik_core::meetings::MeetingSourceConfig& source);
Json settings_view(const tovik_core::Settings& settings);
Json proposal_view(const Proposal& proposal);
Json conflict_count_view(const ConflictCount& count);
Json tending_view(const TendingView& row);
Json activity_view(const ActivityEntry& entry);
// The payload of "tovik://undone".
Json undo_outcome_view(const UndoOutcome& outcome);

// How many recent changes the panel lists.
inline constexpr std::size_t RECENT_CHANGES = 3;
// How many older changes a page of get_changes holds unless asked, and at most.
inline constexpr std::size_t CHANGES_PAGE = 20;
inline constexpr std::size_t MAX_CHANGES_PAGE = 200;
// StatusView of a copy of the daemon's status; TENDING is the switch now.
Json status_view(const DaemonStatus& status, bool tending);
// PreviewView: TREE_ID is "" for a folder that need not be a tree.
Json preview_view(std::string_view tree_id, const tovik_core::engine::Plan& plan,
                  const std::vector<std::filesystem::path>& doc_paths);

// One folder of list_tree_nodes.
struct TreeNode {
  std::filesystem::path rel;
  std::uint64_t depth = 0;
  bool locked = false;
  bool locked_here = false;
};
Json tree_node_view(const TreeNode& node);
Json code_check_view(const tovik_core::policy::CodeCheck& check);

// SearchHitView; TREE_NAME is the hit's tree's name, or its id when no tree has it.
Json search_hit_view(const tovik_core::index::SearchHit& hit, std::string_view tree_name);

// One side of a conflict as the page shows it.
struct ShownText {
  std::string text;
  std::optional<std::string> note;
};
Json conflict_view(const tovik_core::conflicts::Conflict& conflict, const ShownText& copy,
                   const ShownText& base);

Json catch_up_view(const tovik_core::catchup::CatchUp& catch_up);
Json sign_in_start_view(const tovik_llm::account::SignInStart& start);
// STATE is "signed-out", "unreachable" or "active"; ACCOUNT only when active.
Json account_state_view(std::string_view state,
                        const std::optional<tovik_llm::account::AccountStatus>& account);

// The commands.
CommandResult get_overview(CommandContext& context, const Args& args);
// {"changes": [RecentChange...], "more": bool}: the changes on disk from
// `offset` (default 0) on, newest first, at most `limit` (default 20, at most
// 200); `more` while older ones remain or are still being read.
CommandResult get_changes(CommandContext& context, const Args& args);
CommandResult daemon_status(CommandContext& context, const Args& args);

}  // namespace tovik_app_lib
