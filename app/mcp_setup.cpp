#include "app/mcp_setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/storage.hpp"
#include "core/text.hpp"

extern char** environ;

namespace tovik_app_lib::mcp_setup {

namespace {

namespace fs = std::filesystem;
using tovik_core::IoError;

Outcome install_failed(std::string text) { return {Outcome::Kind::InstallFailed, std::move(text)}; }
Outcome register_failed(std::string text) {
  return {Outcome::Kind::RegisterFailed, std::move(text)};
}

bool not_earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// Copies SOURCE into a new temporary file in FOLDER, mode 755, synced; the
// caller renames it into place. Gives the temporary file's path, or the
// failure's text (nothing is left behind then).
std::expected<fs::path, std::string> stage_copy(const fs::path& source, const fs::path& folder) {
  const std::string copying = "copying tovik-mcp into place: ";
  // Never waits on a FIFO put where the program should be.
  tovik_core::files::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.ok()) return std::unexpected(copying + IoError::last().to_string());
  struct stat shipped {};
  if (::fstat(in.get(), &shipped) != 0) return std::unexpected(copying + IoError::last().to_string());
  if (!S_ISREG(shipped.st_mode))
    return std::unexpected(copying +
                           "the source path is neither a regular file nor a symlink to a regular file");

  std::string temp = (folder / ".tovik-mcp.XXXXXX").native();
  // Close-on-exec: a descriptor open for writing that leaked into another
  // process would keep the new copy "busy" and unrunnable.
  tovik_core::files::Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out.ok()) return std::unexpected(copying + IoError::last().to_string());
  const auto give_up = [&](std::string text) -> std::unexpected<std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };

  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return give_up(copying + IoError::last().to_string());
    if (got == 0) break;
    if (auto written = tovik_core::files::write_to_fd(out.get(), std::string_view(buffer, got));
        !written)
      return give_up(copying + written.error().to_string());
  }
  int changed;
  do changed = ::fchmod(out.get(), 0755);
  while (changed != 0 && errno == EINTR);
  if (changed != 0) return give_up(IoError::last().to_string());
  // The copy carries the shipped file's time, so it stays current until a
  // new build ships, even one dated ahead of this machine's clock.
  const struct timespec times[2] = {shipped.st_atim, shipped.st_mtim};
  (void)::futimens(out.get(), times);
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0)
    return give_up(copying + IoError::last().to_string());
  return fs::path(temp);
}

// How the system describes how a child ended.
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(status);
}

// Runs DESTINATION register --agent claude-code with this process's
// environment, folder and standard streams, and waits for it.
std::expected<void, std::string> run_register(const fs::path& destination) {
  std::string program = destination.native();
  std::string a1 = "register", a2 = "--agent", a3 = "claude-code";
  char* argv[] = {program.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  int spawned = ETXTBSY;
  // Another thread's child may briefly hold a descriptor of a file written
  // here until it execs; that passes.
  for (int attempt = 0; attempt < 5 && spawned == ETXTBSY; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    spawned = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  }
  if (spawned != 0)
    return std::unexpected("running tovik-mcp register: " + IoError::from_errno(spawned).to_string());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected("running tovik-mcp register: " + IoError::last().to_string());
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected("tovik-mcp register exited with " + describe_status(status));
}

std::shared_ptr<spdlog::logger> logger() {
  const auto base = spdlog::default_logger();
  auto named = std::make_shared<spdlog::logger>("tovik_app_lib::mcp_setup", base->sinks().begin(),
                                                base->sinks().end());
  named->set_level(base->level());
  return named;
}

}  // namespace

bool is_current(const fs::path& source, const fs::path& destination) {
  struct stat from {}, to {};
  if (::stat(source.c_str(), &from) != 0 || ::stat(destination.c_str(), &to) != 0) return false;
  return from.st_size == to.st_size && not_earlier(to.st_mtim, from.st_mtim);
}

Outcome install(const fs::path& resource_dir) {
  if (resource_dir.empty()) return install_failed("the program's resource folder is not known");
  const fs::path source = resource_dir / "tovik-mcp";
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) return {};

  const fs::path folder = tovik_core::storage::state_dir() / "bin";
  const fs::path destination = folder / "tovik-mcp";
  if (is_current(source, destination)) return {};

  if (auto made = tovik_core::files::create_dir_all(folder); !made)
    return install_failed("making tovik's bin dir: " + made.error().to_string());
  auto staged = stage_copy(source, folder);
  if (!staged) return install_failed(std::move(staged).error());
  // A new file under the old name: a running copy keeps its own.
  if (::rename(staged->c_str(), destination.c_str()) != 0) {
    const IoError error = IoError::last();
    ::unlink(staged->c_str());
    return install_failed("copying tovik-mcp into place: " + error.to_string());
  }

  if (auto registered = run_register(destination); !registered)
    return register_failed(std::move(registered).error());
  return {Outcome::Kind::Installed, tovik_core::text::lossy(destination)};
}

std::string log_line(const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::NothingToDo:
      return "";
    case Outcome::Kind::Installed:
      return "tovik-mcp installed and registered at " + outcome.text;
    case Outcome::Kind::InstallFailed:
      return "tovik-mcp setup skipped: " + outcome.text;
    case Outcome::Kind::RegisterFailed:
      return "tovik-mcp registration skipped: " + outcome.text;
  }
  return "";
}

void install_and_register(Shell& shell) {
  const Outcome outcome = install(shell.resource_dir());
  const std::string line = log_line(outcome);
  if (line.empty()) return;
  if (outcome.kind == Outcome::Kind::Installed)
    logger()->info("{}", line);
  else
    logger()->warn("{}", line);
}

void agent_setup_thread_main(std::shared_ptr<Shell> shell) {
  install_and_register(*shell);
  shell.reset();
}

}  // namespace tovik_app_lib::mcp_setup
