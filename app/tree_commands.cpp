#include "app/tree_commands.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "app/store_change.hpp"
#include "app/views.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/policy.hpp"
#include "core/scan.hpp"
#include "core/storage.hpp"
#include "core/text.hpp"

namespace tovik_app_lib {

namespace fs = std::filesystem;
using tovik_core::Result;
using tovik_core::Store;
using tovik_core::TovikError;

namespace {

bool is_folder(const fs::path& path) {
  // A NUL would end the name early and name another folder.
  if (path.native().find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<fs::path> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(TovikError::io_at(path, tovik_core::IoError::last()));
  return fs::path(real.get());
}

// Where tovik's own state folder lies in a tree rooted at ROOT: its
// tree-relative path, "" when the tree is inside that folder, none when the
// two are apart.
std::optional<fs::path> own_state_within(const fs::path& root) {
  namespace paths = tovik_core::paths;
  const fs::path state = paths::canonical_or_given(tovik_core::storage::state_dir());
  if (paths::has_component_prefix(state, root)) return paths::strip_component_prefix(state, root);
  if (paths::has_component_prefix(root, state)) return fs::path();
  return std::nullopt;
}

// A core error, as the page reads it.
CommandResult failed(const TovikError& error) {
  return std::unexpected(error_to_string(error));
}

CommandResult no_such_tree() { return std::unexpected(std::string("no such tree")); }

// adopt_tree and create_tree: the name, given or from the path, then the
// new tree under the store guard; Reload and "tovik://changed" after.
template <auto Make>
CommandResult add_tree(CommandContext& context, const Args& args) {
  const std::string path = TOVIK_TRY(args.string("path"));
  const auto name = TOVIK_TRY(args.optional_string("name"));
  const auto policy = TOVIK_TRY(args.lock_policy("policy"));
  std::string tree_name = name ? *name : display_path(path);
  return change_trees(
      context,
      [&](Store& store) -> CommandResult {
        auto id = Make(store, tree_name, fs::path(path), policy);
        if (!id) return failed(id.error());
        return Json(std::move(*id));
      },
      msg::Reload{});
}

CommandResult release_tree(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  return change_trees(
      context,
      [&](Store& store) -> CommandResult {
        if (auto released = store.release(id); !released) return failed(released.error());
        return Json(nullptr);
      },
      msg::Reload{});
}

CommandResult set_tree_mode(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  const auto mode = TOVIK_TRY(args.mode("mode"));
  return change_trees(context, [&](Store& store) -> CommandResult {
    tovik_core::Tree* tree = store.get_mut(id);
    if (!tree) return failed(TovikError::tree_not_found(id));
    tree->mode = mode;
    return Json(nullptr);
  });
}

CommandResult set_tree_settle(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  const std::uint64_t secs = TOVIK_TRY(args.unsigned_integer("secs"));
  return change_trees(
      context,
      [&](Store& store) -> CommandResult {
        tovik_core::Tree* tree = store.get_mut(id);
        if (!tree) return no_such_tree();
        // No settle time at all would tend on every single change.
        tree->settle_secs = secs == 0 ? 1 : secs;
        return Json(nullptr);
      },
      msg::Reload{});
}

CommandResult set_tree_preferences(CommandContext& context, const Args& args) {
  const std::string id = TOVIK_TRY(args.string("id"));
  std::vector<std::string> preferences = TOVIK_TRY(args.strings("preferences"));
  std::erase_if(preferences, [](const std::string& p) { return tovik_core::text::is_blank(p); });
  return change_trees(context, [&](Store& store) -> CommandResult {
    tovik_core::Tree* tree = store.get_mut(id);
    if (!tree) return no_such_tree();
    tree->preferences = preferences;
    return Json(nullptr);
  });
}

}  // namespace

Result<std::string> new_tree_record(Store& store, std::string name, const fs::path& path,
                                    tovik_core::LockPolicy policy) {
  // Before the scan: a walk of "/" would hold the store for minutes.
  TOVIK_TRY_VOID(tovik_core::scan::check_not_system_folder(path));
  if (!is_folder(path)) return std::unexpected(TovikError::not_a_folder(path));
  const fs::path root = TOVIK_TRY(real_path(path));
  if (store.get_by_root(root)) return std::unexpected(TovikError::already_adopted(root));
  const auto scan = tovik_core::scan::scan(root);
  tovik_core::Tree tree = tovik_core::Tree::create(std::move(name), root);
  tree.mode = store.settings.default_mode;
  tree.settle_secs = store.settings.default_settle_secs;
  tree.lock_policy = policy;
  tree.locks = tovik_core::policy::initial_locks(scan, policy);
  // Tending tovik's own state would move the receipts undo needs, and each
  // pass's new receipt would start the next pass, without end.
  if (auto own = own_state_within(root)) tree.locks.relative.insert(std::move(*own));
  store.trees.push_back(std::move(tree));
  return store.trees.back().id;
}

Result<std::string> checked_tree_for_folder(Store& store, std::string name, const fs::path& path,
                                            tovik_core::LockPolicy policy) {
  TOVIK_TRY_VOID(tovik_core::scan::check_not_system_folder(path));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::unexpected(TovikError::already_exists(path));
  if (auto made = tovik_core::files::create_dir_all(path); !made)
    return std::unexpected(TovikError::io_at(path, made.error()));
  return new_tree_record(store, std::move(name), path, policy);
}

std::span<const Command> tree_commands() {
  static constexpr Command kCommands[] = {
      {"adopt_tree", add_tree<new_tree_record>},
      {"create_tree", add_tree<checked_tree_for_folder>},
      {"release_tree", release_tree},
      {"set_tree_mode", set_tree_mode},
      {"set_tree_settle", set_tree_settle},
      {"set_tree_preferences", set_tree_preferences},
  };
  return kCommands;
}

}  // namespace tovik_app_lib
