#include "app/views.hpp"

namespace tovik_app_lib {

std::span<const Command> view_commands() { return {}; }

}  // namespace tovik_app_lib
