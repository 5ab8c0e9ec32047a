// What every command body shares: its context, its argument reader, its
// result, and the steps of the command surface (taking the store, telling
// the pages and the daemon, turning errors into the pages' texts).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/types.hpp"

namespace tovik_app_lib {

using Json = nlohmann::ordered_json;

// A command's answer: one JSON value, or the failure's text as the page
// receives it.
using CommandResult = std::expected<Json, std::string>;

// What a command body may use besides its arguments.
struct CommandContext {
  Shell& shell;
  AppState& state;
};

// The arguments of one request, decoded by kind under their keys. Every
// reader fails with "invalid args `{key}` for command `{command}`: {why}".
class Args {
 public:
  template <typename T>
  using Decoded = std::expected<T, std::string>;

  Args(std::string_view command, const tovik_core::json::Value& object)
      : command_(command), object_(object) {}

  Decoded<std::string> string(std::string_view key) const;
  Decoded<std::optional<std::string>> optional_string(std::string_view key) const;
  Decoded<bool> boolean(std::string_view key) const;
  Decoded<std::uint64_t> unsigned_integer(std::string_view key) const;
  Decoded<std::optional<std::uint64_t>> optional_unsigned_integer(std::string_view key) const;
  Decoded<std::vector<std::string>> strings(std::string_view key) const;
  Decoded<tovik_core::types::Mode> mode(std::string_view key) const;
  Decoded<tovik_core::types::LockPolicy> lock_policy(std::string_view key) const;

  std::string_view command() const { return command_; }

 private:
  // The value under KEY; none when absent or null.
  const tovik_core::json::Value* find(std::string_view key) const;
  std::string fail(std::string_view key, std::string_view why) const;
  template <typename T, typename Read>
  Decoded<T> required(std::string_view key, Read read) const;
  template <typename T, typename Read>
  Decoded<std::optional<T>> optional(std::string_view key, Read read) const;

  std::string_view command_;
  const tovik_core::json::Value& object_;
};

using CommandBody = CommandResult (*)(CommandContext&, const Args&);

struct Command {
  std::string_view name;
  CommandBody body;
};

// The store behind its guard, or "tovik's state is busy" once poisoned.
std::expected<Guarded<tovik_core::Store>::Guard, std::string> lock_state(AppState& state);

// "tovik://changed" with a null payload to every window.
void emit_changed(Shell& shell);

// Queues MESSAGE for the daemon; dropped silently when the daemon is gone.
void send_to_daemon(AppState& state, DaemonMsg message);

std::string error_to_string(const tovik_core::TovikError& error);
std::string runtime_error_to_string(const std::string& shell_error);

// The refusal to touch a tree whose root is now a symbolic link. Roots are
// resolved when a tree is adopted, so the link stands where the tree's own
// folder was, and whatever it points to is not the tree.
std::string link_refusal(std::string_view tree_name);

// The compact text of an answer; text that is not UTF-8 shows U+FFFD.
std::string to_compact_json(const Json& value);

}  // namespace tovik_app_lib
