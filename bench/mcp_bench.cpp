// tovik-mcp over its pipes: the start-up of the process to its reply to
// "initialize" (beside the spawn of /bin/true on the same machine), and the
// round trips of "tools/list" and of a propose_reorg on a small tree.
// Goals: start-up under 20 ms, a tools/list round trip under 1 ms.
// TOVIK_BENCH_QUICK=1 takes fewer samples.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "core/test_support.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A running program with pipes to its standard input and output.
class Child {
 public:
  explicit Child(const std::string& program) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", program.c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends one request line and returns its reply line.
  std::string ask(const std::string& line) {
    const std::string message = line + "\n";
    if (::write(to_, message.data(), message.size()) != static_cast<ssize_t>(message.size()))
      std::abort();
    while (true) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string reply = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return reply;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "the server closed its output\n");
        std::exit(1);
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

struct Figures {
  double median, best;
};

Figures summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.front()};
}

double spawn_true() {
  const auto start = Clock::now();
  pid_t pid = 0;
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms_since(start);
}

std::string server_path() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "mcp" / "tovik-mcp").string();
}

void print(const char* what, Figures f, const char* goal) {
  std::printf("%-34s median %8.3f ms   best %8.3f ms   %s\n", what, f.median, f.best, goal);
}

}  // namespace

int main() {
  const bool quick = std::getenv("TOVIK_BENCH_QUICK") != nullptr;
  const int starts = quick ? 5 : 40;
  const int lists = quick ? 200 : 5000;
  const int proposals = quick ? 20 : 400;
  const std::string server = server_path();
  if (!fs::exists(server)) {
    std::fprintf(stderr, "no server at %s\n", server.c_str());
    return 1;
  }

  // A small tree: loose PDFs to gather, notes, and a folder with one file.
  TempDir state, project;
  for (int i = 0; i < 6; ++i) project.write("paper " + std::to_string(i) + ".pdf", "%PDF");
  for (int i = 0; i < 10; ++i)
    project.write("notes/topic " + std::to_string(i) + ".md", "# topic\n");
  project.write("lonely/only.txt", "one");
  ScopedEnv state_env("TOVIK_STATE_DIR", state.path().string());
  ScopedEnv token_env("TOVIK_SESSION_TOKEN", std::nullopt);
  tovik_core::Store store;
  store.trees.push_back(tovik_core::Tree::create("bench", project.path()));
  if (!store.save()) return 1;

  const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  std::vector<double> start_ms, true_ms;
  for (int i = 0; i < starts; ++i) {
    true_ms.push_back(spawn_true());
    const auto start = Clock::now();
    Child child(server);
    child.ask(initialize);
    start_ms.push_back(ms_since(start));
  }

  Child child(server);
  child.ask(initialize);
  std::vector<double> list_ms, propose_ms;
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  for (int i = 0; i < lists; ++i) {
    const auto start = Clock::now();
    child.ask(list);
    list_ms.push_back(ms_since(start));
  }
  const std::string propose =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"propose_reorg","arguments":{"tree":"bench"}}})";
  if (child.ask(propose).find(R"("isError":false)") == std::string::npos) {
    std::fprintf(stderr, "propose_reorg failed\n");
    return 1;
  }
  for (int i = 0; i < proposals; ++i) {
    const auto start = Clock::now();
    child.ask(propose);
    propose_ms.push_back(ms_since(start));
  }

  print("start-up to the initialize reply", summarize(start_ms), "(goal < 20 ms)");
  print("  for scale: spawning /bin/true", summarize(true_ms), "");
  print("tools/list round trip", summarize(list_ms), "(goal < 1 ms)");
  print("propose_reorg round trip, 17 files", summarize(propose_ms), "");
  return 0;
}
