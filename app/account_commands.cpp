#include "app/account_commands.hpp"

namespace tovik_app_lib {

std::span<const Command> account_commands() { return {}; }

}  // namespace tovik_app_lib
