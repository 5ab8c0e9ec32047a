#include "app/tree_commands.hpp"

namespace tovik_app_lib {

std::span<const Command> tree_commands() { return {}; }

}  // namespace tovik_app_lib
