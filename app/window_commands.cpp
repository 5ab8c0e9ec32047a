/*
 * Backs four page commands: showing and focusing or hiding a window by its label through the
 * context's shell, and reading or setting launch at login through autostart. Each answers null, or
 * the boolean it read, as JSON, and turns a shell or autostart error into its message text. The
 * table is exposed as a span over a constant array.
 */
#include "app/window_commands.hpp"

#include <array>

#include "app/autostart.hpp"

namespace tovik_app_lib {

namespace {

std::unexpected<std::string> shell_failure(const std::string& error) {
  return std::unexpected(runtime_error_to_string(error));
}

CommandResult open_window(CommandContext& context, const Args& args) {
  const std::string label = TOVIK_TRY(args.string("label"));
  // An unknown label is not an error: the answer is null and no shell call is made.
  if (!context.shell.has_window(label)) return Json(nullptr);
  // Show goes before focus; when show fails, focus is never tried.
  if (auto shown = context.shell.show_window(label); !shown) return shell_failure(shown.error());
  if (auto focused = context.shell.focus_window(label); !focused)
    return shell_failure(focused.error());
  return Json(nullptr);
}

CommandResult hide_window(CommandContext& context, const Args& args) {
  const std::string label = TOVIK_TRY(args.string("label"));
  if (!context.shell.has_window(label)) return Json(nullptr);
  if (auto hidden = context.shell.hide_window(label); !hidden) return shell_failure(hidden.error());
  return Json(nullptr);
}

CommandResult launch_at_login_get(CommandContext&, const Args&) {
  auto enabled = autostart::is_enabled();
  if (!enabled) return std::unexpected(autostart_error_to_string(enabled.error()));
  return Json(*enabled);
}

CommandResult launch_at_login_set(CommandContext&, const Args& args) {
  const bool on = TOVIK_TRY(args.boolean("on"));
  if (auto set = autostart::set_enabled(on); !set)
    return std::unexpected(autostart_error_to_string(set.error()));
  return Json(nullptr);
}

// These names are what callers dispatch by.
constexpr std::array kCommands = {
    Command{"open_window", open_window},
    Command{"hide_window", hide_window},
    Command{"launch_at_login_get", launch_at_login_get},
    Command{"launch_at_login_set", launch_at_login_set},
};

}  // namespace

std::span<const Command> window_commands() { return kCommands; }

}  // namespace tovik_app_lib
