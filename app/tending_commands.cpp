#include "app/tending_commands.hpp"

namespace tovik_app_lib {

std::span<const Command> tending_commands() { return {}; }

}  // namespace tovik_app_lib
