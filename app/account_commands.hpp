// Signing in to the model gateway by e-mail link, the account's state, and
// signing out. The session token lives in the keychain (or the environment).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/command.hpp"
#include "core/model.hpp"

namespace tovik_app_lib {

std::span<const Command> account_commands();

std::string gateway_error_to_string(const tovik_core::model::LlmError& error);

// Whether LINK may be handed to the system's link handler: an https URL, or
// plain http to this machine (a gateway under test).
bool is_openable_sign_in_link(std::string_view link);

}  // namespace tovik_app_lib
