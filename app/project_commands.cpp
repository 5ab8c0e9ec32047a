/*
 * Implements the page commands for search, meeting sources, conflicts and catch-up briefs. Each
 * takes a context and named arguments and answers with JSON or error text; kCommands lists them by
 * the names pages use. Commands that work on one tree first take a copy of it through
 * tree_copy_by_id, which refuses linked roots and system folders. Commands that change trees go
 * through change_trees. read_conflict_texts reads a bounded prefix of a conflicting file and
 * decides whether to show it whole, shortened, or not at all.
 */
#include "app/project_commands.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>
#include <vector>

#include "app/store_change.hpp"
#include "app/views.hpp"
#include "core/catchup.hpp"
#include "core/conflicts.hpp"
#include "core/files.hpp"
#include "core/index.hpp"
#include "core/meetings.hpp"
#include "core/scan.hpp"
#include "core/storage.hpp"
#include "core/text.hpp"

namespace tovik_app_lib {

namespace {

namespace fs = std::filesystem;
namespace text = tovik_core::text;
using tovik_core::Store;
using tovik_core::meetings::MeetingSourceConfig;
using tovik_core::meetings::MeetingSourceKind;

// kShownChars caps the characters shown of a conflict file. kShownBytes is the size up to which a
// read that was not cut is shown whole.
constexpr std::size_t kShownChars = 8000;
constexpr std::size_t kShownBytes = 8000;

CommandResult search_all(CommandContext& context, const Args& args) {
  const std::string query = TOVIK_TRY(args.string("query"));
  const std::optional<std::uint64_t> limit = TOVIK_TRY(args.optional_unsigned_integer("limit"));
  const std::string_view trimmed = text::trim(query);
  // A blank query answers an empty list without opening the index.
  if (trimmed.empty()) return Json::array();

  struct Copied {
    std::string id, name;
    fs::path root;
    tovik_core::types::Locks locks;
  };
  std::vector<Copied> trees;
  {
    // store exists only inside this block. The trees are copied so that the index work below uses
    // copies only.
    auto store = TOVIK_TRY(lock_state(context.state));
    for (const auto& tree : store->trees) trees.push_back({tree.id, tree.name, tree.root, tree.locks});
  }

  auto index = tovik_core::index::Index::open();
  if (!index) return core_failure(index.error());
  // Trees with no rows in the index yet are indexed before searching. A failed reindex is ignored
  // and the search goes on. If listing the rows fails, no tree is reindexed.
  if (const auto with_rows = index->trees_with_rows())
    for (const auto& tree : trees)
      if (!with_rows->contains(tree.id)) (void)index->reindex_tree(tree.id, tree.root, tree.locks);
  // No tree filter is applied; without a limit argument, at most 20 hits come back.
  auto hits = index->search(std::nullopt, trimmed, limit.value_or(20));
  if (!hits) return core_failure(hits.error());

  Json out = Json::array();
  for (auto& hit : *hits) {
    // Falls back to the tree id when the hit's tree is not among the copied trees.
    std::string name = hit.tree_id;
    for (const auto& tree : trees) {
      if (tree.id == hit.tree_id) {
        name = tree.name;
        break;
      }
    }
    out.push_back(search_hit_view(hit, name));
  }
  return out;
}

CommandResult fetch_meetings(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  const auto tree = TOVIK_TRY(tree_copy_by_id(context.state, id));
  const std::string at = now_rfc3339();
  auto receipts = tovik_core::meetings::fetch_for_tree(tree, at, 20);
  if (!receipts) return core_failure(receipts.error());
  // Receipts are saved in order, and the first failed save ends the command; receipts saved before
  // it stay saved.
  for (const auto& receipt : *receipts) {
    if (auto saved = tovik_core::storage::save_receipt(receipt); !saved) return core_failure(saved.error());
  }
  // Answers the number of receipts fetched.
  return Json(receipts->size());
}

// Replaces the tree's source with SOURCE, saves, and tells the pages.
CommandResult store_meeting_source(CommandContext& context, const std::string& id,
                                   std::optional<MeetingSourceConfig> source) {
  return change_trees(context, [&](Store& store) -> CommandResult {
    if (auto set = store.set_meeting_source(id, source); !set) return core_failure(set.error());
    return Json(nullptr);
  });
}

CommandResult set_meeting_source(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  const std::string kind = TOVIK_TRY(args.string("kind"));
  const std::string path = TOVIK_TRY(args.string("path"));
  const std::optional<std::string> subdir = TOVIK_TRY(args.optional_string("subdir"));

  // The path is trimmed before use, and a blank path is refused with a prompt to choose a folder.
  const std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return std::unexpected(std::string("please choose a folder first."));
  MeetingSourceConfig config;
  config.enabled = true;
  if (kind == "folder") {
    config.kind.value = MeetingSourceKind::Folder{fs::path(trimmed)};
  } else if (kind == "obsidian") {
    std::optional<std::string> kept;
    // A blank subdir is stored as absent rather than as an empty name.
    if (subdir && !text::is_blank(*subdir)) kept = *subdir;
    config.kind.value = MeetingSourceKind::Obsidian{fs::path(trimmed), std::move(kept)};
  } else {
    // Any kind other than the two handled is refused, naming the kind.
    return std::unexpected("tovik does not know a meeting source called " + kind + ".");
  }
  return store_meeting_source(context, id, std::move(config));
}

CommandResult clear_meeting_source(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  // Passing no source clears the tree's meeting source.
  return store_meeting_source(context, id, std::nullopt);
}

CommandResult set_meeting_source_enabled(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  const bool enabled = TOVIK_TRY(args.boolean("enabled"));
  return change_trees(context, [&](Store& store) -> CommandResult {
    auto* tree = store.get_mut(id);
    if (!tree) return std::unexpected(std::string("no such tree"));
    // A tree without a meeting source is left unchanged, and the command still succeeds.
    if (tree->meeting_source) tree->meeting_source->enabled = enabled;
    return Json(nullptr);
  });
}

CommandResult list_conflicts(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  const fs::path root = TOVIK_TRY(tree_copy_by_id(context.state, id)).root;
  auto conflicts = tovik_core::conflicts::find_conflicts(root);
  if (!conflicts) return core_failure(conflicts.error());

  Json out = Json::array();
  for (const auto& conflict : *conflicts) {
    const ShownText copy = read_conflict_texts(root / conflict.copy);
    ShownText base{"", std::string("the original is no longer here.")};
    // When the original is gone, a fixed note takes its place, so the view always has both sides.
    if (conflict.base_exists) base = read_conflict_texts(root / conflict.base);
    out.push_back(conflict_view(conflict, copy, base));
  }
  return out;
}

CommandResult catch_up(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  const auto tree = TOVIK_TRY(tree_copy_by_id(context.state, id));
  const tovik_core::meetings::ArchiveMeetings archive(tree.root);
  auto brief = tovik_core::catchup::catch_up(tree, archive, 5, 5);
  if (!brief) return core_failure(brief.error());
  return catch_up_view(*brief);
}

constexpr std::array kCommands = {
    Command{"search_all", search_all},
    Command{"fetch_meetings", fetch_meetings},
    Command{"set_meeting_source", set_meeting_source},
    Command{"clear_meeting_source", clear_meeting_source},
    Command{"set_meeting_source_enabled", set_meeting_source_enabled},
    Command{"list_conflicts", list_conflicts},
    Command{"catch_up", catch_up},
};

}  // namespace

std::span<const Command> project_commands() { return kCommands; }

// Converts a core error into the text the pages show, wrapped as an unexpected value.
std::unexpected<std::string> core_failure(const tovik_core::TovikError& error) {
  return std::unexpected(error_to_string(error));
}

std::expected<tovik_core::types::Tree, std::string> tree_copy_by_id(AppState& state,
                                                              std::string_view id) {
  auto store = TOVIK_TRY(lock_state(state));
  const auto* tree = store->get(id);
  if (!tree) return std::unexpected(std::string("no such tree"));
  // A tree whose root is a link is refused with link_refusal's text.
  if (tovik_core::files::folder_state(tree->root) == tovik_core::files::FolderState::Link)
    return std::unexpected(link_refusal(tree->name));
  // A tree at "/" or a system folder (an older trees.json) is left alone.
  if (auto allowed = tovik_core::scan::check_not_system_folder(tree->root); !allowed)
    return core_failure(allowed.error());
  // Returns a copy made while the store was held, so callers can use it afterwards.
  return *tree;
}

ShownText read_conflict_texts(const fs::path& path) {
  const ShownText unreadable{"", std::string("tovik could not read this file just now.")};
  struct stat info {};
  // A path that cannot be stat'ed, or is not a regular file (a folder, for example), gets the
  // unreadable note.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return unreadable;

  // Enough bytes for the characters shown, however wide each is.
  constexpr std::size_t max_bytes = kShownChars * 4;
  auto bytes = tovik_core::files::read_file_prefix(path, max_bytes);
  if (!bytes) return unreadable;
  // cut is true only when the read filled its limit and the file is larger still. A file exactly
  // max_bytes long is not cut.
  const bool cut = bytes->size() == max_bytes && static_cast<std::uint64_t>(info.st_size) > max_bytes;

  // Walk the characters; a read cut short may end inside one.
  std::size_t pos = 0, chars = 0, shown_end = 0;
  while (pos < bytes->size()) {
    const std::size_t start = pos;
    if (!text::decode_utf8(*bytes, pos)) {
      // When the read was cut, an invalid sequence starting within the last three bytes is taken
      // as a character split by the limit, and the walk stops there. Any other invalid sequence
      // marks the file as binary.
      if (cut && bytes->size() - start < 4) break;
      return {"", "a binary file (" + std::to_string(info.st_size) + " bytes), not shown."};
    }
    // shown_end records the byte offset just after the kShownChars-th character.
    if (++chars == kShownChars) shown_end = pos;
  }
  if (!cut && bytes->size() <= kShownBytes) return {std::move(*bytes), std::nullopt};
  // Example: a 10000-byte ASCII file is read whole and not cut, but it exceeds kShownBytes. It has
  // 10000 characters, so shown_end is 8000, and the first 8000 bytes are shown with the long-file
  // note.
  if (chars >= kShownChars) bytes->resize(shown_end);
  return {std::move(*bytes), std::string("showing the start of a long file.")};
}

}  // namespace tovik_app_lib
