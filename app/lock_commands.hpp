#pragma once

#include <span>

#include "app/command.hpp"

namespace tovik_app_lib {

std::span<const Command> lock_commands();

}  // namespace tovik_app_lib
