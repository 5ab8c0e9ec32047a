#include "app/store_change.hpp"

#include <utility>

#include "core/files.hpp"
#include "core/storage.hpp"

namespace tovik_app_lib {

namespace {

// SHIM: stands in for Store::update (without its file lock) until that is merged.
tovik_core::Result<void> update_shim(tovik_core::Store& store,
                                     const std::function<tovik_core::Result<void>(tovik_core::Store&)>& change) {
  tovik_core::Store changed;
  auto loaded = tovik_core::Store::load();
  const auto file = tovik_core::storage::state_dir() / "trees.json";
  if (loaded) changed.trees = std::move(loaded->trees);
  else if (tovik_core::files::entry_exists(file))
    (void)tovik_core::files::rename_no_replace(file, file.native() + ".unreadable-shim");
  changed.settings = store.settings;
  TOVIK_TRY_VOID(change(changed));
  store.trees = std::move(changed.trees);
  return store.save();
}

}  // namespace

CommandResult change_trees(CommandContext& context, const TreeChange& change,
                           std::optional<DaemonMsg> then) {
  Json answer;
  {
    auto store = TOVIK_TRY(lock_state(context.state));
    std::optional<std::string> refused;
    auto saved = update_shim(*store,
        [&](tovik_core::Store& on_disk) -> tovik_core::Result<void> {
          auto changed = change(on_disk);
          if (changed) {
            answer = std::move(*changed);
            return {};
          }
          refused = std::move(changed).error();
          return std::unexpected(tovik_core::TovikError::other(*refused));
        });
    if (refused) return std::unexpected(std::move(*refused));
    if (!saved) return std::unexpected(error_to_string(saved.error()));
  }
  if (then) send_to_daemon(context.state, std::move(*then));
  emit_changed(context.shell);
  return answer;
}

}  // namespace tovik_app_lib
