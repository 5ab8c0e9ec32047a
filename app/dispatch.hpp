// The pages' request handler: picks a command by its exact name, decodes its
// arguments and runs its body.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "app/command.hpp"

namespace tovik_app_lib {

// Every command, in the order of the command index.
std::span<const Command> all_commands();

// The answer of command NAME, or none when no command has that name (the
// shell then rejects the call with "Command {name} not found").
std::optional<CommandResult> invoke_handler(CommandContext& context, std::string_view name,
                                            const tovik_core::json::Value& args);

}  // namespace tovik_app_lib
