/*
 * Serves six commands over the store's trees: locking or unlocking a subpath, checking a folder
 * for repositories, listing a tree's folders, and attaching or detaching linked resources. Each
 * handler reads its arguments with TOVIK_TRY first, so a bad argument is answered before the store
 * is touched. Handlers that edit a tree pass a lambda to change_trees, which edits the Store and
 * returns the answer. The two read-only handlers copy the tree under the store guard with
 * copy_tree and scan its folder after that guard is released. lock_commands gives all six as a
 * static table from command name to handler.
 */
#include "app/lock_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "app/store_change.hpp"
#include "app/views.hpp"
#include "core/policy.hpp"
#include "core/scan.hpp"

namespace tovik_app_lib {

namespace fs = std::filesystem;
using tovik_core::Store;

namespace {

// The shared refusal text for a tree id the store does not hold. The tests expect exactly this
// text from lock, unlock, code check and node listing.
CommandResult no_such_tree() { return std::unexpected(std::string("no such tree")); }

// lock_path and unlock_path: one entry of the tree's locks, added or removed,
// saved even when that changed nothing. The subpath is read as tovik-mcp's
// lock tools read it, so "./docs" locks docs.
template <bool Lock>
CommandResult change_lock(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  // An absent subpath becomes the empty string, which the tests show locks the tree's root
  // (locked_paths [""]).
  const std::string given = TOVIK_TRY(args.optional_string("subpath")).value_or("");
  return change_trees(context, [&](Store& store) -> CommandResult {
    tovik_core::Tree* tree = store.get_mut(id);
    if (!tree) return no_such_tree();
    // subpath_in_tree reads the given text against the tree's root. "docs/", "./docs" and
    // "docs/../docs" all come out as "docs", and an absolute path under the root is made relative.
    // Anything that resolves outside the root is an error.
    const auto subpath = tovik_core::Locks::subpath_in_tree(tree->root, given);
    if (!subpath) return std::unexpected(error_to_string(subpath.error()));
    // Locking inserts into a set, so locking the same path twice keeps one entry. Unlocking
    // docs/api while docs is locked leaves docs locked, as the tests show.
    if constexpr (Lock)
      tree->locks.relative.insert(*subpath);
    else
      tree->locks.unlock(*subpath);
    // A repeated lock, or an unlock of a path that was never locked, also ends here with a null
    // answer rather than an error.
    return Json(nullptr);
  });
}

// A copy of the tree taken under the store guard, so the walk of its folder
// that follows does not hold up the daemon.
std::expected<tovik_core::Tree, std::string> copy_tree(CommandContext& context,
                                                       std::string_view id) {
  // The guard from lock_state lives only until this function returns, after the tree has been
  // copied out.
  auto store = TOVIK_TRY(lock_state(context.state));
  const tovik_core::Tree* tree = store->get(id);
  if (!tree) return std::unexpected(std::string("no such tree"));
  // The tree is returned by value, so the caller scans a snapshot that later store edits cannot
  // change.
  return *tree;
}

// Scans the whole tree root and passes the subpath to the policy as given. With no repository at
// or under that folder the answer is null. Otherwise the view gives the folder and the repository
// paths, as in {"folder":"docs","repos":["docs/tool"]}.
CommandResult code_check_path(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  const std::string subpath = TOVIK_TRY(args.optional_string("subpath")).value_or("");
  const tovik_core::Tree tree = TOVIK_TRY(copy_tree(context, id));
  const auto check = tovik_core::policy::code_check(tovik_core::scan::scan(tree.root), subpath);
  if (!check) return Json(nullptr);
  return code_check_view(*check);
}

CommandResult list_tree_nodes(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  // An absent or null maxDepth counts as 3. Depth 1 is a direct child of the root, so 0 lists
  // nothing and 3 includes a/b/c but not a/b/c/d.
  const std::uint64_t max_depth = TOVIK_TRY(args.optional_unsigned_integer("maxDepth")).value_or(3);
  const tovik_core::Tree tree = TOVIK_TRY(copy_tree(context, id));
  const auto scan = tovik_core::scan::scan(tree.root);
  Json nodes = Json::array();
  for (const auto& entry : scan.entries) {
    if (!entry.is_dir || entry.depth > max_depth) continue;
    // locked is true when the node or any folder above it is locked. locked_here is true only when
    // this exact rel is in the lock set, so with docs locked, docs/api is locked but not locked
    // here.
    nodes.push_back(tree_node_view(TreeNode{entry.rel_path, entry.depth,
                                            tree.locks.is_locked(entry.rel_path),
                                            tree.locks.relative.contains(entry.rel_path)}));
  }
  // By the bytes of the shown path, not by components: "a-b" before "a/b".
  // A node's first member is its rel.
  std::stable_sort(nodes.begin(), nodes.end(), [](const Json& a, const Json& b) {
    // Because the comparison is by bytes, uppercase sorts first: "B" comes before "a".
    return a.front().get_ref<const std::string&>() < b.front().get_ref<const std::string&>();
  });
  return nodes;
}

CommandResult attach_link(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  const std::string target = TOVIK_TRY(args.string("target"));
  const auto label = TOVIK_TRY(args.optional_string("label"));
  // Reading a repository's configuration happens before the store is taken.
  auto identity = tovik_core::ResourceIdentity::from_input(target);
  const std::string link_label = label ? *label : display_path(target);
  return change_trees(context, [&](Store& store) -> CommandResult {
    // Nothing checks for duplicates, so attaching one target twice gives two links with different
    // ids.
    auto link_id = new_linked_resource(store, id, link_label, identity);
    if (!link_id) return std::unexpected(error_to_string(link_id.error()));
    return Json(std::move(*link_id));
  });
}

CommandResult detach_link(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  const std::string resource_id = TOVIK_TRY(args.string("resourceId"));
  return change_trees(context, [&](Store& store) -> CommandResult {
    // Store errors are turned into their text, for example an unknown tree or an unknown resource
    // id.
    if (auto detached = store.detach_link(id, resource_id); !detached)
      return std::unexpected(error_to_string(detached.error()));
    return Json(nullptr);
  });
}

}  // namespace

// Reports a missing tree as a TovikError, whose text ("tree nope not found" in the tests) differs
// from no_such_tree. The id is read back from the element just pushed.
tovik_core::Result<std::string> new_linked_resource(Store& store, std::string_view tree_id,
                                                    std::string label,
                                                    tovik_core::ResourceIdentity identity) {
  tovik_core::Tree* tree = store.get_mut(tree_id);
  if (!tree) return std::unexpected(tovik_core::TovikError::tree_not_found(std::string(tree_id)));
  tree->linked.push_back(tovik_core::LinkedResource::create(std::move(label), std::move(identity)));
  return tree->linked.back().id;
}

std::span<const Command> lock_commands() {
  // The table is static, so the returned span stays valid for the whole program. change_lock is
  // instantiated once for locking and once for unlocking.
  static constexpr Command kCommands[] = {
      {"lock_path", change_lock<true>},
      {"unlock_path", change_lock<false>},
      {"code_check_path", code_check_path},
      {"list_tree_nodes", list_tree_nodes},
      {"attach_link", attach_link},
      {"detach_link", detach_link},
  };
  return kCommands;
}

}  // namespace tovik_app_lib
