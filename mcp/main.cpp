// tovik-mcp: the tool server coding agents start ("serve"), and its
// registration in their configuration files ("register").
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/files.hpp"
#include "core/journal.hpp"
#include "core/text.hpp"
#include "mcp/registry.hpp"
#include "mcp/server.hpp"
#include "mcp/tools/search.hpp"

namespace tovik_mcp {

namespace {

// The filter in TOVIK_LOG ("trace" ... "off"), else warn.
spdlog::level::level_enum log_level() {
  const char* value = std::getenv("TOVIK_LOG");
  if (!value) return spdlog::level::warn;
  const std::string word = tovik_core::text::ascii_lower(tovik_core::text::trim(value));
  const auto level = spdlog::level::from_str(word);
  // from_str answers "off" for any word it does not know.
  if (level == spdlog::level::off && word != "off") return spdlog::level::warn;
  return level;
}

// The log goes to standard error only: standard output carries the protocol.
void set_up_log() {
  const char* no_color = std::getenv("NO_COLOR");
  std::shared_ptr<spdlog::logger> logger;
  if (no_color && *no_color)
    logger = spdlog::stderr_logger_st("tovik-mcp");
  else
    logger = spdlog::stderr_color_st("tovik-mcp", spdlog::color_mode::always);
  logger->set_level(log_level());
  spdlog::set_default_logger(std::move(logger));
}

// Standard error is the last resort: a failure to write there goes unreported.
void write_all(int fd, std::string_view text) {
  (void)tovik_core::files::write_to_fd(fd, text);
}

int fail(const std::string& message, const std::optional<std::string>& cause = std::nullopt) {
  std::string text = "Error: " + message + "\n";
  if (cause) text += "\nCaused by:\n    " + *cause + "\n";
  write_all(STDERR_FILENO, text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away must end the loop with a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  set_up_log();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!tovik_core::text::is_valid_utf8(arg))
      return fail("argument " + std::to_string(i) +
                  " is not valid UTF-8 text: " + tovik_core::text::lossy_utf8(arg));
    args.emplace_back(arg);
  }

  const std::string_view command = args.empty() ? "serve" : std::string_view(args.front());
  if (command == "serve") {
    // A pass cut short by a crash, of this program or the desktop's, is
    // recorded before any request meets the receipts.
    for (const auto& warning : tovik_core::journal::recover_unfinished().warnings)
      spdlog::warn("{}", warning);
    // While the client finishes its own start, not at its first search.
    tools::search::open_ahead();
    const auto served = server::serve();
    return served ? 0 : fail(served.error().to_string());
  }
  if (command == "register") {
    const auto registered = registry::register_agents({args.begin() + 1, args.end()});
    return registered ? 0 : fail(registered.error().message, registered.error().cause);
  }
  if (command == "-V" || command == "--version") {
    const auto written = tovik_core::files::write_to_fd(
        STDOUT_FILENO, "tovik-mcp " + std::string(server::kVersion) + "\n");
    return written ? 0 : fail("writing the version", written.error().to_string());
  }
  return fail("unknown command " + std::string(command) + ". try: serve, register");
}

}  // namespace tovik_mcp

int main(int argc, char** argv) {
  return tovik_mcp::main(argc, argv);
}
