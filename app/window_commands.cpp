#include "app/window_commands.hpp"

namespace tovik_app_lib {

std::span<const Command> window_commands() { return {}; }

}  // namespace tovik_app_lib
