#include "app/store_change.hpp"

#include <utility>
#include <vector>

namespace tovik_app_lib {

CommandResult change_trees(CommandContext& context, const TreeChange& change,
                           std::optional<DaemonMsg> then) {
  Json answer;
  {
    auto store = TOVIK_TRY(lock_state(context.state));
    // A change that could not be saved is not kept: the next save starts from
    // trees.json and would drop it silently, and until then the daemon would
    // tend a tree the page was told was not adopted.
    std::vector<tovik_core::Tree> before = store->trees;
    std::optional<std::string> refused;
    auto saved = store->update(
        [&](tovik_core::Store& on_disk) -> tovik_core::Result<void> {
          auto changed = change(on_disk);
          if (changed) {
            answer = std::move(*changed);
            return {};
          }
          refused = std::move(changed).error();
          return std::unexpected(tovik_core::TovikError::other(*refused));
        },
        tovik_core::Unreadable::UseHeld);
    if (refused) return std::unexpected(std::move(*refused));
    if (!saved) {
      store->trees = std::move(before);
      return std::unexpected(error_to_string(saved.error()));
    }
  }
  if (then) send_to_daemon(context.state, std::move(*then));
  emit_changed(context.shell);
  return answer;
}

}  // namespace tovik_app_lib
