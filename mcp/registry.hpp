// `tovik-mcp register`: writes the server into the coding agents'
// configuration files. Named register_agents because `register` is a C++
// keyword.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik_mcp::registry {

// A failed run: the message printed after "Error: ", and the underlying
// cause printed under "Caused by:" when there is one.
struct Failure {
  std::string message;
  std::optional<std::string> cause;
};

enum class Agent { ClaudeCode, Cursor };

// One line of the report: a file and what was (or would be) done to it.
struct Change {
  std::filesystem::path path;
  std::string_view what;
};

// The /catchup command installed for Claude Code.
inline constexpr std::string_view CATCHUP_COMMAND =
    "---\n"
    "description: catch up on this project with tovik\n"
    "---\n"
    "\n"
    "Use Tovik's `catch_up` tool for the project in the current folder, and give me the\n"
    "briefing it returns. If it is unclear which project this folder is, call Tovik's\n"
    "`list_trees` first and match by folder, then catch up on that one.\n";

// ARGS are the command-line arguments after "register"; prints the report
// on standard output (or OUT).
std::expected<void, Failure> register_agents(const std::vector<std::string>& args);
std::expected<void, Failure> register_agents(const std::vector<std::string>& args,
                                             std::ostream& out);

// {"args": ["serve"], "command": COMMAND, "type": "stdio"}.
nlohmann::json server_entry(const std::filesystem::path& command);

// Brings the entry "tovik" under "mcpServers" of the agent file FILE up to
// date; writes nothing when DRY_RUN or when the entry is already current.
std::expected<Change, Failure> merge_config(const std::filesystem::path& file,
                                            const std::filesystem::path& command, bool dry_run);

}  // namespace tovik_mcp::registry
