#include "app/lock_commands.hpp"

namespace tovik_app_lib {

std::span<const Command> lock_commands() { return {}; }

}  // namespace tovik_app_lib
