#include "app/project_commands.hpp"

namespace tovik_app_lib {

std::span<const Command> project_commands() { return {}; }

}  // namespace tovik_app_lib
