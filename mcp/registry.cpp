/*
 * Registers the server with coding agents. It parses the arguments into agents and a dry-run flag,
 * finds the running executable and the agents' home directory, then merges a "tovik" entry under
 * "mcpServers" into each agent's JSON file; for Claude Code it also installs the /catchup command
 * file. An existing file is read with the strict reader and converted to nlohmann json, with
 * KeptNumbers keeping number literals exactly as written, then dumped, restored and written
 * through an atomic replace that follows symbolic links. Each step returns std::expected<…,
 * Failure>. The report goes into a stream and is written to standard output only after the files,
 * so a failed report still fails the command.
 */
#include "mcp/registry.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tovik_mcp::registry {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tovik_core::text::lossy;

// The report texts are static literals, so the string_view in Change never outlives what it points
// at.
constexpr std::string_view kAdded = "tovik added to the tool list";
constexpr std::string_view kRegistered = "tovik's tools, already registered";
constexpr std::string_view kCommand = "the /catchup command";
constexpr std::string_view kCommandCurrent = "the /catchup command, already current";

std::unexpected<Failure> fail(std::string message, std::optional<std::string> cause = {}) {
  return std::unexpected(Failure{std::move(message), std::move(cause)});
}

std::string_view label(Agent agent) {
  return agent == Agent::ClaudeCode ? "claude code" : "cursor";
}

// Names accumulate in order: "--agent cursor --agent claude" gives both agents, "all" replaces
// whatever came before, and a name given twice is handled twice. DRY_RUN is set only when
// "--dry-run" appears.
std::expected<std::vector<Agent>, Failure> parse_agents(const std::vector<std::string>& args,
                                                        bool& dry_run) {
  std::vector<Agent> agents;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--dry-run") {
      dry_run = true;
    } else if (arg == "--agent") {
      // "--agent" as the last argument has no name to take.
      if (i + 1 == args.size()) return fail("--agent needs a name (claude-code, cursor, all)");
      // Advancing i consumes the name, so it is not read again as an option.
      const std::string& name = args[++i];
      if (name == "claude-code" || name == "claude")
        agents.push_back(Agent::ClaudeCode);
      else if (name == "cursor")
        agents.push_back(Agent::Cursor);
      else if (name == "all")
        agents = {Agent::ClaudeCode, Agent::Cursor};
      else
        return fail("tovik does not know the agent " + name);
    } else {
      return fail("unknown option " + arg + ". try: --agent <name>, --dry-run");
    }
  }
  // With no --agent, only Claude Code is registered.
  if (agents.empty()) agents.push_back(Agent::ClaudeCode);
  return agents;
}

// The running executable, the command the agents will start.
fs::path command_path() {
  std::error_code ec;
  // On Linux, /proc/self/exe links to the running binary; if it cannot be read, the bare program
  // name is used.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("tovik-mcp") : exe;
}

std::expected<fs::path, Failure> agent_home() {
  const char* own = std::getenv("TOVIK_AGENT_HOME");
  // TOVIK_AGENT_HOME takes precedence only when it is valid UTF-8; otherwise HOME is used.
  if (own && tovik_core::text::is_valid_utf8(own)) return fs::path(own);
  const char* home = std::getenv("HOME");
  // A missing HOME and one that is not UTF-8 share a message and differ only in the cause.
  if (!home) return fail("no HOME set; pass TOVIK_AGENT_HOME", "environment variable not found");
  if (!tovik_core::text::is_valid_utf8(home))
    return fail("no HOME set; pass TOVIK_AGENT_HOME",
                "environment variable was not valid unicode: \"" +
                    tovik_core::text::lossy_utf8(home) + "\"");
  return fs::path(home);
}

// Number literals of an agent's file, kept as written: nlohmann's numbers
// would turn an integer beyond 64 bits or "-0" into a float. Each stands in
// the parsed tree as a string that no file holds, and goes back on writing.
class KeptNumbers {
 public:
  explicit KeptNumbers(std::string_view text) {
    do prefix_ = "tovik-number-" + tovik_core::ids::new_uuid_v4() + "-";
    while (text.find(prefix_) != std::string_view::npos);
  }

  json stand_in(std::string literal) {
    literals_.push_back(std::move(literal));
    return json(prefix_ + std::to_string(literals_.size() - 1));
  }

  // DUMPED with every stand-in string replaced by its literal.
  std::string restore(const std::string& dumped) const {
    const std::string opening = "\"" + prefix_;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = dumped.find(opening, from)) != std::string::npos;) {
      const std::size_t digits = at + opening.size();
      const std::size_t close = dumped.find('"', digits);
      out.append(dumped, from, at - from);
      out += literals_.at(std::stoul(dumped.substr(digits, close - digits)));
      from = close + 1;
    }
    out.append(dumped, from);
    return out;
  }

 private:
  std::string prefix_;
  std::vector<std::string> literals_;
};

// The strict reader's value as a JSON map; duplicate keys keep the last value.
std::expected<json, tovik_core::json::Error> to_json(const tovik_core::json::Value& v,
                                                     KeptNumbers& numbers) {
  using tovik_core::json::Type;
  switch (v.type) {
    case Type::Null:
      return json(nullptr);
    case Type::Bool:
      return json(v.boolean);
    case Type::String:
      return json(v.text);
    case Type::Number: {
      // The nlohmann parse serves only to check that the literal is in range; its value is
      // discarded, and a rejected number is reported at the literal's end.
      if (json::parse(v.text, nullptr, false).is_discarded())
        return std::unexpected(tovik_core::json::error_at("number out of range", v.end));
      return numbers.stand_in(v.text);
    }
    case Type::Array: {
      json out = json::array();
      for (const auto& item : v.items) out.push_back(TOVIK_TRY(to_json(item, numbers)));
      return out;
    }
    case Type::Object: {
      json out = json::object();
      for (const auto& member : v.members)
        out[member.key] = TOVIK_TRY(to_json(member.value, numbers));
      return out;
    }
  }
  return json(nullptr);
}

std::expected<json, std::string> parse_config(std::string_view text, KeptNumbers& numbers) {
  auto value = tovik_core::json::parse(text);
  // The reader's errors already carry a position, while a conversion error is placed in TEXT
  // through locate.
  if (!value) return std::unexpected(value.error().to_string());
  auto converted = to_json(*value, numbers);
  if (!converted)
    return std::unexpected(tovik_core::json::locate(converted.error(), text).to_string());
  return std::move(*converted);
}

std::expected<void, Failure> create_parent(const fs::path& file) {
  const fs::path dir = file.parent_path();
  // A bare file name has no parent to create.
  if (dir.empty()) return {};
  if (auto made = tovik_core::files::create_dir_all(dir); !made)
    return fail("creating " + lossy(dir), made.error().to_string());
  return {};
}

// Where FILE's chain of symbolic links ends, whether or not anything is
// there yet (a link to a file not yet made names where it goes); FILE
// itself when it is no link, or when the links loop.
fs::path link_target(const fs::path& file) {
  fs::path at = file;
  // After 40 hops the chain is taken to loop. A relative link resolves against the directory of
  // the link that holds it.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const fs::path next = fs::read_symlink(at, ec);
    // read_symlink fails once AT is not a link, including when nothing exists there yet, so AT is
    // where the chain ends.
    if (ec) return at;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return file;
}

// Writes whole files through a temporary file renamed over them, so an
// agent's configuration is never left half-written; a symbolic link (a
// managed dotfile) is written through to its target rather than replaced.
std::expected<void, Failure> write_whole(const fs::path& file, std::string_view bytes) {
  const fs::path target = link_target(file);
  if (auto written = tovik_core::files::write_file_atomic(target, bytes); !written)
    return fail("writing " + lossy(file), written.error().to_string());
  return {};
}

std::expected<Change, Failure> update_command(const fs::path& file, bool dry_run) {
  auto current = tovik_core::files::read_text_file(file);
  // A file that already matches is left alone even outside a dry run; a file that cannot be read
  // counts as needing the write.
  if (current && *current == CATCHUP_COMMAND) return Change{file, kCommandCurrent};
  if (!dry_run) {
    TOVIK_TRY_VOID(create_parent(file));
    TOVIK_TRY_VOID(write_whole(file, CATCHUP_COMMAND));
  }
  return Change{file, kCommand};
}

}  // namespace

json server_entry(const fs::path& command) {
  // nlohmann objects keep their keys sorted, so this entry dumps, and compares, independently of
  // insertion order.
  return json{{"args", json::array({"serve"})}, {"command", lossy(command)}, {"type", "stdio"}};
}

std::expected<Change, Failure> merge_config(const fs::path& file, const fs::path& command,
                                            bool dry_run) {
  const std::string shown = lossy(file);
  json config = json::object();
  auto text = tovik_core::files::read_text_file(file);
  KeptNumbers numbers(text ? std::string_view(*text) : std::string_view());
  if (!text) {
    // A missing file starts from an empty object; any other read error stops the run.
    if (!text.error().not_found()) return fail("reading " + shown, text.error().to_string());
  } else if (!tovik_core::text::is_blank(*text)) {
    auto parsed = parse_config(*text, numbers);
    if (!parsed) return fail(shown + " is not valid json; leaving it untouched", parsed.error());
    config = std::move(*parsed);
  }
  // For example, a file holding [] parses but is refused.
  if (!config.is_object()) return fail(shown + " is not a json object; leaving it untouched");

  const auto servers = config.find("mcpServers");
  if (servers != config.end() && !servers->is_object())
    return fail("the tool list in " + shown + " is not a json object; leaving it untouched");
  const json entry = server_entry(command);
  if (servers != config.end()) {
    const auto tovik = servers->find("tovik");
    // Only an entry equal to this one counts as current; any other "tovik" entry is replaced, and
    // every other key is kept.
    if (tovik != servers->end() && *tovik == entry) return Change{file, kRegistered};
  }
  if (dry_run) return Change{file, kAdded};

  // operator[] creates "mcpServers" when the file has none.
  config["mcpServers"]["tovik"] = entry;
  TOVIK_TRY_VOID(create_parent(file));
  TOVIK_TRY_VOID(write_whole(
      file, numbers.restore(config.dump(2, ' ', false, json::error_handler_t::replace))));
  return Change{file, kAdded};
}

std::expected<void, Failure> register_agents(const std::vector<std::string>& args) {
  std::ostringstream report;
  auto done = register_agents(args, report);
  // The files are written by now, but a report that never reaches the caller
  // must not pass for success.
  if (auto written = tovik_core::files::write_to_fd(STDOUT_FILENO, report.str()); !written)
    return std::unexpected(Failure{"writing the report", written.error().to_string()});
  // A failed report write takes precedence over the run's own result.
  return done;
}

std::expected<void, Failure> register_agents(const std::vector<std::string>& args,
                                             std::ostream& out) {
  bool dry_run = false;
  // Options are checked first, so a bad argument fails before any file is touched.
  const std::vector<Agent> agents = TOVIK_TRY(parse_agents(args, dry_run));
  const fs::path command = command_path();
  const fs::path home = TOVIK_TRY(agent_home());

  // Cursor gets one file. Claude Code gets its config file and the command file, in that order,
  // and the report for each agent follows its changes.
  for (const Agent agent : agents) {
    std::vector<Change> changes;
    if (agent == Agent::Cursor) {
      changes.push_back(TOVIK_TRY(merge_config(home / ".cursor" / "mcp.json", command, dry_run)));
    } else {
      changes.push_back(TOVIK_TRY(merge_config(home / ".claude.json", command, dry_run)));
      changes.push_back(
          TOVIK_TRY(update_command(home / ".claude" / "commands" / "catchup.md", dry_run)));
    }
    out << (dry_run ? "for " + std::string(label(agent)) + ", tovik would:\n"
                    : "registered tovik with " + std::string(label(agent)) + ":\n");
    for (const Change& change : changes)
      out << "  - " << change.what << " (" << lossy(change.path) << ")\n";
  }
  if (dry_run) out << "\nthis was a dry run. re-run without --dry-run to set it up.\n";
  return {};
}

}  // namespace tovik_mcp::registry
