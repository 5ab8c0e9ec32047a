// `tovik-mcp register`: writes the server into the coding agents'
// configuration files. Named register_agents because `register` is a C++
// keyword.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tovik_mcp::registry {

// A failed run: the message printed after "Error: ", and the underlying
// cause printed under "Caused by:" when there is one.
struct Failure {
  std::string message;
  std::optional<std::string> cause;
};

// ARGS are the command-line arguments after "register"; prints the report
// on standard output.
std::expected<void, Failure> register_agents(const std::vector<std::string>& args);

}  // namespace tovik_mcp::registry
