#include "mcp/tools/locks.hpp"

#include <algorithm>
#include <functional>

#include "core/paths.hpp"
#include "core/policy.hpp"
#include "core/scan.hpp"
#include "core/text.hpp"

namespace tovik_mcp::tools::locks {

namespace {

namespace fs = std::filesystem;

// The tree a lock tool acts on, and the subpath it names ("" is the whole tree).
struct Target {
  tovik_core::Store store;
  std::string query;
  std::string tree_id;
  std::string subpath;
};

// ABSOLUTE made relative to ROOT when it lies inside it, as written or once
// links are resolved; none otherwise.
std::optional<fs::path> relative_to_root(const fs::path& root, const fs::path& absolute) {
  namespace paths = tovik_core::paths;
  if (paths::has_component_prefix(absolute, root))
    return paths::strip_component_prefix(absolute, root);
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  const fs::path real_root = paths::canonical_or_given(root);
  if (!ec && paths::has_component_prefix(resolved, real_root))
    return paths::strip_component_prefix(resolved, real_root);
  return std::nullopt;
}

// SUBPATH as a path inside ROOT, in the form the locks and the tending
// passes compare: "." components dropped, ".." folded into the name before
// it, an absolute path inside the root made relative. None when it leaves
// the tree. A path that needs none of this stays as written.
std::optional<std::string> inside_tree(const fs::path& root, const std::string& subpath) {
  fs::path path(subpath);
  bool rewritten = false;
  if (path.is_absolute()) {
    const auto relative = relative_to_root(root, path);
    if (!relative) return std::nullopt;
    path = *relative;
    rewritten = true;
  }
  std::vector<std::string_view> kept;
  const std::string& text = path.native();
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view part = std::string_view(text).substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      rewritten = true;
      if (part == "..") {
        if (kept.empty()) return std::nullopt;
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(part);
  }
  if (!rewritten) return subpath;
  std::string joined;
  for (const auto part : kept) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

std::expected<Target, std::string> read_target(const Json& arguments) {
  auto query = TOVIK_TRY(required_str(arguments, "tree"));
  auto store = TOVIK_TRY(load_store());
  const auto* tree = TOVIK_TRY(resolve_tree(store, query));
  const std::string given = optional_str(arguments, "subpath").value_or("");
  auto subpath = inside_tree(tree->root, given);
  if (!subpath)
    return std::unexpected("the subpath " + given +
                           " leaves the tree; pass a path inside it, relative to its root.");
  std::string id = tree->id;
  return Target{std::move(store), std::move(query), std::move(id), std::move(*subpath)};
}

std::string label(const std::string& subpath) {
  return subpath.empty() ? "the whole tree" : subpath;
}

// Applies EDIT to the tree's locks as trees.json holds them now, so a change
// another program saved meanwhile is kept.
std::expected<void, std::string> change_locks(
    Target& target, const std::function<void(tovik_core::types::Locks&)>& edit) {
  bool loaded = false, found = false;
  auto updated = target.store.update([&](tovik_core::Store& store) -> tovik_core::Result<void> {
    loaded = true;
    auto* tree = store.get_mut(target.tree_id);
    if (!tree) return std::unexpected(tovik_core::TovikError::tree_not_found(target.tree_id));
    found = true;
    edit(tree->locks);
    return {};
  });
  if (updated) return {};
  if (!loaded)
    return std::unexpected("tovik could not read its trees: " + updated.error().to_string());
  if (!found)
    return std::unexpected("no tree matches " + target.query +
                           ". see list_trees, or adopt it in tovik first.");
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
  const auto code = tovik_core::policy::code_check(scan, target.subpath);
  TOVIK_TRY_VOID(change_locks(
      target, [&](tovik_core::types::Locks& locks) { locks.unlock(target.subpath); }));

  const std::string unlocked = label(target.subpath);
  std::string text = "unlocked " + unlocked + ". tovik may tend it now (lock reverses this).";
  Json structured{{"code_warning", code.has_value()},
                  {"tree", target.tree_id},
                  {"unlocked", unlocked},
                  {"whole_tree", target.subpath.empty()}};
  if (code) {
    const std::size_t count = code->repos.size();
    text += " heads up: " + (code->path.empty() ? std::string("this tree") : code->path) +
            " holds code (" +
            (count == 1 ? std::string("1 git repo") : std::to_string(count) + " git repos") +
            "). tovik is for context, not code, so keep the code locked and unlock just the "
            "context beside it.";
    Json repos = Json::array();
    for (const auto& repo : code->repos) repos.push_back(tovik_core::text::lossy(repo));
    structured["repos"] = std::move(repos);
  }
  return ToolOutput::create(std::move(text), std::move(structured));
}

}  // namespace

std::vector<ToolDef> definitions() {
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

CallOutcome call(std::string_view name, const Json& arguments) {
  if (name == "lock") return lock(arguments);
  if (name == "unlock") return unlock(arguments);
  return std::nullopt;
}

}  // namespace tovik_mcp::tools::locks
