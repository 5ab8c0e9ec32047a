// The pages' window and launch-at-login commands.
#pragma once

#include <span>

#include "app/command.hpp"

namespace tovik_app_lib {

std::span<const Command> window_commands();

}  // namespace tovik_app_lib
