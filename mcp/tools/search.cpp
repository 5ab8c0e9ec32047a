#include "mcp/tools/search.hpp"

#include <sys/stat.h>

#include "core/index.hpp"
#include "core/storage.hpp"

namespace tovik_mcp::tools::search {

namespace {

using tovik_core::index::Index;

// The server keeps one connection to the index between calls, so that what
// it learnt about which trees have rows lasts; it opens another when the
// state directory names another file or the file was replaced.
struct Kept {
  Index index;
  std::filesystem::path file;
  dev_t device;
  ino_t inode;
};
std::optional<Kept> kept;

std::filesystem::path index_file() {
  return tovik_core::storage::state_dir() / "index.sqlite3";
}

void keep(Index index, std::filesystem::path file) {
  // A file that cannot be looked at now is opened afresh on the next call.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) st = {};
  kept.emplace(Kept{std::move(index), std::move(file), st.st_dev, st.st_ino});
}

tovik_core::Result<Index*> connection() {
  std::filesystem::path file = index_file();
  struct stat st {};
  if (kept && kept->file == file && ::stat(file.c_str(), &st) == 0 && st.st_dev == kept->device &&
      st.st_ino == kept->inode)
    return &kept->index;
  kept.reset();
  keep(TOVIK_TRY(Index::open()), std::move(file));
  return &kept->index;
}

// A tree is indexed on its first search; keeping it current is the daemon's job.
tovik_core::Result<void> ensure_indexed(Index& index, const tovik_core::Tree& tree) {
  auto has_rows = index.has_rows(tree.id);
  if (!has_rows || *has_rows) return {};
  TOVIK_TRY(index.reindex_tree(tree.id, tree.root, tree.locks));
  return {};
}

ToolResult run(const Json& arguments) {
  const auto query = TOVIK_TRY(required_str(arguments, "query"));
  const auto limit = read_limit(arguments, "limit", 10);
  const auto store = TOVIK_TRY(load_store());
  auto index = connection();
  if (!index)
    return std::unexpected("tovik could not get ready to search just now: " +
                           index.error().to_string());

  tovik_core::Result<std::vector<tovik_core::index::SearchHit>> hits;
  if (const auto tree_query = optional_str(arguments, "tree")) {
    const auto& tree = *TOVIK_TRY(resolve_tree(store, *tree_query));
    if (auto ready = ensure_indexed(**index, tree); !ready)
      return std::unexpected("tovik could not get " + tree.name +
                             " ready to search: " + ready.error().to_string());
    hits = (*index)->search(tree.id, query, limit);
    if (!hits)
      return std::unexpected("tovik could not search " + tree.name + ": " +
                             hits.error().to_string());
  } else {
    // A tree that cannot be indexed is searched as far as the index holds it.
    if (const auto with_rows = (*index)->trees_with_rows())
      for (const auto& tree : store.trees)
        if (!with_rows->contains(tree.id))
          (void)(*index)->reindex_tree(tree.id, tree.root, tree.locks);
    hits = (*index)->search(std::nullopt, query, limit);
    if (!hits) return std::unexpected("tovik could not search: " + hits.error().to_string());
  }

  if (hits->empty())
    return ToolOutput::create("nothing matched \"" + query + "\" yet.",
                              Json{{"hits", Json::array()}});

  std::string text =
      "found " +
      (hits->size() == 1 ? std::string("one match") : std::to_string(hits->size()) + " matches") +
      " for \"" + query + "\":";
  Json rows = Json::array();
  for (const auto& hit : *hits) {
    const auto* tree = store.get(hit.tree_id);
    const std::string& tree_name = tree ? tree->name : hit.tree_id;
    text += "\n  " + tree_name + " \u00B7 " + hit.rel_path + "\n    " + hit.snippet;
    rows.push_back(Json{{"tree_id", hit.tree_id},
                        {"tree_name", tree_name},
                        {"rel_path", hit.rel_path},
                        {"snippet", hit.snippet}});
  }
  return ToolOutput::create(std::move(text), Json{{"hits", std::move(rows)}});
}

}  // namespace

void open_ahead() {
  std::filesystem::path file = index_file();
  auto index = Index::open_if_ready();
  // Whatever fails here fails again, and is told, at the first search.
  if (!index || !*index) return;
  keep(std::move(**index), std::move(file));
}

std::vector<ToolDef> definitions() {
  return {
      {"search",
       "find files by keyword across your trees. give a query, and optionally a tree to narrow to "
       "and a limit (the default is ten). this is plain keyword search, no meaning matching, and "
       "it stays on your machine. for what changed lately see catch_up; to read a single file see "
       "read_file.",
       input_schema(
           {{"query", property("string", "the words to look for, e.g. \"budget q3\".")},
            {"tree", property("string",
                              "optional. a tree's name, id, or folder path, to look in just that "
                              "tree.")},
            {"limit",
             property("number", "optional. how many results to return at most (default ten).")}},
           {"query"})},
  };
}

CallOutcome call(std::string_view name, const Json& arguments) {
  if (name == "search") return run(arguments);
  return std::nullopt;
}

}  // namespace tovik_mcp::tools::search
