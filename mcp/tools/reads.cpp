/*
 * Three read-only tools describe tracked trees: list_trees, get_tree and conflicts. Each loads the
 * store, resolves a tree from the "tree" argument where one is needed, and builds a plain-text
 * reply and a structured JSON object from the same data. tree_line and tree_json keep list_trees
 * and get_tree describing a tree the same way. get_tree adds a scan of the tree's top level, while
 * conflicts hands its search to find_conflicts. call dispatches on exact names, and definitions
 * lists the same three tools with their schemas.
 */
#include "mcp/tools/reads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/conflicts.hpp"
#include "core/paths.hpp"
#include "core/scan.hpp"
#include "core/text.hpp"

namespace tovik_mcp::tools::reads {

namespace {

namespace fs = std::filesystem;
using tovik_core::Tree;
using tovik_core::text::lossy;

// Gives the wording used in reply text; the structured JSON uses to_string instead, e.g.
// "free-rein". The final empty return covers a value outside the three enumerators.
std::string_view mode_label(tovik_core::Mode mode) {
  switch (mode) {
    case tovik_core::Mode::AskFirst:
      return "ask first";
    case tovik_core::Mode::AutoTidy:
      return "auto tidy";
    case tovik_core::Mode::FreeRein:
      return "free rein";
  }
  return "";
}

// Builds one sentence per tree, e.g. "Atlas lives in /r/atlas, tended in auto tidy mode.". The
// root is turned into text through lossy.
std::string tree_line(const Tree& tree) {
  return tree.name + " lives in " + lossy(tree.root) + ", tended in " +
         std::string(mode_label(tree.mode)) + " mode.";
}

// The keys list_trees and get_tree share.
Json tree_json(const Tree& tree) {
  // Callers append further keys to this object. The keys come out sorted when dumped, which is the
  // order the tests expect.
  return Json{{"id", tree.id},
              {"name", tree.name},
              {"root", lossy(tree.root)},
              {"mode", tovik_core::types::to_string(tree.mode)},
              {"lock_policy", lock_policy_label(tree.lock_policy)},
              {"settle_secs", tree.settle_secs},
              {"preferences", tree.preferences}};
}

// Below 60 the exact count is kept, so 1 gives "1 seconds". Otherwise the value is rounded to the
// nearest minute: 89 / 60 = 1.48 rounds to 1, "a minute"; 90 / 60 = 1.5 rounds to 2, "2 minutes".
std::string settle_wording(std::uint64_t secs) {
  if (secs < 60) return std::to_string(secs) + " seconds";
  const double rounded = std::round(static_cast<double>(secs) / 60.0);
  // The comparison keeps the cast to uint64 in range, clamping anything beyond it to the type's
  // maximum.
  const std::uint64_t minutes = rounded >= 18446744073709551616.0
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : static_cast<std::uint64_t>(rounded);
  return minutes == 1 ? "a minute" : std::to_string(minutes) + " minutes";
}

// "one folder (a)", "2 folders (a, b)", or nothing for none.
std::optional<std::string> count_part(const std::vector<std::string>& names, std::string_view noun,
                                      std::string_view nouns) {
  // An empty list yields nothing, so layout_phrase can leave that part out entirely.
  if (names.empty()) return std::nullopt;
  const std::string list = " (" + tovik_core::text::join(names, ", ") + ")";
  if (names.size() == 1) return "one " + std::string(noun) + list;
  return std::to_string(names.size()) + " " + std::string(nouns) + list;
}

struct Layout {
  std::vector<std::string> folders;
  std::vector<std::string> files;
};

// scan returns entries at every depth, so only single-component paths are kept. Names ".", "..",
// "/" and dot-prefixed names are skipped.
Layout top_level(const fs::path& root) {
  Layout layout;
  for (const auto& entry : tovik_core::scan::scan(root).entries) {
    const auto parts = tovik_core::paths::components(entry.rel_path);
    if (parts.size() != 1 || parts[0] == "." || parts[0] == ".." || parts[0] == "/") continue;
    std::string name = tovik_core::text::lossy_utf8(parts[0]);
    if (name.starts_with('.')) continue;
    (entry.is_dir ? layout.folders : layout.files).push_back(std::move(name));
  }
  // The sort is bytewise, so uppercase sorts first: "Zeta" before "alpha", and "B.txt" before
  // "b.txt".
  std::sort(layout.folders.begin(), layout.folders.end());
  std::sort(layout.files.begin(), layout.files.end());
  return layout;
}

// E.g. "2 folders (archive, briefs) and one loose file (AGENTS.md)", or "nothing yet" when both
// lists are empty.
std::string layout_phrase(const Layout& layout) {
  std::vector<std::string> parts;
  if (auto folders = count_part(layout.folders, "folder", "folders")) parts.push_back(*folders);
  if (auto files = count_part(layout.files, "loose file", "loose files")) parts.push_back(*files);
  return parts.empty() ? "nothing yet" : tovik_core::text::join(parts, " and ");
}

// Takes no arguments, so only a store failure can make it fail. Each row adds only counts of locks
// and links; get_tree gives the full lists.
ToolResult list_trees() {
  const auto store = TOVIK_TRY(load_store());
  if (store.trees.empty())
    return ToolOutput::create("no trees yet. point tovik at a folder to begin.",
                              Json{{"trees", Json::array()}});

  std::string text = store.trees.size() == 1
                         ? "tovik is tending one project."
                         : "tovik is tending " + std::to_string(store.trees.size()) + " projects.";
  Json trees = Json::array();
  for (const Tree& tree : store.trees) {
    text += "\n" + tree_line(tree);
    Json row = tree_json(tree);
    row["locked_count"] = tree.locks.relative.size();
    row["linked_count"] = tree.linked.size();
    trees.push_back(std::move(row));
  }
  return ToolOutput::create(std::move(text), Json{{"trees", std::move(trees)}});
}

// Reads "tree" before loading the store, so a bad argument is reported even when the store is
// broken. conflicts does these two steps in the reverse order.
ToolResult get_tree(const Json& arguments) {
  const auto query = TOVIK_TRY(required_str(arguments, "tree"));
  const auto store = TOVIK_TRY(load_store());
  // The tree reference points into store, which stays alive for the rest of the call.
  const Tree& tree = *TOVIK_TRY(resolve_tree(store, query));

  std::vector<std::string> locked;
  for (const auto& path : tree.locks.relative) locked.push_back(lossy(path));
  Json linked = Json::array();
  std::vector<std::string> labels;
  for (const auto& link : tree.linked) {
    linked.push_back(linked_json(link));
    labels.push_back(link.label);
  }
  // Scans the disk on every call, so the layout always reflects the current files.
  const Layout layout = top_level(tree.root);

  Json structured = tree_json(tree);
  structured["locked_paths"] = locked;
  structured["linked"] = std::move(linked);
  structured["layout"] = Json{{"folders", layout.folders}, {"files", layout.files}};

  std::string text = tree_line(tree);
  text += "\nit waits about " + settle_wording(tree.settle_secs) + " of quiet before tending.";
  // An empty lock path still counts as one spot.
  if (locked.empty())
    text += "\nnothing is held in place; tovik may tend anything here.";
  else if (locked.size() == 1)
    text += "\none spot is held in place and left untouched.";
  else
    text += "\n" + std::to_string(locked.size()) + " spots are held in place and left untouched.";
  if (tree.preferences.empty())
    text += "\nno tidy preferences set yet.";
  else
    text += "\ntidy preferences: " + tovik_core::text::join(tree.preferences, "; ") + ".";
  if (!labels.empty()) text += "\nlinked: " + tovik_core::text::join(labels, ", ") + ".";
  text += "\nat the top level: " + layout_phrase(layout) + ".";
  return ToolOutput::create(std::move(text), std::move(structured));
}

// Loads the store before reading "tree", so a broken store is reported even when the argument is
// blank.
ToolResult conflicts(const Json& arguments) {
  const auto store = TOVIK_TRY(load_store());
  const auto query = TOVIK_TRY(required_str(arguments, "tree"));
  const Tree& tree = *TOVIK_TRY(resolve_tree(store, query));

  auto found = tovik_core::conflicts::find_conflicts(tree.root);
  // Wraps the core error with a prefix and returns it as a tool failure.
  if (!found)
    return std::unexpected("tovik could not look for conflicts: " + found.error().to_string());
  if (found->empty())
    return ToolOutput::create("no sync conflicts in " + tree.name + ". nothing to reconcile.",
                              Json{{"conflicts", Json::array()}});

  std::string text = std::to_string(found->size()) +
                     (found->size() == 1 ? " conflict in " : " conflicts in ") + tree.name +
                     " to reconcile:";
  Json pairs = Json::array();
  for (const auto& conflict : *found) {
    const std::string base = lossy(conflict.base);
    // Each line names the copy and its kind, then either sits it beside its original or says that
    // the original is gone.
    text += "\n- " + lossy(conflict.copy) + " (" + std::string(tovik_core::conflicts::kind_label(conflict.kind)) +
            "), " +
            (conflict.base_exists ? "alongside " + base
                                  : "its original (" + base + ") is no longer here");
    pairs.push_back(conflict_json(conflict));
  }
  text += "\ntovik never throws either away. open each pair and keep what you want.";
  return ToolOutput::create(std::move(text), Json{{"conflicts", std::move(pairs)}});
}

}  // namespace

std::string_view lock_policy_label(tovik_core::LockPolicy policy) {
  return tovik_core::types::to_string(policy);
}

Json linked_json(const tovik_core::LinkedResource& link) {
  // Indexed by the identity variant's alternative index, so this order must follow the order of
  // alternatives in that variant.
  static constexpr std::string_view kKinds[] = {"url", "repo", "path", "tree"};
  return Json{{"id", link.id},
              {"label", link.label},
              {"kind", kKinds[link.identity.value.index()]},
              {"resolves_to", link.identity.resolve()}};
}

Json conflict_json(const tovik_core::conflicts::Conflict& conflict) {
  return Json{{"copy", lossy(conflict.copy)},
              {"base", lossy(conflict.base)},
              {"base_exists", conflict.base_exists},
              {"kind", tovik_core::conflicts::kind_label(conflict.kind)}};
}

// get_tree and conflicts share one schema that requires "tree"; list_trees takes no properties.
std::vector<ToolDef> definitions() {
  const Json tree_schema = input_schema(
      {{"tree", property("string", "which project: its name, its id, or its folder path.")}},
      {"tree"});
  return {
      {"list_trees",
       "list every project tovik is tending: its name, where it lives, and how much tovik does on "
       "its own. for one tree's full detail, see get_tree.",
       input_schema(Json::object(), {})},
      {"get_tree",
       "the full picture of one project: its mode, its locks, your tidy preferences, what it "
       "links to, and a glance at its top-level layout. for the whole list, see list_trees.",
       tree_schema},
      {"conflicts",
       "the sync conflicts in a project: the duplicate copies two devices left behind (a \"file "
       "2.md\" beside \"file.md\", a sync-conflict copy), each paired with the file it came from. "
       "read-only. tovik never picks a winner and never deletes; open each pair and keep what you "
       "want.",
       tree_schema},
  };
}

// Matching is exact and case-sensitive: "List_trees" falls through to nullopt.
CallOutcome call(std::string_view name, const Json& arguments) {
  if (name == "list_trees") return list_trees();
  if (name == "get_tree") return get_tree(arguments);
  if (name == "conflicts") return conflicts(arguments);
  return std::nullopt;
}

}  // namespace tovik_mcp::tools::reads
