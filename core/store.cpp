#include "core/store.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <spdlog/spdlog.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/storage.hpp"

namespace tovik_core::store {

namespace fs = std::filesystem;

namespace {

fs::path trees_file() {
  return storage::state_dir() / "trees.json";
}

// The trees in trees.json; none when the file is missing.
Result<std::optional<std::vector<types::Tree>>> read_trees() {
  const auto text = TOVIK_TRY(storage::read_state_file(trees_file()));
  if (!text) return std::nullopt;
  auto trees = types::trees_from_json(*text);
  if (!trees) return std::unexpected(TovikError::json(trees.error().to_string()));
  return std::move(*trees);
}

// The trees in trees.json; a missing file is no trees.
Result<std::vector<types::Tree>> load_trees() {
  auto trees = TOVIK_TRY(read_trees());
  return trees ? std::move(*trees) : std::vector<types::Tree>{};
}

// Holds a flock of KIND on the state directory's lock file until it goes
// out of scope (closing the descriptor releases it). Only a writer makes
// the file.
Result<files::Fd> lock_trees_file(int kind) {
  return storage::lock_state_file("trees.json.lock", kind);
}

// The exclusive lock of a read-modify-write; it makes the state directory.
Result<files::Fd> lock_for_update() {
  const fs::path folder = storage::state_dir();
  if (auto made = files::create_dir_all(folder); !made)
    return std::unexpected(TovikError::io_at(folder, made.error()));
  return lock_trees_file(LOCK_EX);
}

// Renames the unloadable trees.json out of the way under a name not yet taken.
Result<void> set_aside(const TovikError& why) {
  const fs::path from = trees_file();
  const auto aside = files::set_aside_unreadable(from);
  if (!aside) return std::unexpected(TovikError::io_at(from, aside.error()));
  spdlog::warn("trees.json could not be loaded ({}); set aside as {}",
               why.to_string(), aside->native());
  return {};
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
  store.trees = TOVIK_TRY(load_trees());
  return store;
}

Result<void> Store::save() const {
  return storage::write_state_file(trees_file(), [this] { return types::trees_to_json(trees); });
}

Result<void> Store::update(const std::function<Result<void>(Store&)>& change,
                           Unreadable unreadable) {
  const files::Fd lock = TOVIK_TRY(lock_for_update());
  auto on_disk = read_trees();
  if (!on_disk) {
    if (unreadable == Unreadable::Fail) return std::unexpected(std::move(on_disk).error());
    TOVIK_TRY_VOID(set_aside(on_disk.error()));
    on_disk = std::optional<std::vector<types::Tree>>{};
  }
  Store changed;
  if (*on_disk)
    changed.trees = std::move(**on_disk);
  else if (unreadable == Unreadable::UseHeld)
    changed.trees = trees;
  changed.settings = settings;
  TOVIK_TRY_VOID(change(changed));
  trees = std::move(changed.trees);
  return save();
}

Result<bool> Store::refresh_trees() {
  // Reading needs no lock, only patience with a writer; a lock file that
  // cannot be had (none yet, or not a file) is no reason not to read.
  const auto lock = lock_trees_file(LOCK_SH);
  auto on_disk = TOVIK_TRY(read_trees());
  if (!on_disk || *on_disk == trees) return false;
  trees = std::move(*on_disk);
  return true;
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
