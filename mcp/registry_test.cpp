/*
 * Tests for the registry that adds tovik-mcp as a stdio server to agent config files and installs
 * the /catchup command file. merge_config(file, command, dry_run) is checked directly: it returns
 * a change with a `what` text and a path, or a Failure with a message and an optional cause, and
 * the tests pin the exact bytes it writes. register_agents(args, out) is checked through `run`,
 * which captures the report stream. It parses --agent and --dry-run, resolves the home folder from
 * TOVIK_AGENT_HOME or HOME, and writes each agent's files in the order named. TempDir and
 * ScopedEnv give each test its own folder and environment.
 */
#include "mcp/registry.hpp"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "core/test_support.hpp"

namespace tovik_mcp::registry {
namespace {

namespace fs = std::filesystem;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

// A fixed command path keeps expected text independent of where the test binary lives; the
// Register tests compare against self_exe() instead, since register_agents writes the running
// executable's path.
const fs::path kCommand = "/opt/tovik/bin/tovik-mcp";

// Expected pretty-printed server entry: two-space steps, keys in sorted order (args, command,
// type). The pad shifts every line but the first, which sits after a key; with indent 4 the
// closing brace lands at column 4.
std::string entry_text(const std::string& command, int indent) {
  const std::string pad(indent, ' ');
  return "{\n" + pad + "  \"args\": [\n" + pad + "    \"serve\"\n" + pad + "  ],\n" + pad +
         "  \"command\": \"" + command + "\",\n" + pad + "  \"type\": \"stdio\"\n" + pad + "}";
}

// Expected whole file when the tovik entry is the only content: the entry nested two levels deep
// at indent 4, with no trailing line feed.
std::string fresh_config(const std::string& command) {
  return "{\n  \"mcpServers\": {\n    \"tovik\": " + entry_text(command, 4) + "\n  }\n}";
}

// On Linux /proc/self/exe links to the running test binary, the command register_agents records.
std::string self_exe() {
  return fs::read_symlink("/proc/self/exe").string();
}

// dump() is compact with sorted keys, so this pins the entry's exact members and order.
TEST(ServerEntry, StartsTheServeCommandOverStdio) {
  EXPECT_EQ(server_entry(kCommand).dump(),
            R"({"args":["serve"],"command":"/opt/tovik/bin/tovik-mcp","type":"stdio"})");
  // A path that is not valid UTF-8 still yields a string command; the bad byte is replaced rather
  // than the call failing.
  EXPECT_EQ(server_entry(fs::path("/opt/t\xff/tovik-mcp"))["command"],
            "/opt/t\xEF\xBF\xBD/tovik-mcp");
}

// Pins the command text's length and line count, so any edit to CATCHUP_COMMAND must update these
// numbers.
TEST(CatchupCommand, IsTheFixedSevenLines) {
  EXPECT_EQ(CATCHUP_COMMAND.size(), 289u);
  EXPECT_EQ(std::count(CATCHUP_COMMAND.begin(), CATCHUP_COMMAND.end(), '\n'), 7);
}

// The missing .cursor folder is created along with the file, and the result equals a fresh config.
TEST(MergeConfig, CreatesAMissingFileAndItsFolder) {
  TempDir home;
  const fs::path file = home / ".cursor/mcp.json";
  auto change = merge_config(file, kCommand, false);
  ASSERT_TRUE(change) << change.error().message;
  EXPECT_EQ(change->what, "tovik added to the tool list");
  EXPECT_EQ(change->path, file);
  EXPECT_EQ(home.read(".cursor/mcp.json"), fresh_config(kCommand.string()));
}

// Content of only blank characters is read as an empty object rather than as invalid JSON.
TEST(MergeConfig, TreatsABlankFileAsAnEmptyObject) {
  TempDir home;
  const fs::path file = home.write("c.json", " \n\t\xC2\xA0\xE3\x80\x80");
  ASSERT_TRUE(merge_config(file, kCommand, false));
  EXPECT_EQ(home.read("c.json"), fresh_config(kCommand.string()));
}

// The old tovik entry is replaced whole, a sibling server and unrelated values stay, keys are
// sorted at every depth, and non-ASCII text is written as is rather than escaped.
TEST(MergeConfig, KeepsEveryOtherValueAndSortsKeys) {
  TempDir home;
  const fs::path file = home.write(
      "c.json",
      R"({"zeta": {"b": [1, 2.5, null, "ü"], "a": {}}, "mcpServers": {"other": {"command": "x"},)"
      R"( "tovik": {"command": "old"}}, "alpha": true, "empty": []})");
  ASSERT_TRUE(merge_config(file, kCommand, false));
  EXPECT_EQ(home.read("c.json"),
            "{\n"
            "  \"alpha\": true,\n"
            "  \"empty\": [],\n"
            "  \"mcpServers\": {\n"
            "    \"other\": {\n"
            "      \"command\": \"x\"\n"
            "    },\n"
            "    \"tovik\": " +
                entry_text(kCommand.string(), 4) +
                "\n"
                "  },\n"
                "  \"zeta\": {\n"
                "    \"a\": {},\n"
                "    \"b\": [\n"
                "      1,\n"
                "      2.5,\n"
                "      null,\n"
                "      \"ü\"\n"
                "    ]\n"
                "  }\n"
                "}");
}

// An entry equal to the wanted one counts as current even with other key order and compact layout,
// so the file is not rewritten and its unsorted keys and spacing survive.
TEST(MergeConfig, LeavesACurrentEntryByteForByte) {
  TempDir home;
  const std::string text =
      R"({"b":1,"mcpServers":{"tovik":{"type":"stdio","command":"/opt/tovik/bin/tovik-mcp","args":["serve"]}},"a":2})";
  const fs::path file = home.write("c.json", text);
  auto change = merge_config(file, kCommand, false);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->what, "tovik's tools, already registered");
  EXPECT_EQ(home.read("c.json"), text);
}

// Equality is exact: an extra key such as env, or another command, makes the entry stale, and the
// file is rewritten in full with the same message as a fresh add.
TEST(MergeConfig, RewritesAnEntryWithAnExtraKeyOrAnotherCommand) {
  for (const std::string tovik :
       {R"({"args":["serve"],"command":"/opt/tovik/bin/tovik-mcp","type":"stdio","env":{}})",
        R"({"args":["serve"],"command":"/elsewhere/tovik-mcp","type":"stdio"})"}) {
    TempDir home;
    const fs::path file = home.write("c.json", R"({"mcpServers":{"tovik":)" + tovik + "}}");
    auto change = merge_config(file, kCommand, false);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->what, "tovik added to the tool list");
    EXPECT_EQ(home.read("c.json"), fresh_config(kCommand.string()));
  }
}

// A dry run reports the same change it would make but creates no folder and leaves an existing
// file's bytes alone.
TEST(MergeConfig, DryRunWritesNothing) {
  TempDir home;
  const fs::path file = home / "deep/folder/c.json";
  auto change = merge_config(file, kCommand, true);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->what, "tovik added to the tool list");
  EXPECT_FALSE(home.exists("deep"));

  const fs::path existing = home.write("e.json", R"({"a":1})");
  ASSERT_TRUE(merge_config(existing, kCommand, true));
  EXPECT_EQ(home.read("e.json"), R"({"a":1})");
}

// Each case gives the expected message with {} standing for the file path, and the cause text from
// the underlying read or parse error; the cause is empty when the file parses but has the wrong
// shape.
TEST(MergeConfig, RefusesFilesItCannotReadOrUnderstand) {
  struct Case {
    std::string name;
    std::string content;  // a folder when empty
    std::string message;
    std::optional<std::string> cause;
  };
  const std::vector<Case> cases = {
      {"dir.json", "", "reading {}", "Is a directory (os error 21)"},
      {"latin1.json", "{\"a\":\"\xE9\"}", "reading {}", "stream did not contain valid UTF-8"},
      {"broken.json", "{\"a\":", "{} is not valid json; leaving it untouched",
       "EOF while parsing a value at line 1 column 5"},
      {"bom.json", "\xEF\xBB\xBF{}", "{} is not valid json; leaving it untouched",
       "expected value at line 1 column 1"},
      {"huge.json", "{\"a\":1e400}", "{} is not valid json; leaving it untouched",
       "number out of range at line 1 column 10"},
      {"array.json", "[]", "{} is not a json object; leaving it untouched", std::nullopt},
      {"servers.json", R"({"mcpServers":[]})",
       "the tool list in {} is not a json object; leaving it untouched", std::nullopt},
  };
  // Both modes are run because reading and parsing happen before the dry-run check, so a dry run
  // fails the same way.
  for (const bool dry_run : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TempDir home;
      const fs::path file = c.content.empty() ? home.mkdir(c.name) : home.write(c.name, c.content);
      auto change = merge_config(file, kCommand, dry_run);
      ASSERT_FALSE(change);
      std::string message = c.message;
      // Only the first {} is replaced, matching the single placeholder in each message.
      message.replace(message.find("{}"), 2, file.string());
      EXPECT_EQ(change.error().message, message);
      EXPECT_EQ(change.error().cause, c.cause);
      // A folder case has no content to re-read; for files the bytes must be unchanged after the
      // refusal.
      if (!c.content.empty()) {
        EXPECT_EQ(home.read(c.name), c.content);
      }
    }
  }
}

// Writing through a symlink must leave the link in place, put the new text in its target, and keep
// the target's 0600 mode.
TEST(MergeConfig, KeepsPermissionBitsAndWritesThroughALink) {
  TempDir home;
  const fs::path real = home.write("dotfiles/claude.json", "{}");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::create_symlink(real, home / ".claude.json");
  ASSERT_TRUE(merge_config(home / ".claude.json", kCommand, false));
  EXPECT_TRUE(fs::is_symlink(home / ".claude.json"));
  EXPECT_EQ(home.read("dotfiles/claude.json"), fresh_config(kCommand.string()));
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits st_mode
  // also holds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "dotfiles"), fs::directory_iterator()), 1);
}

// Numbers are kept as their literal text: integers beyond 64 bits, -0, -0.0, 1.50 and 1E5 come
// back unchanged, only reindented and reordered.
TEST(MergeConfig, KeepsEveryNumberAsWritten) {
  TempDir home;
  const fs::path file = home.write(
      "c.json",
      R"({"big":123456789012345678901234567890,"zero":-0,"ids":[18446744073709551616,-0.0,1.50,1E5],)"
      R"("name":"tovik-number-0","n":-9223372036854775809})");
  ASSERT_TRUE(merge_config(file, kCommand, false));
  EXPECT_EQ(home.read("c.json"),
            "{\n  \"big\": 123456789012345678901234567890,\n  \"ids\": [\n    18446744073709551616,\n"
            "    -0.0,\n    1.50,\n    1E5\n  ],\n  \"mcpServers\": {\n    \"tovik\": " +
                entry_text(kCommand.string(), 4) +
                "\n  },\n  \"n\": -9223372036854775809,\n  \"name\": \"tovik-number-0\",\n"
                "  \"zero\": -0\n}");
}

// A chain again.json → .claude.json → dotfiles/claude.json whose end does not exist yet; the
// relative target resolves against the link's folder. The merge follows both links, creates the
// final file and keeps both links.
TEST(MergeConfig, WritesThroughADanglingLinkToItsTarget) {
  TempDir home;
  home.mkdir("dotfiles");
  fs::create_symlink("dotfiles/claude.json", home / ".claude.json");
  fs::create_symlink(home / ".claude.json", home / "again.json");
  ASSERT_TRUE(merge_config(home / "again.json", kCommand, false));
  EXPECT_TRUE(fs::is_symlink(home / ".claude.json"));
  EXPECT_TRUE(fs::is_symlink(home / "again.json"));
  EXPECT_EQ(home.read("dotfiles/claude.json"), fresh_config(kCommand.string()));
}

// Result and report of one register_agents call.
struct Run {
  std::expected<void, Failure> result;
  std::string report;
};

// The report is returned even on failure, so tests can check what was printed before it stopped.
Run run(const std::vector<std::string>& args) {
  std::ostringstream out;
  auto result = register_agents(args, out);
  return {std::move(result), out.str()};
}

// Argument errors come back before any file or folder is touched, with no cause and no report.
// Agent names are case-sensitive, the --agent=name form is not accepted, and a stray word is an
// unknown option.
TEST(Register, RejectsBadArgumentsBeforeReadingAnything) {
  TempDir home;
  ScopedEnv env("TOVIK_AGENT_HOME", home.path().string());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--agent"}, "--agent needs a name (claude-code, cursor, all)"},
      {{"--dry-run", "--agent", "vim"}, "tovik does not know the agent vim"},
      {{"--agent", "Cursor"}, "tovik does not know the agent Cursor"},
      {{"--agent=cursor"}, "unknown option --agent=cursor. try: --agent <name>, --dry-run"},
      {{"--agent", "cursor", "serve"}, "unknown option serve. try: --agent <name>, --dry-run"},
  };
  for (const auto& [args, message] : cases) {
    auto r = run(args);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, message);
    EXPECT_FALSE(r.result.error().cause);
    EXPECT_EQ(r.report, "");
  }
  // An empty home proves no agent was partly set up before the bad argument was seen.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// With no arguments claude code is chosen, and both its config and its catchup file are written. A
// second run using the name "claude" finds both current and writes neither.
TEST(Register, DefaultsToClaudeCodeAndIsIdempotent) {
  TempDir home;
  ScopedEnv env("TOVIK_AGENT_HOME", home.path().string());
  const std::string h = home.path().string();
  auto first = run({});
  ASSERT_TRUE(first.result) << first.result.error().message;
  EXPECT_EQ(first.report,
            "registered tovik with claude code:\n"
            "  - tovik added to the tool list (" +
                h +
                "/.claude.json)\n"
                "  - the /catchup command (" +
                h + "/.claude/commands/catchup.md)\n");
  EXPECT_EQ(home.read(".claude.json"), fresh_config(self_exe()));
  EXPECT_EQ(home.read(".claude/commands/catchup.md"), CATCHUP_COMMAND);
  EXPECT_FALSE(home.exists(".cursor"));

  const auto before = fs::last_write_time(home / ".claude.json");
  auto second = run({"--agent", "claude"});
  ASSERT_TRUE(second.result);
  EXPECT_EQ(second.report,
            "registered tovik with claude code:\n"
            "  - tovik's tools, already registered (" +
                h +
                "/.claude.json)\n"
                "  - the /catchup command, already current (" +
                h + "/.claude/commands/catchup.md)\n");
  // An unchanged modification time shows the current config was not rewritten, not merely
  // rewritten with equal bytes.
  EXPECT_EQ(fs::last_write_time(home / ".claude.json"), before);
  EXPECT_EQ(home.read(".claude.json"), fresh_config(self_exe()));
}

// Agents are not deduplicated: "all" covers claude code then cursor, and the repeated cursor runs
// again and finds its own fresh entry.
TEST(Register, AllThenCursorHandlesCursorTwice) {
  TempDir home;
  ScopedEnv env("TOVIK_AGENT_HOME", home.path().string());
  const std::string h = home.path().string();
  auto r = run({"--agent", "all", "--agent", "cursor"});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.report,
            "registered tovik with claude code:\n"
            "  - tovik added to the tool list (" +
                h +
                "/.claude.json)\n"
                "  - the /catchup command (" +
                h +
                "/.claude/commands/catchup.md)\n"
                "registered tovik with cursor:\n"
                "  - tovik added to the tool list (" +
                h +
                "/.cursor/mcp.json)\n"
                "registered tovik with cursor:\n"
                "  - tovik's tools, already registered (" +
                h + "/.cursor/mcp.json)\n");
  EXPECT_EQ(home.read(".cursor/mcp.json"), fresh_config(self_exe()));
}

// A dry run handles agents in the order given and ends the report with a note. A catchup file with
// other content is listed as a change but left as the user wrote it.
TEST(Register, DryRunReportsAndChangesNothing) {
  TempDir home;
  ScopedEnv env("TOVIK_AGENT_HOME", home.path().string());
  home.write(".claude/commands/catchup.md", "my own edit\n");
  const std::string h = home.path().string();
  auto r = run({"--dry-run", "--agent", "cursor", "--agent", "claude-code"});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.report,
            "for cursor, tovik would:\n"
            "  - tovik added to the tool list (" +
                h +
                "/.cursor/mcp.json)\n"
                "for claude code, tovik would:\n"
                "  - tovik added to the tool list (" +
                h +
                "/.claude.json)\n"
                "  - the /catchup command (" +
                h +
                "/.claude/commands/catchup.md)\n"
                "\n"
                "this was a dry run. re-run without --dry-run to set it up.\n");
  EXPECT_FALSE(home.exists(".cursor"));
  EXPECT_FALSE(home.exists(".claude.json"));
  EXPECT_EQ(home.read(".claude/commands/catchup.md"), "my own edit\n");
}

// The order is cursor, claude code, cursor. Cursor succeeds; .claude.json is written, then
// creating the commands folder fails because a file has that name. The error ends the run, so
// claude code's heading is never printed and the second cursor pass never runs.
TEST(Register, StopsAtTheFirstFailureKeepingEarlierWrites) {
  TempDir home;
  ScopedEnv env("TOVIK_AGENT_HOME", home.path().string());
  home.write(".claude/commands", "a file where a folder belongs");
  auto r = run({"--agent", "cursor", "--agent", "claude-code", "--agent", "cursor"});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message, "creating " + (home / ".claude/commands").string());
  EXPECT_EQ(r.result.error().cause, "File exists (os error 17)");
  EXPECT_EQ(r.report,
            "registered tovik with cursor:\n"
            "  - tovik added to the tool list (" +
                home.path().string() + "/.cursor/mcp.json)\n");
  // The claude config written before the failure stays.
  EXPECT_EQ(home.read(".claude.json"), fresh_config(self_exe()));
}

// TOVIK_AGENT_HOME wins, HOME is the fallback, and with neither set the run fails with the
// environment lookup's error as its cause.
TEST(Register, FindsTheHomeFolder) {
  TempDir home;
  {
    ScopedEnv own("TOVIK_AGENT_HOME", std::nullopt);
    ScopedEnv env("HOME", home.path().string());
    auto r = run({"--agent", "cursor"});
    ASSERT_TRUE(r.result);
    EXPECT_TRUE(home.exists(".cursor/mcp.json"));
  }
  {
    ScopedEnv own("TOVIK_AGENT_HOME", std::nullopt);
    ScopedEnv env("HOME", std::nullopt);
    auto r = run({});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, "no HOME set; pass TOVIK_AGENT_HOME");
    EXPECT_EQ(r.result.error().cause, "environment variable not found");
  }
  {
    // An empty value puts the files beside the working directory.
    ScopedEnv own("TOVIK_AGENT_HOME", "");
    auto r = run({"--dry-run", "--agent", "cursor"});
    ASSERT_TRUE(r.result);
    // Paths are relative, so the report shows them without a folder prefix.
    EXPECT_EQ(r.report,
              "for cursor, tovik would:\n"
              "  - tovik added to the tool list (.cursor/mcp.json)\n"
              "\n"
              "this was a dry run. re-run without --dry-run to set it up.\n");
  }
}

}  // namespace
}  // namespace tovik_mcp::registry
