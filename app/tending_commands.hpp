// Previewing and steering tending: previews of a tree or any folder, a
// one-off tidy, undo, the tending switch, the daemon's proposals, and the
// defaults for new trees.
#pragma once

#include <span>

#include "app/command.hpp"

namespace tovik_app_lib {

std::span<const Command> tending_commands();

// Whether an undo the user asked for is still waiting for the daemon.
bool undos_pending(const AppState& state);

}  // namespace tovik_app_lib
