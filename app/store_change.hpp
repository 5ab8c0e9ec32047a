// The one way a command changes the trees: under the store guard, applied to
// trees.json as it is on disk (so what tovik-mcp wrote meanwhile is kept),
// saved, and only then, with the guard released, the daemon and the pages
// are told.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/command.hpp"
#include "app/state.hpp"
#include "core/store.hpp"

namespace tovik_app_lib {

// A change to the trees; its answer, or its failure's text (nothing is
// saved then).
using TreeChange = std::function<CommandResult(tovik_core::Store&)>;

// Takes the store ("tovik's state is busy" once poisoned), applies CHANGE to
// the trees on disk and saves them; the running store then holds the saved
// trees. A trees.json that cannot be loaded is set aside, never saved over,
// and the change is made to the trees the running store holds.
// After the guard is released it sends THEN to the daemon, if given, and
// emits "tovik://changed". A failure sends and emits nothing; after a failed
// save the running store holds the trees it held before.
CommandResult change_trees(CommandContext& context, const TreeChange& change,
                           std::optional<DaemonMsg> then = std::nullopt);

}  // namespace tovik_app_lib
