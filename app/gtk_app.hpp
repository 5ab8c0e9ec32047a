// The desktop program's run function: builds the context on its start-up
// thread, creates the shell and its windows, sets up the state, the daemon
// and the tray, and runs the event loop.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/command.hpp"
#include "app/gtk_shell.hpp"
#include "app/gtk_tray.hpp"
#include "app/startup.hpp"

namespace tovik_app_lib {

// What set-up leaves running for the life of the program.
struct Running {
  Started started;
  std::unique_ptr<CommandContext> commands;
  std::unique_ptr<GtkTray> tray;
};

// The tray icon, its clicks and menu going to the tray handlers.
std::expected<std::unique_ptr<GtkTray>, std::string> build_tray(CommandContext& commands);

// Once the windows exist and before the event loop runs: the state and the
// daemon, the pages' request handler, the tray icon and the installer. Fails
// when the tray icon cannot be built.
std::expected<std::unique_ptr<Running>, std::string> setup(std::shared_ptr<GtkShell> shell);

// Returns the process's exit status: the one given to quit, or 101 when
// start-up fails.
int run();

}  // namespace tovik_app_lib
