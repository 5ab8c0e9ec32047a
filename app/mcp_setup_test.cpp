/*
 * Tests mcp_setup::install against temporary state, resource and work folders, with environment
 * variables pointing the state directory and a run log into them. Most tests ship a shell script
 * as tovik-mcp that appends its arguments to RUNS_FILE, so each registration adds one line there.
 * set_mtime moves file times to exercise the current-copy rule, which compares size and time.
 * Other tests check failure texts, and that a failed copy never replaces the installed one or
 * leaves a staged file behind. The last two check that an update lands while the real server
 * binary runs, and that the thread body installs from the shell's resource folder.
 */
#include "app/mcp_setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/recording_shell.hpp"
#include "core/test_support.hpp"

// Passed to posix_spawn, so the spawned server inherits the test's environment, including the
// agent home set there.
extern char** environ;

namespace tovik_app_lib::mcp_setup {
namespace {

namespace fs = std::filesystem;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;
using Kind = Outcome::Kind;

// A stand-in tovik-mcp that notes each run's arguments and exits with CODE.
std::string script(int code, std::string_view padding = "") {
  // The padding sits in a comment line, so scripts differing only in padding run alike but can
  // differ in size. "a bigger build" and "a bigger bui1d" are the same length.
  return "#!/bin/sh\necho \"$@\" >> \"$RUNS_FILE\"\n# " + std::string(padding) + "\nexit " +
         std::to_string(code) + "\n";
}

// Sets both the access and modification times to the current time plus FROM_NOW; an offset of zero
// means now.
void set_mtime(const fs::path& path, std::chrono::seconds from_now) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += from_now.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class Installer : public ::testing::Test {
 protected:
  Installer() { resources.mkdir("."); }

  fs::path source() const { return resources / "tovik-mcp"; }
  fs::path destination() const { return state / "bin/tovik-mcp"; }
  void ship(const std::string& content) {
    resources.write("tovik-mcp", content);
    fs::permissions(source(), fs::perms(0755));
  }
  std::string runs() { return work.read("runs"); }
  // Names in "bin" other than the installed copy: a staged copy left behind.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error_code, a missing bin folder gives an empty list instead of throwing.
    for (const auto& entry : fs::directory_iterator(state / "bin", ec))
      if (entry.path().filename() != "tovik-mcp") out.push_back(entry.path().filename());
    return out;
  }

  // Declared before the ScopedEnv members, which use these paths. Members are built in declaration
  // order.
  TempDir state, resources, work;
  // Sends the installer's state directory here, so destination() is where install writes.
  ScopedEnv state_env{"TOVIK_STATE_DIR", state.path().string()};
  ScopedEnv runs_env{"RUNS_FILE", (work / "runs").string()};
};

// The second install finds the copy current, so it neither copies nor runs register, and the run
// log keeps one line.
TEST_F(Installer, InstallsOnceRegistersAndLeavesACurrentCopyAlone) {
  ship(script(0));
  const Outcome first = install(resources.path());
  EXPECT_EQ(first.kind, Kind::Installed);
  EXPECT_EQ(log_line(first), "tovik-mcp installed and registered at " + destination().string());
  EXPECT_EQ(state.read("bin/tovik-mcp"), script(0));
  EXPECT_EQ(fs::status(destination()).permissions(), fs::perms(0755));
  EXPECT_EQ(runs(), "register --agent claude-code\n");

  const Outcome second = install(resources.path());
  EXPECT_EQ(second.kind, Kind::NothingToDo);
  EXPECT_EQ(log_line(second), "");
  EXPECT_EQ(runs(), "register --agent claude-code\n");
  EXPECT_TRUE(leftovers().empty());
}

// A different size, or a source newer than the copy, makes install replace the copy and register
// again. A copy of the same size that is not older stays, whatever it contains.
TEST_F(Installer, ReplacesACopyOfAnotherSizeOrOlderThanTheSource) {
  ship(script(0));
  ASSERT_EQ(install(resources.path()).kind, Kind::Installed);

  ship(script(0, "a bigger build"));  // another size
  EXPECT_EQ(install(resources.path()).kind, Kind::Installed);
  EXPECT_EQ(state.read("bin/tovik-mcp"), script(0, "a bigger build"));

  ship(script(0, "a bigger bui1d"));  // same size, newer
  // Same size as the installed copy but a minute newer, so the copy counts as older.
  set_mtime(source(), std::chrono::seconds(60));
  EXPECT_EQ(install(resources.path()).kind, Kind::Installed);
  EXPECT_EQ(state.read("bin/tovik-mcp"), script(0, "a bigger bui1d"));
  EXPECT_EQ(runs(), "register --agent claude-code\nregister --agent claude-code\n"
                    "register --agent claude-code\n");

  // Same size, a later copy with other contents: contents are not compared.
  set_mtime(source(), std::chrono::seconds(0));
  state.write("bin/tovik-mcp", script(0, "edited by hand"));
  // Two minutes ahead and the same size, the hand-edited copy is not older than the source, so it
  // is kept.
  set_mtime(destination(), std::chrono::seconds(120));
  EXPECT_EQ(install(resources.path()).kind, Kind::NothingToDo);
  EXPECT_EQ(state.read("bin/tovik-mcp"), script(0, "edited by hand"));
}

// The copy takes the shipped file's times, so a build dated a day ahead compares as current on the
// next run instead of being installed at every start.
TEST_F(Installer, ACopyOfABuildDatedAheadIsCurrentAtTheNextStart) {
  ship(script(0));
  set_mtime(source(), std::chrono::hours(24));
  ASSERT_EQ(install(resources.path()).kind, Kind::Installed);
  EXPECT_EQ(install(resources.path()).kind, Kind::NothingToDo);
  EXPECT_EQ(runs(), "register --agent claude-code\n");
}

// Nothing shipped returns before the bin folder is made.
TEST_F(Installer, NothingShippedIsNothingToDo) {
  const Outcome outcome = install(resources.path());
  EXPECT_EQ(outcome.kind, Kind::NothingToDo);
  EXPECT_FALSE(fs::exists(state / "bin"));
}

// A failed registration keeps the new copy, so the next start finds it current and does not try to
// register again.
TEST_F(Installer, AFailedRegistrationKeepsTheNewCopy) {
  ship(script(1));
  const Outcome outcome = install(resources.path());
  EXPECT_EQ(outcome.kind, Kind::RegisterFailed);
  EXPECT_EQ(log_line(outcome),
            "tovik-mcp registration skipped: tovik-mcp register exited with exit status: 1");
  EXPECT_EQ(state.read("bin/tovik-mcp"), script(1));
  EXPECT_EQ(install(resources.path()).kind, Kind::NothingToDo);

  // A child killed by a signal is reported with the signal's number and name.
  ship("#!/bin/sh\nkill -9 $$\n");
  EXPECT_EQ(install(resources.path()).text, "tovik-mcp register exited with signal: 9 (SIGKILL)");
  // Longer than the previous file, so the size differs and install copies it again. posix_spawn
  // then fails with the exec format error.
  ship("not a program at all, and longer");
  EXPECT_EQ(install(resources.path()).text,
            "running tovik-mcp register: Exec format error (os error 8)");
}

// A folder in the source's place passes install's stat but fails the regular-file check before any
// temporary file exists, so the installed copy stays and nothing is left behind.
TEST_F(Installer, ACopyThatFailsNeverTakesTheInstalledOnesPlace) {
  ship(script(0));
  ASSERT_EQ(install(resources.path()).kind, Kind::Installed);
  // A source that cannot be read to the end.
  fs::remove(source());
  resources.mkdir("tovik-mcp");
  const Outcome outcome = install(resources.path());
  EXPECT_EQ(outcome.kind, Kind::InstallFailed);
  const std::string not_a_file =
      "copying tovik-mcp into place: the source path is neither a regular file nor a symlink to "
      "a regular file";
  EXPECT_EQ(log_line(outcome), "tovik-mcp setup skipped: " + not_a_file);
  EXPECT_EQ(state.read("bin/tovik-mcp"), script(0));
  EXPECT_TRUE(leftovers().empty());
  // A FIFO in its place is refused at once, never waited on.
  fs::remove(source());
  // stage_copy opens with O_NONBLOCK, so opening a FIFO with no writer returns at once and fstat
  // then refuses it.
  ASSERT_EQ(::mkfifo(source().c_str(), 0755), 0);
  EXPECT_EQ(install(resources.path()).text, not_a_file);
  EXPECT_EQ(state.read("bin/tovik-mcp"), script(0));
  fs::remove(source());

  // "bin" cannot be made.
  fs::remove_all(state / "bin");
  // With a file named bin in the way, creating the folder fails with EEXIST.
  state.write("bin", "a file where the folder goes");
  ship(script(0));
  EXPECT_EQ(install(resources.path()).text, "making tovik's bin dir: File exists (os error 17)");
}

// An agent keeps the installed tovik-mcp running; an update must still land,
// and the running copy must keep its own file.
TEST_F(Installer, AnUpdateLandsWhileTheInstalledCopyIsRunning) {
  // Runs the real server binary, TOVIK_MCP_BIN. TOVIK_AGENT_HOME points its registration into a
  // temporary home, whose .claude.json must then name the installed path.
  TempDir agent_home;
  ScopedEnv home("TOVIK_AGENT_HOME", agent_home.path().string());
  fs::copy_file(TOVIK_MCP_BIN, source());
  ASSERT_EQ(install(resources.path()).kind, Kind::Installed);
  EXPECT_NE(agent_home.read(".claude.json").find(destination().string()), std::string::npos);

  // The installed copy serving an agent, its standard input held open.
  int input[2];
  // The write end stays open in this process, so the server keeps waiting on its input until it is
  // closed below.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string program = destination().string(), serve = "serve";
  char* argv[] = {program.data(), serve.data(), nullptr};
  pid_t agent = 0;
  ASSERT_EQ(::posix_spawn(&agent, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);

  // Running: the file cannot be written in place.
  const auto give_up = std::chrono::steady_clock::now() + tovik_core::testing::PATIENCE;
  // Polls until opening the file for writing fails with ETXTBSY, which shows the file is running
  // as a program. PATIENCE bounds the wait.
  while (std::chrono::steady_clock::now() < give_up) {
    const int fd = ::open(destination().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ETXTBSY) break;
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(::open(destination().c_str(), O_WRONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ETXTBSY);

  // A later time with the same size makes is_current false, so install must replace a file it
  // cannot write in place.
  set_mtime(source(), std::chrono::seconds(60));  // a new build of the same size
  const Outcome outcome = install(resources.path());
  EXPECT_EQ(outcome.kind, Kind::Installed) << outcome.text;
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(is_current(source(), destination()));
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(agent, 0), 0);  // still serving
  // It runs its own file, now unlinked, not the new one.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(agent) + "/exe").string(),
            destination().string() + " (deleted)");

  ::close(input[1]);  // end of input: the server ends
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(Installer, TheThreadBodyInstallsFromTheShellsResourceFolder) {
  ship(script(0));
  // RecordingShell supplies the resource folder. Since install_and_register only logs, the shell
  // must record nothing.
  auto shell = std::make_shared<RecordingShell>(resources.path());
  // The thread gets its own copy of the shared_ptr and releases it when the body ends.
  std::thread(agent_setup_thread_main, shell).join();
  EXPECT_EQ(runs(), "register --agent claude-code\n");
  EXPECT_TRUE(shell->records().empty());
}

}  // namespace
}  // namespace tovik_app_lib::mcp_setup
