#pragma once

#include <span>

#include "app/command.hpp"

namespace tovik_app_lib {

std::span<const Command> view_commands();

}  // namespace tovik_app_lib
