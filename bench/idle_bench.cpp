// The whole desktop program at rest: tovik-app with 20 trees and no
// changes, its three windows hidden, against idle_reference (a bare
// WebKit2GTK program of the same shape) in the same run. Both run side by
// side under Xvfb in a private D-Bus session with a tray host stand-in;
// once both have settled (30 s at least), the CPU time of each program with
// all its processes (the web and network processes included) is summed
// over 60 idle seconds (10 with TOVIK_BENCH_QUICK=1). Goal: tovik-app
// within 2x the reference.
//
//   idle_bench [TOVIK-APP...]   (default: the tovik-app of this build)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/store.hpp"
#include "core/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTrees = 20;

fs::path build_dir() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// A program started with its standard output on a pipe (read line by line)
// and the environment given.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args, vars;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    vars.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), vars.data()) != 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    from_ = out[0];
  }
  ~Program() {
    for (int pid : tovik_bench::process_family(pid_)) ::kill(pid, SIGKILL);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int pid() const { return pid_; }

  // The next line of output, or none when none comes within TIMEOUT.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd fd{from_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int from_ = -1;
  std::string buffer_;
};

// CPU time of a program and all its processes, to the nanosecond: every
// thread's run time (from /proc/PID/task/TID/schedstat) since the first
// sample, or since it began when it began later. Sampled often, so a thread
// that ends loses at most the time since its last sample.
class CpuMeter {
 public:
  explicit CpuMeter(int root) : root_(root) {}

  void sample() {
    for (int pid : tovik_bench::process_family(root_)) {
      std::error_code ec;
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        long long ns = 0;
        if (!(in >> ns)) continue;
        const std::string key = std::to_string(pid) + "/" + task.path().filename().string();
        if (!first_done_) base_[key] = ns;
        last_[key] = ns;
      }
      processes_.insert(pid);
    }
    first_done_ = true;
  }

  double ms() const {
    long long total = 0;
    for (const auto& [key, ns] : last_) {
      const auto base = base_.find(key);
      total += ns - (base == base_.end() ? 0 : base->second);
    }
    return static_cast<double>(total) / 1e6;
  }

  std::size_t processes() const { return processes_.size(); }

  void restart() {
    base_.clear();
    last_.clear();
    processes_.clear();
    first_done_ = false;
    sample();
  }

 private:
  int root_;
  bool first_done_ = false;
  std::map<std::string, long long> base_, last_;
  std::set<int> processes_;
};

// 20 small trees, as a user's projects: notes, papers, a few loose files.
void make_trees(const fs::path& home, const fs::path& state) {
  tovik_core::Store store;
  for (int t = 0; t < kTrees; ++t) {
    const fs::path root = home / "projects" / ("project " + std::to_string(t));
    fs::create_directories(root / "notes");
    fs::create_directories(root / "papers");
    for (int i = 0; i < 10; ++i) {
      std::ofstream(root / "notes" / ("note " + std::to_string(i) + ".md")) << "# note\n";
      std::ofstream(root / "papers" / ("paper " + std::to_string(i) + ".pdf")) << "%PDF";
    }
    std::ofstream(root / "README.md") << "# project\n";
    store.trees.push_back(tovik_core::Tree::create("project " + std::to_string(t), root));
  }
  fs::create_directories(state);
  tovik_core::testing::ScopedEnv env("TOVIK_STATE_DIR", state.string());
  if (!store.save()) {
    std::fprintf(stderr, "cannot save the trees\n");
    std::exit(1);
  }
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!set.contains(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [key, value] : set) out.push_back(key + "=" + value);
  return out;
}

int run_bench(std::vector<std::string> apps) {
  const bool quick = std::getenv("TOVIK_BENCH_QUICK") != nullptr;
  // Start-up work (pages loading, their scripts compiled and collected, the
  // watchers, the installer) takes a good 20 seconds on a busy machine.
  const auto settle_least = 30s;
  const auto window = quick ? 10s : 60s;
  if (apps.empty()) apps.push_back((build_dir() / "app" / "tovik-app").string());
  const fs::path reference_path = build_dir() / "bench" / "idle_reference";
  for (const auto& path : std::vector<std::string>{apps.front(), reference_path.string()}) {
    if (!fs::exists(path)) {
      std::printf("%s was not built: skipped\n", path.c_str());
      return 0;
    }
  }

  tovik_core::testing::TempDir dir;
  Program tray({"/usr/bin/python3", TOVIK_SOURCE_DIR "/tests/desktop/sni_watcher.py"},
               environment_with({}));
  if (tray.line(30s) != "ready") {
    std::fprintf(stderr, "the tray host stand-in did not start\n");
    return 1;
  }

  Program reference({reference_path.string()}, environment_with({}));
  std::vector<std::unique_ptr<Program>> programs;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const fs::path home = dir / ("home-" + std::to_string(i));
    const fs::path state = dir / ("state-" + std::to_string(i));
    make_trees(home, state);
    programs.push_back(std::make_unique<Program>(
        std::vector<std::string>{apps[i]},
        environment_with({{"HOME", home.string()}, {"TOVIK_STATE_DIR", state.string()}})));
    const auto registered = tray.line(60s);
    if (!registered || !registered->starts_with("registered")) {
      std::fprintf(stderr, "%s did not register its tray icon\n", apps[i].c_str());
      return 1;
    }
  }
  if (reference.line(60s) != "ready") {
    std::fprintf(stderr, "the reference did not load its pages\n");
    return 1;
  }

  // Settled: past the start-up work (pages, watchers, the installer), and
  // the last second was a quiet one for every program.
  std::vector<CpuMeter> meters{CpuMeter(reference.pid())};
  for (const auto& program : programs) meters.emplace_back(program->pid());
  const auto started = Clock::now();
  for (auto& meter : meters) meter.sample();
  while (true) {
    std::this_thread::sleep_for(1s);
    bool quiet = true;
    for (auto& meter : meters) {
      const double before = meter.ms();
      meter.sample();
      quiet = quiet && meter.ms() - before < 100;
    }
    if (quiet && Clock::now() - started >= settle_least) break;
    if (Clock::now() - started > 120s) break;
  }

  for (auto& meter : meters) meter.restart();
  const auto from = Clock::now();
  while (Clock::now() - from < window) {
    std::this_thread::sleep_for(500ms);
    for (auto& meter : meters) meter.sample();
  }
  const double minutes = std::chrono::duration<double>(Clock::now() - from).count() / 60.0;

  const double reference_ms = meters[0].ms() / minutes;
  std::printf("idle_bench%s: %d trees, %.0f idle seconds under Xvfb\n", quick ? " (quick)" : "",
              kTrees, minutes * 60);
  std::printf("  bare WebKit2GTK, three hidden windows: %7.1f ms CPU per idle minute (%zu processes)\n",
              reference_ms, meters[0].processes());
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const double app_ms = meters[i + 1].ms() / minutes;
    std::printf("  %s: %7.1f ms CPU per idle minute (%zu processes)   ratio %5.2fx (goal <= 2x)\n",
                apps[i].c_str(), app_ms, meters[i + 1].processes(), app_ms / reference_ms);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("TOVIK_BENCH_WRAPPED") == nullptr) {
    // A display and a session bus of its own, so nothing of the user's
    // desktop runs in the figures.
    setenv("TOVIK_BENCH_WRAPPED", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_USE_PORTAL", "0", 1);
    std::vector<std::string> args{"dbus-run-session", "--", "xvfb-run", "-a", "-s",
                                  "-screen 0 1280x900x24",
                                  fs::read_symlink("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp("dbus-run-session", raw.data());
    std::perror("dbus-run-session");
    return 1;
  }
  return run_bench({argv + 1, argv + argc});
}
