// Keeps the installed copy of tovik-mcp (in the state directory's "bin")
// the same as the one shipped beside tovik-app, and registers a new copy
// with Claude Code. Runs once per start on a thread of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/shell.hpp"

namespace tovik_app_lib::mcp_setup {

struct Outcome {
  enum class Kind { NothingToDo, Installed, InstallFailed, RegisterFailed };
  Kind kind = Kind::NothingToDo;
  std::string text;  // the failure's text; the destination when installed
};

// The installed copy is current when both files' metadata can be read, their
// sizes are equal and the copy is not older than the source.
bool is_current(const std::filesystem::path& source, const std::filesystem::path& destination);

// Installs RESOURCE_DIR/tovik-mcp as {state dir}/bin/tovik-mcp when that copy
// is missing or not current, and runs the new copy with "register",
// "--agent", "claude-code". The copy is written beside the destination and
// renamed over it, so a running copy is never written into and an
// interrupted copy never takes its place.
Outcome install(const std::filesystem::path& resource_dir);

// The log line of OUTCOME; empty when there is nothing to say.
std::string log_line(const Outcome& outcome);

// install() from the shell's resource folder, its outcome logged.
void install_and_register(Shell& shell);

// The installer thread's body.
void agent_setup_thread_main(std::shared_ptr<Shell> shell);

}  // namespace tovik_app_lib::mcp_setup
