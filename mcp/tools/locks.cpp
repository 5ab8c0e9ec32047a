/*
 * Implements the lock and unlock tools, which add or remove one subpath in a tree's lock set held
 * in the store. read_target resolves the tree argument and turns the subpath into a form relative
 * to the tree root. change_locks then makes the edit through Store::update, giving each failure
 * stage (read, lookup, save) its own message. Before changing anything, unlock scans the tree so
 * it can warn when the subpath holds git repositories, but the warning never stops the unlock.
 */
#include "mcp/tools/locks.hpp"

#include <functional>

#include "core/policy.hpp"
#include "core/scan.hpp"
#include "core/text.hpp"

namespace tovik_mcp::tools::locks {

namespace {

// The tree a lock tool acts on, and the subpath it names ("" is the whole tree).
struct Target {
  // The store as loaded at the start of the call; change_locks updates through it, and unlock
  // reads the tree root from it.
  tovik_core::Store store;
  std::string query;
  // Kept by value because the edit looks the tree up again by id in the store that update reads.
  std::string tree_id;
  // Relative to the tree root; the tests show that trimming, dot and dot-dot segments, absolute
  // paths under the root and paths through a symlink all reduce to one stored form.
  std::string subpath;
};

std::expected<Target, std::string> read_target(const Json& arguments) {
  auto query = TOVIK_TRY(required_str(arguments, "tree"));
  auto store = TOVIK_TRY(load_store());
  const auto* tree = TOVIK_TRY(resolve_tree(store, query));
  // A missing subpath is passed as empty, meaning the whole tree; a path that leaves the tree
  // comes back as an error whose text is returned unchanged.
  auto subpath = tovik_core::types::Locks::subpath_in_tree(
      tree->root, optional_str(arguments, "subpath").value_or(""));
  if (!subpath) return std::unexpected(subpath.error().to_string());
  // The id is copied out before the Target is built, so it is read while store has not yet been
  // moved from.
  std::string id = tree->id;
  return Target{std::move(store), std::move(query), std::move(id), std::move(*subpath)};
}

// An empty subpath is shown as the whole tree; any other is shown as it came back from
// read_target.
std::string label(const std::string& subpath) {
  return subpath.empty() ? "the whole tree" : subpath;
}

// Applies EDIT to the tree's locks as trees.json holds them now, so a change
// another program saved meanwhile is kept.
std::expected<void, std::string> change_locks(
    Target& target, const std::function<void(tovik_core::types::Locks&)>& edit) {
  // The flags tell which stage failed: loaded is set once update has read the store and run the
  // callback, found once the tree exists in that read; if both are set, the failure came from the
  // save.
  bool loaded = false, found = false;
  auto updated = target.store.update([&](tovik_core::Store& store) -> tovik_core::Result<void> {
    loaded = true;
    auto* tree = store.get_mut(target.tree_id);
    // The tree can be gone in this fresh read even though the first load found it.
    if (!tree) return std::unexpected(tovik_core::TovikError::tree_not_found(target.tree_id));
    found = true;
    edit(tree->locks);
    return {};
  });
  if (updated) return {};
  // The callback never ran, so the read inside update failed.
  if (!loaded)
    return std::unexpected("tovik could not read its trees: " + updated.error().to_string());
  if (!found)
    return std::unexpected("no tree matches " + target.query +
                           ". see list_trees, or adopt it in tovik first.");
  // Both earlier stages passed, so the error comes from saving the store.
  return std::unexpected("tovik could not save: " + updated.error().to_string());
}

ToolResult lock(const Json& arguments) {
  auto target = TOVIK_TRY(read_target(arguments));
  TOVIK_TRY_VOID(change_locks(
      target, [&](tovik_core::types::Locks& locks) { locks.relative.insert(target.subpath); }));

  const std::string locked = label(target.subpath);
  return ToolOutput::create(
      "locked " + locked + ". tovik will leave it untouched (unlock reopens it).",
      Json{{"locked", locked}, {"tree", target.tree_id}, {"whole_tree", target.subpath.empty()}});
}

ToolResult unlock(const Json& arguments) {
  auto target = TOVIK_TRY(read_target(arguments));
  // A missing or unreadable root scans empty: the unlock goes on without a heads-up.
  const auto scan = tovik_core::scan::scan(target.store.get(target.tree_id)->root);
  // The tests show a repo at the tree root is reported only when the whole tree is unlocked, not
  // for a subpath like src.
  const auto code = tovik_core::policy::code_check(scan, target.subpath);
  TOVIK_TRY_VOID(change_locks(
      target, [&](tovik_core::types::Locks& locks) { locks.unlock(target.subpath); }));

  const std::string unlocked = label(target.subpath);
  std::string text = "unlocked " + unlocked + ". tovik may tend it now (lock reverses this).";
  // code_warning is always present; repos is added only when the check found code.
  Json structured{{"code_warning", code.has_value()},
                  {"tree", target.tree_id},
                  {"unlocked", unlocked},
                  {"whole_tree", target.subpath.empty()}};
  if (code) {
    const std::size_t count = code->repos.size();
    // An empty path means the check covered the whole tree, so it reads this tree; the count picks
    // the wording, for example 2 gives 2 git repos.
    text += " heads up: " + (code->path.empty() ? std::string("this tree") : code->path) +
            " holds code (" +
            (count == 1 ? std::string("1 git repo") : std::to_string(count) + " git repos") +
            "). tovik is for context, not code, so keep the code locked and unlock just the "
            "context beside it.";
    Json repos = Json::array();
    // Each repo path is converted to a string with text::lossy before it goes into the JSON array.
    for (const auto& repo : code->repos) repos.push_back(tovik_core::text::lossy(repo));
    structured["repos"] = std::move(repos);
  }
  return ToolOutput::create(std::move(text), std::move(structured));
}

}  // namespace

std::vector<ToolDef> definitions() {
  // Both tools share one schema with tree required and differ only in the subpath wording.
  const auto schema = [](std::string_view subpath_description) {
    return input_schema({{"tree", property("string", "which tree, by name, id, or folder path.")},
                         {"subpath", property("string", subpath_description)}},
                        {"tree"});
  };
  return {
      {"lock",
       "mark a subtree off limits so tovik leaves it untouched. pass a subpath for one folder or "
       "file, or omit "
       "it to lock the whole tree. the sibling unlock reverses this.",
       schema(
           "the path inside the tree to lock, relative to its root. omit to lock the whole tree.")},
      {"unlock",
       "let tovik tend a subtree again. pass a subpath for one folder or file, or omit it for the "
       "whole tree. if "
       "the folder holds code, tovik offers a gentle heads-up but still unlocks. the sibling lock "
       "reverses this.",
       schema("the path inside the tree to unlock, relative to its root. omit to unlock the whole "
              "tree.")},
  };
}

// Names are matched exactly, so Lock or another module's tool gets no outcome.
CallOutcome call(std::string_view name, const Json& arguments) {
  if (name == "lock") return lock(arguments);
  if (name == "unlock") return unlock(arguments);
  return std::nullopt;
}

}  // namespace tovik_mcp::tools::locks
