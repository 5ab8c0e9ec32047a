#include "core/store.hpp"

#include "core/paths.hpp"
#include "core/storage.hpp"

namespace tovik_core::store {

namespace fs = std::filesystem;

namespace {

fs::path trees_file() {
  return storage::state_dir() / "trees.json";
}

template <typename Trees>
auto find_tree(Trees& trees, std::string_view id) -> decltype(&trees.front()) {
  for (auto& tree : trees)
    if (tree.id == id) return &tree;
  return nullptr;
}

}  // namespace

Result<Store> Store::load() {
  Store store;
  store.settings = TOVIK_TRY(settings::Settings::load());
  const fs::path path = trees_file();
  const auto text = TOVIK_TRY(storage::read_state_file(path));
  if (text) {
    auto trees = types::trees_from_json(*text);
    if (!trees) return std::unexpected(TovikError::json(trees.error().to_string()));
    store.trees = std::move(*trees);
  }
  return store;
}

Result<void> Store::save() const {
  return storage::write_state_file(trees_file(), [this] { return types::trees_to_json(trees); });
}

const types::Tree* Store::get(std::string_view id) const { return find_tree(trees, id); }

types::Tree* Store::get_mut(std::string_view id) { return find_tree(trees, id); }

const types::Tree* Store::get_by_root(const fs::path& folder) const {
  const fs::path wanted = paths::canonical_or_given(folder);
  for (const auto& tree : trees)
    if (paths::same_path(paths::canonical_or_given(tree.root), wanted)) return &tree;
  return nullptr;
}

types::Tree* Store::get_by_root(const fs::path& folder) {
  return const_cast<types::Tree*>(std::as_const(*this).get_by_root(folder));
}

Result<void> Store::set_meeting_source(std::string_view tree_id,
                                       std::optional<meetings::MeetingSourceConfig> source) {
  types::Tree* tree = find_tree(trees, tree_id);
  if (!tree) return std::unexpected(TovikError::tree_not_found(std::string(tree_id)));
  tree->meeting_source = std::move(source);
  return {};
}

Result<void> Store::detach_link(std::string_view tree_id, std::string_view link_id) {
  types::Tree* tree = find_tree(trees, tree_id);
  if (!tree) return std::unexpected(TovikError::tree_not_found(std::string(tree_id)));
  const auto removed =
      std::erase_if(tree->linked, [&](const auto& link) { return link.id == link_id; });
  if (removed == 0) return std::unexpected(TovikError::link_not_found(std::string(link_id)));
  return {};
}

Result<types::Tree> Store::release(std::string_view tree_id) {
  for (auto it = trees.begin(); it != trees.end(); ++it) {
    if (it->id != tree_id) continue;
    types::Tree tree = std::move(*it);
    trees.erase(it);
    return tree;
  }
  return std::unexpected(TovikError::tree_not_found(std::string(tree_id)));
}

}  // namespace tovik_core::store
